// The compress action's pure rules: the batch's arguments, progress, the overlay's figures and the
// texts of the completion notification.
import {
  type FileOverrides,
  type QueueFile,
  type QueueTally,
  entryKey,
  tallyOf,
  isRunningStatus,
  lowerExtension,
} from './queue';
import type { CompressionProgress, FileEntry } from './bridge/commandTable.gen';
import { savedPercentWhole } from './format';
import { CLOUD_FOLDER_FRAGMENTS, VIDEO_EXTENSIONS } from './formats.gen';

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

/** The entry fields of one element of the batch's `results`. */
export function fieldsOfResult(r: Record<string, unknown>): Partial<QueueFile> {
  return {
    compressedPath: (r.compressedFilePath as string | undefined) ?? null,
    compressedSize: (r.compressedFileSize as number | undefined) ?? null,
    durationMs: (r.durationMs as number | undefined) ?? null,
    skipped: r.skipped === true,
    reason: (r.reason as string | undefined) ?? null,
    targetSizeMissed: r.targetSizeMissed === true,
    actualOutputFormat: (r.actualOutputFormat as string | undefined) ?? null,
    note: typeof r.note === 'string' && r.note ? r.note : null,
    error: (r.error as string | undefined) ?? null,
  };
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
