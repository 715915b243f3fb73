// The queue's pure rules: its entries and their counts, entries from scanned records, the filter, and
// the window of tiles or rows that a large queue draws. The files store holds the queue by these.
import { PAGE_VIDEO_EXTENSIONS } from './formats.gen';
import { rowsWindow, type VirtualWindow } from './virtualWindow';

// ---------------------------------------------------------------- entries

export type FileStatus = 'pending' | 'processing' | 'compressing' | 'Done' | 'Failed';

export interface QueueFile {
  file?: { path: string; name: string };
  name: string;
  size?: number;
  path?: string;
  type?: string;
  isSelected?: boolean;
  status?: FileStatus | string;
  compressedSize?: number | null;
  compressedPath?: string | null;
  durationMs?: number | null;
  progressPercent?: number | null;
  error?: string | null;
  skipped?: boolean;
  reason?: string | null;
  /** The output is over the target size the user set; `reason` says by how much. */
  targetSizeMissed?: boolean;
  actualOutputFormat?: string | null;
  /** What the output could not keep (a sound track, subtitles), when anything. */
  note?: string | null;
  relativePath?: string | null;
  sourceFolder?: string | null;
  fullSourcePath?: string | null;
  overrides?: Record<string, unknown> | null;
  previousCompressedSize?: number | null;
  attemptedFormats?: string[];
  [key: string]: unknown;
}

/**
 * The key that addresses one entry: its source path, else its name. Every action of the files store
 * matches an entry whose name or path equals the key it is given, so a name reaches all entries of that name
 * and a path only the one file (two folders often hold an IMG_0001.jpg each).
 */
export function entryKey(f: Pick<QueueFile, 'path' | 'name'>): string {
  return f.path || f.name;
}

export const entryMatches = (f: QueueFile, key: string) => f.name === key || (!!f.path && f.path === key);

/** One change of `updateFiles`: the fields merged into the entries that the key matches. */
export interface FileUpdate {
  key: string;
  fields: Partial<QueueFile>;
}

export type FileOverrides = Record<string, Record<string, unknown>>;

/** The queue's counts, kept up to date entry by entry so a progress event costs the same at any length. */
export interface QueueTally {
  selected: number;
  selectedBytes: number;
  /** Selected entries that came with a relative path (from a folder). */
  selectedRelative: number;
  running: number;
  /** Finished entries with a compressed size, their source bytes and their output bytes. */
  done: number;
  doneBytes: number;
  doneCompressed: number;
  failed: number;
}

export const EMPTY_TALLY: Readonly<QueueTally> = Object.freeze({
  selected: 0,
  selectedBytes: 0,
  selectedRelative: 0,
  running: 0,
  done: 0,
  doneBytes: 0,
  doneCompressed: 0,
  failed: 0,
});

/** Adds one entry's share to the counts (`sign` 1), or takes it away (-1). */
export function countInTally(t: QueueTally, f: QueueFile, sign: 1 | -1) {
  const size = typeof f.size === 'number' ? f.size : 0;
  if (f.isSelected) {
    t.selected += sign;
    t.selectedBytes += sign * size;
    if (f.relativePath) t.selectedRelative += sign;
  }
  if (isRunningStatus(f.status)) t.running += sign;
  if (isFinishedStatus(f.status) && typeof f.compressedSize === 'number') {
    t.done += sign;
    t.doneBytes += sign * size;
    t.doneCompressed += sign * f.compressedSize;
  } else if (isFailedStatus(f.status)) t.failed += sign;
}

export function tallyOf(files: QueueFile[]): QueueTally {
  const t = { ...EMPTY_TALLY };
  for (const f of files) countInTally(t, f, 1);
  return t;
}

export const QUEUE_VIRTUALIZE_ABOVE = 120;
export const TILE_GAP_PX = 14;
export const QUEUE_ROW_HEIGHT_PX = 72;
export const GRID_OVERSCAN_ROWS = 8;
export const LIST_OVERSCAN_ROWS = 16;
export const ASSUMED_BOX = { width: 600, height: 450 } as const;

/** The lower-cased text after the last "." of a name or path; empty without one. */
export function lowerExtension(text: string | null | undefined): string {
  if (!text) return '';
  const dot = text.lastIndexOf('.');
  return dot < 0 ? '' : text.slice(dot + 1).toLowerCase();
}

/** The queue's type of a file name: its upper-cased extension, the whole name without a dot. */
export function typeOfName(name: string | null | undefined): string {
  if (!name) return 'UNKNOWN';
  const dot = name.lastIndexOf('.');
  return (dot < 0 ? name : name.slice(dot + 1)).toUpperCase();
}

/** One record of the native scans and pickers. */
export interface ScannedFile {
  name: string;
  path: string;
  size?: number | null;
  relativePath?: string | null;
  sourceFolder?: string | null;
  fullSourcePath?: string | null;
  [key: string]: unknown;
}

/** A new queue entry; picked files keep the whole record as `file`, folder scans their folder fields. */
export function entryFromScanned(record: ScannedFile, withFolders: boolean, size?: number): QueueFile {
  const name = String(record.name ?? '');
  const path = String(record.path ?? '');
  return {
    file: withFolders ? { path, name } : { ...record, path, name },
    name,
    size: typeof size === 'number' ? size : typeof record.size === 'number' ? record.size : 0,
    path,
    compressedSize: null,
    status: 'pending',
    type: typeOfName(name),
    isSelected: true,
    relativePath: withFolders ? (record.relativePath ?? null) : null,
    sourceFolder: withFolders ? (record.sourceFolder ?? null) : null,
    fullSourcePath: withFolders ? (record.fullSourcePath ?? null) : null,
  };
}

export function hasVideoForEngine(entries: QueueFile[]): boolean {
  return entries.some((e) => PAGE_VIDEO_EXTENSIONS.has(lowerExtension(e.name || e.path)));
}

/** Off a Mac, a HEIC or HEIF arrival turns the output format "original" into "jpeg". */
export function heicNeedsJpeg(entries: QueueFile[], outputFormat: unknown, platformText: string): boolean {
  if (/Mac|iPod|iPhone|iPad/.test(platformText)) return false;
  if (String(outputFormat ?? '').toLowerCase() !== 'original') return false;
  return entries.some((e) => e.type === 'HEIC' || e.type === 'HEIF');
}

export function navigatorPlatformText(): string {
  if (typeof navigator === 'undefined') return '';
  return navigator.platform || navigator.userAgent || '';
}

// ---------------------------------------------------------------- filter

export type FilenameMode = 'contains' | 'starts' | 'ends';

export interface QueueFilter {
  mode: 'include' | 'exclude';
  ext: string[];
  filename: string;
  filenameMode: FilenameMode;
  minSize: string;
  maxSize: string;
}

export const EMPTY_FILTER: Readonly<QueueFilter> = Object.freeze({
  mode: 'include',
  ext: [],
  filename: '',
  filenameMode: 'contains',
  minSize: '',
  maxSize: '',
});

export function emptyFilter(): QueueFilter {
  return { ...EMPTY_FILTER, ext: [] };
}

function bound(text: string): number | null {
  if (text === '' || text === null || text === undefined) return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** Whether an entry misses one of the filter's set criteria. */
function missesCriterion(f: QueueFile, filter: QueueFilter): boolean {
  if (filter.ext.length > 0 && !filter.ext.includes(String(f.type ?? ''))) return true;
  const text = filter.filename.toLowerCase();
  if (text) {
    const name = String(f.name ?? '').toLowerCase();
    const hit =
      filter.filenameMode === 'starts'
        ? name.startsWith(text)
        : filter.filenameMode === 'ends'
          ? name.endsWith(text)
          : name.includes(text);
    if (!hit) return true;
  }
  const size = typeof f.size === 'number' ? f.size : 0;
  const min = bound(filter.minSize);
  const max = bound(filter.maxSize);
  if (min !== null && size < min * 1024) return true;
  if (max !== null && size > max * 1024) return true;
  return false;
}

/** "include" keeps entries that meet every set criterion, "exclude" those that miss one. */
export function passesFilter(f: QueueFile, filter: QueueFilter): boolean {
  return missesCriterion(f, filter) ? filter.mode === 'exclude' : filter.mode === 'include';
}

export function isFilterActive(filter: QueueFilter): boolean {
  return (
    filter.ext.length > 0 ||
    filter.filename !== '' ||
    bound(filter.minSize) !== null ||
    bound(filter.maxSize) !== null ||
    filter.mode === 'exclude'
  );
}

/** The distinct types of the queue, in order of first appearance. */
export function queueTypes(files: QueueFile[]): string[] {
  const seen = new Set<string>();
  for (const f of files) if (f.type) seen.add(String(f.type));
  return [...seen];
}

// ---------------------------------------------------------------- views

export function gridColumns(width: number): number {
  if (width >= 720) return 4;
  if (width >= 460) return 3;
  if (width >= 240) return 2;
  return 1;
}

/** A tile is 4:3 of its column's width (at least 90 px wide), plus the gap below it. */
export function gridRowHeight(width: number, columns: number): number {
  return Math.max(90, (width - (columns - 1) * TILE_GAP_PX) / columns) * 0.75 + TILE_GAP_PX;
}

export function gridWindow(
  count: number,
  width: number,
  top: number,
  height: number,
): VirtualWindow & { rowHeight: number } {
  const c = gridColumns(width);
  const R = gridRowHeight(width, c);
  return { ...rowsWindow(count, c, R, top, height, GRID_OVERSCAN_ROWS), rowHeight: R };
}

export function listWindow(count: number, top: number, height: number): VirtualWindow {
  return rowsWindow(count, 1, QUEUE_ROW_HEIGHT_PX, top, height, LIST_OVERSCAN_ROWS);
}

// ---------------------------------------------------------------- rows

/** The folder shown beside a row: the source folder with the relative path's folders. */
export function folderText(f: QueueFile): string | null {
  const folder = f.sourceFolder || null;
  const rel = f.relativePath || null;
  if (folder && rel && rel !== f.name) {
    const cut = rel.length - String(f.name ?? '').length;
    let dir = rel.endsWith(String(f.name ?? '')) && cut >= 0 ? rel.slice(0, cut) : rel;
    dir = dir.replace(/[\\/]+$/, '');
    return dir ? `${folder}/${dir}` : folder;
  }
  return folder ?? rel;
}

export function folderTooltip(f: QueueFile): string | null {
  const folder = f.sourceFolder || null;
  const rel = f.relativePath || null;
  if (folder && rel) return `${folder}/${rel}`;
  return folder ?? rel;
}

export const isRunningStatus = (s: unknown) => s === 'processing' || s === 'compressing';
export const isFinishedStatus = (s: unknown) => s === 'Done' || s === 'completed';
export const isFailedStatus = (s: unknown) => s === 'error' || s === 'Failed';

export function plural(n: number, word: string, many = `${word}s`): string {
  return `${n} ${n === 1 ? word : many}`;
}
