import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function LoginPage() {
  return <PagePlaceholder title="Sign in" testId="page-login" />;
}
