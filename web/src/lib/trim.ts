// The video trimmer's pure rules: the time text, the range's drags, nudges and presets, and the
// trimmed file's name.

export const TRIM_MIN_RANGE_S = 0.3;
export const TRIM_NUDGE_S = 0.5;
export const TRIM_PRESETS_S = [15, 30, 60] as const;
export const TRIM_TICKS = 24;

export interface TrimRange {
  start: number;
  end: number;
}

/** mm:ss.t; "00:00.0" for a negative or non-numeric time. */
export function trimTimeText(t: unknown): string {
  if (typeof t !== 'number' || !Number.isFinite(t) || t < 0) return '00:00.0';
  const minutes = Math.floor(t / 60);
  const seconds = Math.floor(t % 60);
  // A hair of tolerance, so that 10 - 0.3 reads 9.7 and not 9.6.
  const tenths = Math.min(9, Math.floor((t - Math.floor(t)) * 10 + 1e-9));
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}.${tenths}`;
}

export type TrimHandle = 'start' | 'end' | 'window';

/** The range after a drag of `handle` by `shift` seconds from the range the drag began with. */
export function dragRange(handle: TrimHandle, began: TrimRange, shift: number, duration: number): TrimRange {
  const gap = Math.min(TRIM_MIN_RANGE_S, duration);
  if (handle === 'start') return { start: Math.min(Math.max(0, began.start + shift), began.end - gap), end: began.end };
  if (handle === 'end')
    return { start: began.start, end: Math.max(Math.min(duration, began.end + shift), began.start + gap) };
  const length = began.end - began.start;
  let start = began.start + shift;
  let end = began.end + shift;
  if (start < 0) {
    start = 0;
    end = length;
  } else if (end > duration) {
    start = duration - length;
    end = duration;
  }
  return { start, end };
}

export function nudgeStart(range: TrimRange, direction: -1 | 1): number {
  return direction < 0
    ? Math.max(0, range.start - TRIM_NUDGE_S)
    : Math.min(range.end - TRIM_MIN_RANGE_S, range.start + TRIM_NUDGE_S);
}

/** A quick range of n seconds from the start, or the whole video when n is null. */
export function presetRange(seconds: number | null, duration: number): TrimRange {
  return { start: 0, end: seconds === null ? duration : Math.min(seconds, duration) };
}

/** "<stem>_trimmed_<start>s-<end>s.<ext>", the stem being the name without its first ".<ext>". */
export function trimmedName(name: string, start: number, end: number): string {
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1) : '';
  const stem = dot >= 0 ? name.replace(`.${ext}`, '') : name;
  return `${stem}_trimmed_${Math.round(start)}s-${Math.round(end)}s.${ext}`;
}

/** The extension of a name upper-cased, the type a trimmed entry carries. */
export function trimmedType(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? name.slice(dot + 1).toUpperCase() : '';
}
