// The batch rating banner's labels, tags and what the page keeps of a rating: the rating itself in
// local storage (across restarts), a dismissal in the session storage (until the program restarts).
import { readStorage, STORAGE_KEYS, writeStorage } from './storage';

export const FEEDBACK_TAGS = [
  { id: 'size_too_large', icon: '🗜️', label: 'File too large' },
  { id: 'quality_loss', icon: '🔍', label: 'Blurry / Quality loss' },
  { id: 'too_slow', icon: '⏱️', label: 'Too slow' },
  { id: 'format_issue', icon: '⚙️', label: 'Format issue' },
] as const;

export const RATING_LABELS: Record<number, string> = {
  1: '1/5 • Poor',
  2: '2/5 • Needs work',
  3: '3/5 • Average',
  4: '4/5 • Good',
  5: '5/5 • Excellent! 🚀',
};

export function starTooltip(n: number): string {
  return `Rate ${n} ${n === 1 ? 'star' : 'stars'} (${RATING_LABELS[n]})`;
}

export interface BatchRating {
  rating: number;
  tag?: string | null;
  feedbackText?: string;
  timestamp: number;
}

export const ratingKey = (batchId: string) => `${STORAGE_KEYS.ratedBatchPrefix}${batchId}`;
export const dismissalKey = (batchId: string) => `${STORAGE_KEYS.dismissedBatchPrefix}${batchId}`;

/** The stored rating of a batch; a missing rating number reads as 5, unreadable storage as none. */
export function readBatchRating(batchId: string): BatchRating | null {
  const text = readStorage(ratingKey(batchId));
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Partial<BatchRating> | null;
    if (!v || typeof v !== 'object') return null;
    const rating = typeof v.rating === 'number' && v.rating >= 1 && v.rating <= 5 ? v.rating : 5;
    return {
      rating,
      tag: typeof v.tag === 'string' ? v.tag : null,
      feedbackText: typeof v.feedbackText === 'string' ? v.feedbackText : '',
      timestamp: typeof v.timestamp === 'number' ? v.timestamp : 0,
    };
  } catch {
    return null;
  }
}

export function writeBatchRating(batchId: string, value: BatchRating): void {
  writeStorage(ratingKey(batchId), JSON.stringify(value));
}

export function isDismissed(batchId: string): boolean {
  try {
    return window.sessionStorage.getItem(dismissalKey(batchId)) === 'true';
  } catch {
    return false;
  }
}

export function writeDismissal(batchId: string): void {
  try {
    window.sessionStorage.setItem(dismissalKey(batchId), 'true');
  } catch {
    /* the banner hides for this view anyway */
  }
}

export function feedbackWidgetAllowed(): boolean {
  return readStorage(STORAGE_KEYS.showFeedbackWidget) !== 'false';
}

export const FEEDBACK_WIDGET_EVENT = 'feedback-widget-preference-changed';
