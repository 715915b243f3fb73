// A batch of the page: its arguments, the one runner that hands it over and follows it, its results
// matched to the queue, its progress, the overlay's figures and the texts of the completion notification.
import { compressImages, listenChannel } from './bridge';
import type {
  BatchCompressionResult,
  BatchFileResult as BatchFileForm,
  CompressionOptions,
  CompressionProgress,
  FileEntry,
} from './bridge/commandTable.gen';
import { savedPercentWhole } from './format';
import { CLOUD_FOLDER_FRAGMENTS, VIDEO_EXTENSIONS } from './formats.gen';
import {
  entryKey,
  isRunningStatus,
  lowerExtension,
  tallyOf,
  type FileOverrides,
  type FileUpdate,
  type QueueFile,
  type QueueTally,
} from './queue';

/** The path an entry is sent with. */
export const entryPath = (f: { path?: unknown }): string => String(f.path ?? '');

/**
 * One element of `filesArray`, the one way every batch builds it: the file's name, its path and size
 * as the batch reads them (a missing path is empty, a size that is no number 0), its `type`, and the
 * members the caller knows besides.
 */
export function fileEntry(
  f: { name: string; path?: unknown; size?: unknown },
  type: string,
  more: Omit<Partial<FileEntry>, 'name' | 'type' | 'path' | 'size'> = {},
): FileEntry {
  return { name: f.name, type, path: entryPath(f), size: typeof f.size === 'number' ? f.size : 0, ...more };
}

/** The per-file settings of an entry: stored under its key, else its own. */
export function overridesFor(f: QueueFile, fileOverrides: FileOverrides): Record<string, unknown> | null {
  return fileOverrides[entryKey(f)] ?? (f.overrides && typeof f.overrides === 'object' ? f.overrides : null);
}

export function fileEntryOf(f: QueueFile, fileOverrides: FileOverrides): FileEntry {
  return fileEntry(f, String(f.type ?? ''), {
    relativePath: f.relativePath ?? null,
    sourceFolder: f.sourceFolder ?? null,
    fullSourcePath: f.fullSourcePath ?? null,
    overrides: overridesFor(f, fileOverrides),
  });
}

/** The settings as `compressionOptions`: in place the folder is empty, else the run's folder. */
export function optionsFor<S extends Record<string, unknown>>(
  settings: S,
  folder: string,
): S & { outputFolder: string } {
  return { ...settings, outputFolder: settings.outputMode === 'inplace' ? '' : folder };
}

export function isVideoEntry(f: QueueFile): boolean {
  return (
    VIDEO_EXTENSIONS.has(lowerExtension(f.name || f.path)) || VIDEO_EXTENSIONS.has(String(f.type ?? '').toLowerCase())
  );
}

// ---------------------------------------------------------------- progress

/** A `compression-progress` payload as the page reads it: every key may be missing from a form. */
export type ProgressPayload = Partial<CompressionProgress>;

export interface BatchProgress {
  progress: number;
  processed: number;
  total: number;
}

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** One payload's effect on the batch's progress, which never moves backwards within a batch. */
export function reduceProgress(state: BatchProgress, p: ProgressPayload): BatchProgress {
  if (isNum(p.total) && p.total > 0 && isNum(p.completed)) {
    const pct = Math.min(100, Math.max(0, (p.completed / p.total) * 100));
    return {
      progress: Math.max(state.progress, pct),
      processed: Math.max(state.processed, p.completed),
      total: p.total,
    };
  }
  if (p.status === 'complete') return { ...state, progress: 100 };
  return state;
}

/** Which entry a payload or result is about: its source path when the native side names it. */
export function targetKey(p: { sourcePath?: unknown; originalFileName?: unknown }): string | null {
  if (typeof p.sourcePath === 'string' && p.sourcePath) return p.sourcePath;
  if (typeof p.originalFileName === 'string' && p.originalFileName) return p.originalFileName;
  return null;
}

/** The entry fields a per-file payload carries. */
export function fieldsOfPayload(p: ProgressPayload): Partial<QueueFile> {
  const out: Partial<QueueFile> = {};
  if (p.status !== undefined) out.status = p.status;
  if (p.compressedFileSize !== undefined) out.compressedSize = p.compressedFileSize;
  if (p.durationMs !== undefined) out.durationMs = p.durationMs;
  if (p.percent !== undefined) out.progressPercent = p.percent;
  if (p.compressedFilePath !== undefined) out.compressedPath = p.compressedFilePath;
  if (p.errorMessage !== undefined) out.error = p.errorMessage;
  if (p.skipped !== undefined) out.skipped = p.skipped;
  if (p.reason !== undefined) out.reason = p.reason;
  if (p.targetSizeMissed !== undefined) out.targetSizeMissed = p.targetSizeMissed;
  if (p.actualOutputFormat !== undefined) out.actualOutputFormat = p.actualOutputFormat;
  return out;
}

// ---------------------------------------------------------------- results

export type { ResultDimensions } from './bridge/commandTable.gen';

type KeyOfAny<T> = T extends unknown ? keyof T : never;
type MemberOfAny<T, K extends PropertyKey> = T extends unknown ? (K extends keyof T ? T[K] : never) : never;

/**
 * One element of a batch's `results`, every form the command table declares for it in one record:
 * an image's or PDF's result, a video's (which may add a `note`), a failed file's record (`success`
 * false, its `error`) and a file the cancel left (`status` "cancelled"), each with its source path.
 * Each member is optional but the name, so a reader asks of one result what any form may carry.
 */
export type BatchFileResult = { [K in KeyOfAny<BatchFileForm>]?: MemberOfAny<BatchFileForm, K> } & Pick<
  BatchFileForm,
  'originalFileName'
>;

/** The answer's results; anything in the list that is no record is passed over. */
export function resultsOf(answer: Pick<BatchCompressionResult, 'results'>): BatchFileResult[] {
  const results: readonly BatchFileResult[] = Array.isArray(answer.results) ? answer.results : [];
  return results.filter((r) => !!r && typeof r === 'object');
}

/** The entry fields a result sets, the one way every batch maps a result onto the queue. */
export function fieldsOfResult(r: BatchFileResult): Partial<QueueFile> {
  return {
    compressedPath: r.compressedFilePath || null,
    compressedSize: r.compressedFileSize ?? null,
    durationMs: r.durationMs ?? null,
    skipped: r.skipped === true,
    reason: r.reason ?? null,
    targetSizeMissed: r.targetSizeMissed === true,
    actualOutputFormat: r.actualOutputFormat ?? null,
    note: r.note || null,
    error: r.error ?? null,
  };
}

type Target = { sourcePath?: unknown; originalFileName?: unknown };
type Sent = { name: string; path?: unknown };

/** The queue's key of an entry sent. */
const sentKey = (e: Sent) => entryKey({ path: entryPath(e), name: e.name });

/**
 * Finds which of the entries sent a payload or result is about: the entry of its source path, else
 * the first of its name; -1 for none. The entries are indexed once, so a batch of many thousands
 * looks each one up at the same cost.
 */
export function entryLookup(entries: readonly Sent[]): (p: Target) => number {
  const byKey = new Map<string, number>();
  const byName = new Map<string, number>();
  entries.forEach((e, i) => {
    const key = sentKey(e);
    if (!byKey.has(key)) byKey.set(key, i);
    if (!byName.has(e.name)) byName.set(e.name, i);
  });
  return (p) => {
    const key = targetKey(p);
    return key === null ? -1 : (byKey.get(key) ?? byName.get(key) ?? -1);
  };
}

/** A result matched to its entry. */
export interface SettledFile {
  /** The entry's place among those sent. */
  index: number;
  result: BatchFileResult;
  /** The entry's key with the fields the result sets. */
  update: FileUpdate;
}

/**
 * Each result matched to the entry it is about (results about none are left out), and how many were
 * skipped; `find` is the lookup of the entries sent.
 */
export function settleResults(
  entries: readonly Sent[],
  results: readonly BatchFileResult[],
  find: (p: Target) => number = entryLookup(entries),
): { settled: SettledFile[]; skipped: number } {
  const settled: SettledFile[] = [];
  let skipped = 0;
  for (const result of results) {
    if (result.skipped === true) skipped++;
    const index = find(result);
    if (index < 0) continue;
    settled.push({ index, result, update: { key: sentKey(entries[index]!), fields: fieldsOfResult(result) } });
  }
  return { settled, skipped };
}

// ---------------------------------------------------------------- the run

/**
 * Follows the progress events of every batch, whichever window started it (each window receives
 * them all); answers the function that stops following.
 */
export function followBatchProgress(onProgress: (p: ProgressPayload) => void): () => void {
  return listenChannel('compression-progress', (p) => {
    if (p && typeof p === 'object') onProgress(p);
  });
}

export interface BatchRequest {
  entries: FileEntry[];
  outputFolder: string;
  options: CompressionOptions;
  /**
   * Each progress payload that arrives while this batch runs, with the place of the entry it is
   * about among those sent: -1 for a payload about the whole batch or about no entry of it.
   */
  onProgress?: (p: ProgressPayload, index: number) => void;
}

/** How a batch answered: done, with its results matched to the entries, or not (cancelled or failed). */
export type BatchEnd =
  | { ok: true; answer: BatchCompressionResult; results: BatchFileResult[]; settled: SettledFile[]; skipped: number }
  | { ok: false; message: string };

/**
 * Runs one batch, the one way every page does: hands the entries over, follows the progress while
 * it runs, and matches each payload and result to its entry. A rejected call rejects.
 */
export async function compressBatch({ entries, outputFolder, options, onProgress }: BatchRequest): Promise<BatchEnd> {
  const find = entryLookup(entries);
  const stop = onProgress ? followBatchProgress((p) => onProgress(p, find(p))) : null;
  try {
    const answer = await compressImages(entries, outputFolder, options);
    if (!answer || answer.success !== true)
      return { ok: false, message: typeof answer?.message === 'string' ? answer.message : '' };
    const results = resultsOf(answer);
    return { ok: true, answer, results, ...settleResults(entries, results, find) };
  } finally {
    stop?.();
  }
}

// ---------------------------------------------------------------- overlay

export interface OverlayStats {
  /** The first running entry, shown by name; `running` counts every one the tiles show as running. */
  active: QueueFile | null;
  running: number;
  done: number;
  failed: number;
  queued: number;
  total: number;
  savedBytes: number;
  savedPercent: number;
  percent: number;
}

export function overlayStats(
  files: QueueFile[],
  batch: { globalTotalCount: number; globalProgress: number },
): OverlayStats {
  return overlayOfTally(tallyOf(files), files.find((f) => isRunningStatus(f.status)) ?? null, files.length, batch);
}

/** The overlay's figures from the store's running counts, with no walk over the queue. */
export function overlayOfTally(
  tally: QueueTally,
  active: QueueFile | null,
  length: number,
  batch: { globalTotalCount: number; globalProgress: number },
): OverlayStats {
  const { running, done, failed, selected, doneBytes: sizes, doneCompressed: compressed } = tally;
  const savedBytes = Math.max(0, sizes - compressed);
  const total = batch.globalTotalCount || selected || length;
  // The pool runs several files at once: each running tile counts as active, none as queued.
  return {
    active,
    running,
    done,
    failed,
    total,
    queued: Math.max(0, total - done - failed - running),
    savedBytes,
    savedPercent: savedPercentWhole(sizes, sizes - savedBytes),
    percent: Math.min(100, Math.max(0, Math.round(batch.globalProgress || 0))),
  };
}

// ---------------------------------------------------------------- texts

/** The body of the notification after a batch: k skipped of n sent, s successes, m over the target size. */
export function completionText(
  skipped: number,
  sent: number,
  successes: number | undefined,
  savedPercent: unknown,
  overTarget: unknown = 0,
): string {
  const m = typeof overTarget === 'number' && overTarget > 0 ? overTarget : 0;
  const body = plainCompletionText(skipped, sent, successes, savedPercent);
  // A size limit the user set and the batch did not meet is never reported as a plain success.
  return m > 0 ? `${body} ${m} file(s) over the target size.` : body;
}

function plainCompletionText(
  skipped: number,
  sent: number,
  successes: number | undefined,
  savedPercent: unknown,
): string {
  const k = skipped;
  const n = sent;
  const s = typeof successes === 'number' ? successes : n - k;
  const pct = typeof savedPercent === 'number' ? savedPercent : Number(savedPercent);
  const W = Number.isFinite(pct) && pct !== 0 ? ` (${pct}% saved)` : '';
  if (k === n && n > 0)
    return n === 1
      ? '1 file already at optimal size. Preserved original to prevent file bloating.'
      : `${n} files already at optimal size. Preserved originals to prevent bloating.`;
  if (k > 0 && k < n) return `Compressed ${s} file(s)${W}. ${k} file(s) preserved at optimal size.`;
  // The plural follows the files sent, not the count shown.
  const count = s || n;
  return `Successfully compressed ${count} file${n > 1 ? 's' : ''}${W}!`;
}

/**
 * Whether a path may lie in a cloud-storage folder, by its text and the core's own list: only such a
 * path can hold a cloud-only file, so only these are sent to be checked. Lowered as the core lowers,
 * one character to one ("İ" to "i", where toLowerCase adds a combining dot), so no path the core would
 * look at is left out.
 */
export function isCloudSyncPath(path: string): boolean {
  const lower = path.replace(/\u0130/g, 'i').toLowerCase();
  return CLOUD_FOLDER_FRAGMENTS.some((f) => lower.includes(f));
}

export function cloudDialogText(n: number): string {
  return n === 1
    ? '1 video file is stored in the cloud (OneDrive/Dropbox/etc.) and has not been downloaded to this device.'
    : `${n} video files are stored in the cloud (OneDrive/Dropbox/etc.) and have not been downloaded to this device.`;
}

export function cloudSkippedText(n: number): string {
  return `${n} file(s) could not be downloaded from the cloud and will be skipped. Please check your internet connection or download them manually.`;
}
