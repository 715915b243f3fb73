// Watched folders.
import { call } from './call';

export type { WatcherConfig } from './commandTable.gen';

export const startFolderWatch = (config: unknown) => call('start_folder_watch', { config });
export const stopFolderWatch = (watcherId: string) => call('stop_folder_watch', { watcherId });
export const toggleFolderWatch = (watcherId: string, enabled: boolean) =>
  call('toggle_folder_watch', { watcherId, enabled });
export const listFolderWatchers = () => call('list_folder_watchers');
