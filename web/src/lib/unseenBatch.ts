// A batch of the main window that its page did not live to see answered: the window was closed
// while it ran (which ends its page), and the batch went on. The mark is kept in local storage, so
// the page of the next main window finds it, and the batch's history record says how it ended.
import { formatBytes } from './format';
import { readStorage, removeStorage, STORAGE_KEYS, writeStorage } from './storage';

/** This page's own: a mark it wrote itself is its own batch, which it sees answer. */
export const PAGE_ID = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

export interface BatchMark {
  page: string;
  startedAt: number;
  count: number;
  /** A file of the batch, to tell its record from the drop zone's and the watchers'. */
  firstName: string;
  /** Empty for a batch in place. */
  outputFolder: string;
}

/** How long a mark is looked for: a batch not recorded by then was ended with the program. */
export const BATCH_MARK_TTL_MS = 24 * 60 * 60 * 1000;

export function markBatchStarted(mark: BatchMark): void {
  writeStorage(STORAGE_KEYS.mainBatchUnderWay, JSON.stringify(mark));
}

/** The batch's end was seen: its mark goes, unless another batch's mark has taken its place. */
export function markBatchSeen(seen: Pick<BatchMark, 'page' | 'startedAt'>): void {
  const stored = readBatchMark();
  if (stored && stored.page === seen.page && stored.startedAt === seen.startedAt)
    removeStorage(STORAGE_KEYS.mainBatchUnderWay);
}

export function readBatchMark(now = Date.now()): BatchMark | null {
  try {
    const m = JSON.parse(readStorage(STORAGE_KEYS.mainBatchUnderWay) ?? 'null') as Partial<BatchMark> | null;
    if (!m || typeof m.startedAt !== 'number' || typeof m.firstName !== 'string') return null;
    if (now - m.startedAt > BATCH_MARK_TTL_MS) {
      removeStorage(STORAGE_KEYS.mainBatchUnderWay);
      return null;
    }
    return {
      page: typeof m.page === 'string' ? m.page : '',
      startedAt: m.startedAt,
      count: typeof m.count === 'number' ? m.count : 0,
      firstName: m.firstName,
      outputFolder: typeof m.outputFolder === 'string' ? m.outputFolder : '',
    };
  } catch {
    return null;
  }
}

export interface UnseenBatch {
  text: string;
  /** Where its files went, when that is one folder. */
  folder: string | null;
}

type Rec = Record<string, unknown>;
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The marked batch's record among the history's batches, told in one sentence; null while it runs. */
export function findUnseenBatch(mark: BatchMark, history: unknown): UnseenBatch | null {
  if (!Array.isArray(history)) return null;
  const record = (history as Rec[]).find(
    (b) =>
      !!b &&
      typeof b === 'object' &&
      b.isWatchBatch !== true &&
      num(b.timestamp) >= mark.startedAt &&
      Array.isArray(b.files) &&
      (b.files as Rec[]).some((f) => f && f.originalFileName === mark.firstName),
  );
  if (!record) return null;
  const n = num(record.fileCount) || (record.files as Rec[]).length;
  const files = `${n.toLocaleString()} ${n === 1 ? 'file' : 'files'}`;
  const saved = Math.max(0, num(record.totalOriginalSize) - num(record.totalCompressedSize));
  const how =
    record.isCancelled === true ? `was cancelled` : `finished${saved > 0 ? `, saving ${formatBytes(saved)}` : ''}`;
  const where = mark.outputFolder
    ? `Its files are in ${mark.outputFolder}.`
    : 'Its files replaced the originals in place.';
  return {
    text: `While the window was closed, the batch of ${files} ${how}. ${where}`,
    folder: mark.outputFolder || null,
  };
}
