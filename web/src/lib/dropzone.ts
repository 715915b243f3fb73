// The drop zone page's pure rules: the quick modes, the options of a drop, the entries it sends and
// the ring's value.
import type { CompressionOptions } from './bridge/commandTable.gen';
import { readStorage, STORAGE_KEYS } from './storage';

export const QUICK_MODES = {
  smart: { label: 'Smart (80%)', mode: 'smart', quality: 80, outputFormat: 'jpeg' },
  max: { label: 'Max (60%)', mode: 'lossy', quality: 60, outputFormat: 'original' },
  lossless: { label: 'Lossless', mode: 'lossless', quality: 100, outputFormat: 'original' },
} as const;

export type QuickMode = keyof typeof QUICK_MODES;
export const QUICK_MODE_KEYS = Object.keys(QUICK_MODES) as QuickMode[];

export const DROPZONE_SUCCESS_MS = 8000;
export const DROPZONE_PROGRESS_FLOOR = 10;

export function quickModeOptions(mode: QuickMode): { mode: string; quality: number; outputFormat: string } {
  const { mode: m, quality, outputFormat } = QUICK_MODES[mode];
  return { mode: m, quality, outputFormat };
}

/**
 * The options of a drop: the two fixed keys with the main window's stored settings laid over them
 * (a stored text that does not parse is ignored), then the quick mode's mode, quality and format,
 * with no target size: the stored settings always exist, so the quick mode would otherwise never
 * take effect on a drop.
 */
export function dropOptions(mode: QuickMode, storedText: string | null): CompressionOptions {
  const options: CompressionOptions = { maintainAspectRatio: true, onlyIfSmaller: true };
  try {
    const stored = storedText ? (JSON.parse(storedText) as unknown) : null;
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(options, stored);
  } catch {
    /* ignored: the quick mode alone */
  }
  return { ...options, ...quickModeOptions(mode), targetSizeMode: false };
}

export const storedDropSettings = () => readStorage(STORAGE_KEYS.lastCompressionSettings);
export const storedOutputFolder = () => readStorage(STORAGE_KEYS.defaultOutputFolder) || '';

/** The type of a dropped file: the text after its name's last "." upper-cased, else the whole name. */
export function dropType(name: string | null | undefined): string {
  if (!name) return 'UNKNOWN';
  const dot = name.lastIndexOf('.');
  return (dot >= 0 ? name.slice(dot + 1) : name).toUpperCase();
}

/** The ring's value for a progress payload, or null for a payload that carries no counts. */
export function ringPercent(p: { completed?: unknown; total?: unknown } | null | undefined): number | null {
  if (!p || typeof p.completed !== 'number' || typeof p.total !== 'number' || !(p.total > 0)) return null;
  return Math.max(DROPZONE_PROGRESS_FLOOR, Math.round((p.completed / p.total) * 100));
}
