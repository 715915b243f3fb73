// Small formatters shared by every screen.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

function trimNumber(value: number, decimals: number): string {
  const d = Math.max(0, Math.floor(decimals));
  return String(parseFloat(value.toFixed(d)));
}

export function formatBytes(bytes: number | null | undefined, decimals = 2): string {
  if (!bytes || !Number.isFinite(bytes)) return '0 B';
  const abs = Math.abs(bytes);
  let i = abs < 1 ? 0 : Math.floor(Math.log(abs) / Math.log(1024));
  i = Math.min(Math.max(i, 0), BYTE_UNITS.length - 1);
  return `${trimNumber(bytes / Math.pow(1024, i), decimals)} ${BYTE_UNITS[i]}`;
}

// Two spellings of one format: the shorter name is shown as the longer one.
const FORMAT_ALIASES: Record<string, string> = { JPG: 'JPEG', TIF: 'TIFF' };

/** A format or extension as the screens name it: upper-cased, one name per format ("jpg" is "JPEG"). */
export function formatLabel(format: string): string {
  const upper = format.trim().replace(/^\./, '').toUpperCase();
  return FORMAT_ALIASES[upper] ?? upper;
}

/** "1 file", "2 files". */
export function fileCount(n: number): string {
  return `${n.toLocaleString()} ${n === 1 ? 'file' : 'files'}`;
}

export function formatDuration(seconds: number | null | undefined): string {
  if (!seconds || !Number.isFinite(seconds)) return '0s';
  if (seconds < 60) return `${seconds.toFixed(1)}s`;
  if (seconds < 3600) return `${(seconds / 60).toFixed(1)}m`;
  return `${(seconds / 3600).toFixed(1)}h`;
}

export function formatPercent(value: number | string | null | undefined, decimals = 1): string {
  if (value === null || value === undefined || value === '') return '0%';
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return '0%';
  const text = n.toFixed(Math.max(0, Math.floor(decimals)));
  return `${text.replace(/\.0+$/, '')}%`;
}

/**
 * The share of `original` that `compressed` saves, in percent, unrounded: negative when the result
 * grew, 0 without an original. Each screen rounds it its own way with the variants below.
 */
export function savedPercent(original: number, compressed: number): number {
  return original > 0 ? ((original - compressed) / original) * 100 : 0;
}

/** Rounded to a whole percent (halves up): the cards, rows, compare header and progress totals. */
export function savedPercentWhole(original: number, compressed: number): number {
  return Math.round(savedPercent(original, compressed));
}

/** As text with `digits` decimals: tenths on result badges and the profile, hundredths in the summary. */
export function savedPercentText(original: number, compressed: number, digits: number): string {
  return savedPercent(original, compressed).toFixed(digits);
}

export function formatDateTime(time: number | string | Date | null | undefined): string {
  if (time === null || time === undefined || time === '') return '-';
  const d = time instanceof Date ? time : new Date(time);
  if (Number.isNaN(d.getTime())) return '-';
  return `${d.toLocaleDateString()} ${d.toLocaleTimeString()}`;
}
