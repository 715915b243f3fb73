// Watched folders.
import { call } from './call';

export interface WatcherConfig {
  id: string;
  enabled?: boolean;
  [key: string]: unknown;
}

export const startFolderWatch = (config: unknown) =>
  call('start_folder_watch', { config }) as Promise<WatcherConfig | null>;
export const stopFolderWatch = (watcherId: string) => call('stop_folder_watch', { watcherId });
export const toggleFolderWatch = (watcherId: string, enabled: boolean) =>
  call('toggle_folder_watch', { watcherId, enabled });
export const listFolderWatchers = () => call('list_folder_watchers') as Promise<WatcherConfig[] | null>;
