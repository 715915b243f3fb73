// Local storage that never throws: unavailable storage reads as absent, failed writes are dropped.

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* storage full or unavailable: keep going with memory */
  }
}

export function removeStorage(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}

export const STORAGE_KEYS = {
  lastCompressionSettings: 'lastCompressionSettings',
  customCompressionPresets: 'customCompressionPresets',
  defaultOutputFolder: 'defaultOutputFolder',
  appNotify: 'appNotify',
  showFeedbackWidget: 'showFeedbackWidget',
  hasLaunchedBefore: 'hasLaunchedBefore',
  viewMode: 'quorvane_view_mode',
  ratedBatchPrefix: 'rated_batch_',
  dismissedBatchPrefix: 'dismissed_batch_',
  mainBatchUnderWay: 'mainBatchUnderWay',
} as const;
