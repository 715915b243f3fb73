import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function FolderWatchPage() {
  return <PagePlaceholder title="Folder Watcher" testId="page-folder-watch" />;
}
