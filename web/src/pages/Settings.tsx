import { useLocation } from 'react-router';
import { PagePlaceholder } from '../components/PagePlaceholder';

export default function Settings() {
  const location = useLocation();
  const tab = (location.state as { tab?: string } | null)?.tab ?? 'general';
  return (
    <div data-tab={tab}>
      <PagePlaceholder title="Settings" testId="page-settings" />
    </div>
  );
}
