import { readStorage, writeStorage, STORAGE_KEYS } from './storage';
import { postToast } from './toastBus';
import type { CompressionSettings } from './settingsDefaults';

export interface Preset {
  name: string;
  icon?: string;
  badge?: string;
  notes?: string;
  isCustom?: boolean;
  mode?: string;
  quality?: number;
  onlyIfSmaller?: boolean;
  targetSizeMode?: boolean;
  targetSizeMB?: number;
  targetSizeUnit?: string;
  outputFormat?: string;
  resize?: { width: number | string; height: number | string };
  maintainAspectRatio?: boolean;
  metadata?: Record<string, unknown>;
  filenameOptions?: Record<string, unknown>;
  videoResolution?: string;
  videoCrf?: number;
  videoFormat?: string;
  videoCodec?: string;
  videoFramerate?: string;
  videoAudio?: string;
  gifOptimization?: string;
  pdfProfile?: string;
  [key: string]: unknown;
}

export type CustomPreset = Preset;

function builtIn(p: Preset & { width?: number }): Preset {
  const { width, ...rest } = p;
  return { ...rest, resize: { width: width ?? '', height: '' }, maintainAspectRatio: true };
}

export const BUILT_IN_PRESETS: readonly Preset[] = Object.freeze([
  builtIn({
    name: 'Smart Auto',
    icon: '⚡',
    badge: 'Recommended',
    mode: 'lossy',
    quality: 75,
    targetSizeMode: false,
    outputFormat: 'jpeg',
    videoResolution: '720p',
    videoCrf: 23,
    videoFormat: 'mp4',
    videoCodec: 'h264',
    notes: 'Industry sweet spot: Visually identical with immediate 60%–80% savings',
  }),
  builtIn({
    name: 'Discord / Slack',
    icon: '🎮',
    badge: '< 25 MB',
    mode: 'target',
    quality: 75,
    targetSizeMode: true,
    targetSizeMB: 24.5,
    outputFormat: 'original',
    videoResolution: '720p',
    videoCrf: 23,
    videoFormat: 'mp4',
    videoCodec: 'h264',
    notes: 'Guaranteed to stay under the 25MB free upload limit',
  }),
  builtIn({
    name: 'Email Friendly',
    icon: '📧',
    badge: '< 10 MB',
    mode: 'target',
    quality: 75,
    targetSizeMode: true,
    targetSizeMB: 9.5,
    outputFormat: 'jpeg',
    width: 1280,
    videoResolution: '480p',
    videoCrf: 28,
    videoFormat: 'mp4',
    videoCodec: 'h264',
    notes: 'Compact files guaranteed to send smoothly via email',
  }),
  builtIn({
    name: 'Web & Core Web Vitals',
    icon: '🌐',
    badge: 'WebP',
    mode: 'lossy',
    quality: 75,
    targetSizeMode: false,
    outputFormat: 'webp',
    width: 1920,
    videoResolution: '720p',
    videoCrf: 26,
    videoFormat: 'webm',
    videoCodec: 'h264',
    notes: 'Modern WebP/WebM format for ultra-fast website loading speeds',
  }),
  builtIn({
    name: 'Social Media 1080p',
    icon: '📱',
    badge: '1080p',
    mode: 'lossy',
    quality: 85,
    targetSizeMode: false,
    outputFormat: 'original',
    videoResolution: '1080p',
    videoCrf: 23,
    videoFormat: 'mp4',
    videoCodec: 'h264',
    notes: 'Sharp 1080p output tailored for YouTube, Instagram, X & TikTok',
  }),
  builtIn({
    name: 'Max Quality',
    icon: '💎',
    badge: 'Lossless',
    mode: 'lossless',
    quality: 95,
    targetSizeMode: false,
    outputFormat: 'original',
    videoResolution: '1080p',
    videoCrf: 18,
    videoFormat: 'mp4',
    videoCodec: 'h264',
    notes: 'Maximum visual fidelity with minimal loss',
  }),
]);

const COPY_WHEN_NON_EMPTY = [
  'mode',
  'outputFormat',
  'videoResolution',
  'videoFormat',
  'videoCodec',
  'videoFramerate',
  'videoAudio',
  'gifOptimization',
  'pdfProfile',
] as const;
const COPY_WHEN_PRESENT = [
  'quality',
  'onlyIfSmaller',
  'targetSizeMode',
  'targetSizeMB',
  'maintainAspectRatio',
  'videoCrf',
] as const;
const COPY_OBJECTS = ['resize', 'metadata', 'filenameOptions'] as const;

/** The settings panel's rule for laying a preset over the settings; keys not named stay as they are. */
export function applyPresetFromPanel(settings: CompressionSettings, preset: Preset): CompressionSettings {
  const next: Record<string, unknown> = { ...settings };
  for (const k of COPY_WHEN_NON_EMPTY) {
    const v = preset[k];
    if (v !== undefined && v !== null && v !== '') next[k] = v;
  }
  for (const k of COPY_WHEN_PRESENT) if (k in preset && preset[k] !== undefined) next[k] = preset[k];
  for (const k of COPY_OBJECTS) {
    const v = preset[k];
    if (v && typeof v === 'object') next[k] = { ...(v as object) };
  }
  return next as CompressionSettings;
}

export function loadCustomPresets(): CustomPreset[] {
  const raw = readStorage(STORAGE_KEYS.customCompressionPresets);
  if (!raw) return [];
  try {
    const list = JSON.parse(raw) as unknown;
    return Array.isArray(list) ? list.filter((p): p is CustomPreset => !!p && typeof p === 'object') : [];
  } catch {
    return [];
  }
}

export function storeCustomPresets(list: CustomPreset[]): void {
  writeStorage(STORAGE_KEYS.customCompressionPresets, JSON.stringify(list));
}

/** The record the settings panel saves for the current settings. */
export function panelPresetRecord(name: string, s: Partial<CompressionSettings>): CustomPreset {
  return {
    name,
    badge: 'Custom',
    isCustom: true,
    mode: s.mode || 'smart',
    quality: s.quality ?? 85,
    onlyIfSmaller: s.onlyIfSmaller !== false,
    targetSizeMode: !!s.targetSizeMode,
    targetSizeMB: s.targetSizeMB ?? 24.5,
    outputFormat: s.outputFormat || 'original',
    resize: s.resize ? { ...s.resize } : { width: '', height: '' },
    maintainAspectRatio: s.maintainAspectRatio ?? true,
    metadata: s.metadata ? { ...s.metadata } : {},
    filenameOptions: s.filenameOptions ? { ...s.filenameOptions } : {},
    videoResolution: s.videoResolution || '720p',
    videoCrf: s.videoCrf ?? 23,
    videoFormat: s.videoFormat || 'mp4',
    videoCodec: s.videoCodec || 'h264',
    videoFramerate: s.videoFramerate || 'original',
    videoAudio: s.videoAudio || 'keep',
    gifOptimization: s.gifOptimization || 'smart',
    pdfProfile: s.pdfProfile || 'ebook',
  };
}

/** Saves from the panel: a typed name replaces the preset of exactly that name, appended last. */
export function savePanelPreset(
  list: CustomPreset[],
  rawName: string,
  settings: Partial<CompressionSettings>,
): CustomPreset[] | null {
  const name = rawName.trim();
  if (!name) return null;
  const next = [...list.filter((p) => p.name !== name), panelPresetRecord(name, settings)];
  storeCustomPresets(next);
  postToast({ type: 'success', title: 'Preset Saved', message: `Preset "${name}" saved and active.` });
  return next;
}

export function deletePanelPreset(list: CustomPreset[], name: string): CustomPreset[] {
  const next = list.filter((p) => p.name !== name);
  storeCustomPresets(next);
  postToast({ type: 'info', title: 'Preset Deleted', message: `Preset "${name}" removed.` });
  return next;
}

/** The settings page refuses a name equal, ignoring case, to one of the user's presets. */
export function isCustomPresetNameTaken(list: CustomPreset[], name: string): boolean {
  const lower = name.trim().toLowerCase();
  return list.some((p) => typeof p.name === 'string' && p.name.trim().toLowerCase() === lower);
}
