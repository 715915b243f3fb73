import { PagePlaceholder } from '../components/PagePlaceholder';

export default function Profile() {
  return <PagePlaceholder title="Insights & History" testId="page-profile" />;
}
