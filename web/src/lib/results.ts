// The results view's pure rules: which entries count as processed, the totals, the rating banner's
// batch id, the windows of large result lists, and the texts after a re-compress.
import { type QueueFile, gridRowHeight, isFinishedStatus, lowerExtension } from './queue';
import { savedPercentText } from './format';
import { rowsWindow, type VirtualWindow } from './virtualWindow';

export const RESULTS_VIRTUALIZE_ABOVE = 50;
export const RESULT_ROW_HEIGHT_PX = 68;
export const RESULT_ROW_WITH_SUGGESTION_PX = 122;
export const RESULT_ROW_GAP_PX = 8;
export const RESULTS_GRID_OVERSCAN_ROWS = 6;
export const RESULTS_LIST_MARGIN_PX = 800;
export const RESULTS_ASSUMED_BOX = { width: 800, height: 500 } as const;

/** Why a delivered output is over the user's target size; empty when it is not (or the file failed). */
export function targetMissedText(f: QueueFile): string {
  if (f.error || f.targetSizeMissed !== true) return '';
  return typeof f.reason === 'string' && f.reason ? f.reason : 'Target size could not be reached.';
}

export function isProcessed(f: QueueFile): boolean {
  return typeof f.compressedSize === 'number' || !!f.compressedPath || isFinishedStatus(f.status) || !!f.isSelected;
}

export interface ResultTotals {
  original: number;
  compressed: number;
  saved: number;
  /** Two decimals, or "0" when nothing was there to begin with. */
  percent: string;
  seconds: number;
}

export function resultTotals(entries: QueueFile[], summary: unknown): ResultTotals {
  let original = 0;
  let compressed = 0;
  for (const f of entries) {
    const size = typeof f.size === 'number' ? f.size : 0;
    original += size;
    compressed += typeof f.compressedSize === 'number' ? f.compressedSize : size;
  }
  const saved = Math.max(0, original - compressed);
  const seconds = Number((summary as { totalTimeTakenSeconds?: unknown } | null)?.totalTimeTakenSeconds) || 0;
  return {
    original,
    compressed,
    saved,
    percent: original > 0 ? savedPercentText(original, original - saved, 2) : '0',
    seconds,
  };
}

/** The batch the rating banner is about; null means no banner. */
export function ratingBatchId(summary: unknown, entries: QueueFile[], originalTotal: number): string | null {
  const fromSummary = (summary as { batchId?: unknown } | null)?.batchId;
  if (typeof fromSummary === 'string' && fromSummary) return fromSummary;
  const withId = entries.find((f) => typeof f.batchId === 'string' && f.batchId);
  if (withId) return withId.batchId as string;
  return entries.length > 0 ? `batch-${originalTotal}-${entries.length}` : null;
}

export function resultsGridColumns(width: number): number {
  if (width >= 1200) return 5;
  if (width >= 900) return 4;
  if (width >= 560) return 3;
  return 2;
}

export function resultsGridWindow(
  count: number,
  width: number,
  top: number,
  height: number,
): VirtualWindow & {
  columns: number;
  rowHeight: number;
} {
  const columns = resultsGridColumns(width);
  const R = gridRowHeight(width, columns);
  return { ...rowsWindow(count, columns, R, top, height, RESULTS_GRID_OVERSCAN_ROWS), columns, rowHeight: R };
}

/** Running slot ends: ends[i] is where row i's slot stops. */
export function slotEnds(heights: number[]): number[] {
  const ends = new Array<number>(heights.length);
  let sum = 0;
  for (let i = 0; i < heights.length; i++) {
    sum += heights[i];
    ends[i] = sum;
  }
  return ends;
}

/** The rows whose slots meet the visible window widened by the margin, by binary search. */
export function resultsListWindow(ends: number[], top: number, height: number): VirtualWindow {
  const n = ends.length;
  const total = n > 0 ? ends[n - 1] : 0;
  if (n === 0) return { start: 0, end: 0, totalHeight: 0, offset: 0 };
  const from = Math.max(0, top - RESULTS_LIST_MARGIN_PX);
  const to = top + height + RESULTS_LIST_MARGIN_PX;
  // The first row whose slot ends at or after `from`.
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (ends[mid] >= from) hi = mid;
    else lo = mid + 1;
  }
  const start = Math.min(lo, n - 1);
  // The last row whose slot starts at or before `to` (row i starts at ends[i - 1], row 0 at 0).
  lo = 0;
  hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const startsAt = mid === 0 ? 0 : ends[mid - 1];
    if (startsAt <= to) lo = mid + 1;
    else hi = mid;
  }
  const last = Math.max(start, lo - 1);
  return { start, end: last + 1, totalHeight: total, offset: start === 0 ? 0 : ends[start - 1] };
}

/** The formats tried on an entry so far, with this run's format and its quality added once each. */
export function attemptedFormatsAfter(earlier: unknown, outputFormat: unknown, quality: unknown): string[] {
  const list = Array.isArray(earlier) ? earlier.map(String) : [];
  const given = typeof outputFormat === 'string' ? outputFormat : '';
  list.push(given ? given.toLowerCase() : 'original');
  if (quality !== undefined && quality !== null && quality !== '') list.push(`${given}_${String(quality)}`);
  return [...new Set(list)];
}

/** The notification body after a re-compress of n entries, k of them skipped, s successful. */
export function recompressNoticeText(skipped: number, n: number, successes: number | undefined): string {
  const s = typeof successes === 'number' ? successes : n - skipped;
  if (skipped === n && n > 0)
    return n === 1
      ? '1 file already at optimal size. Preserved original to prevent file bloating.'
      : `${n} files already at optimal size. Kept originals.`;
  return `Re-compression complete for ${s || n} ${n > 1 ? 'files' : 'file'}!`;
}

/** The folder part of a path: before its last separator; the whole path when there is none. */
export function folderOfPath(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i > 0 ? path.slice(0, i) : path;
}

export function isApplePlatform(platform: string, userAgent: string): boolean {
  return /Mac|iPhone|iPod|iPad/.test(platform || userAgent);
}

/** The type sent for a re-compressed entry: its own, else its name's extension. */
export function recompressType(f: QueueFile): string {
  return typeof f.type === 'string' && f.type ? f.type : lowerExtension(f.name);
}
