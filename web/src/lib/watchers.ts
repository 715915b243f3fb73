// The folder watch page's rules: the configuration a new watcher is sent with, the preset it is
// matched to, the settings a chosen preset gives, and where its outputs go.
import type { WatcherConfig } from './bridge';
import type { WatcherEvent, WatcherEvents } from '../stores/folderWatch';
import type { Preset } from '../stores/presets';
import type { CompressionSettings } from '../stores/settingsDefaults';

export type WatcherOutputMode = 'subfolder' | 'same' | 'custom';
export const CURRENT_SETTINGS = 'Current Settings';
export const FEED_LIMIT = 50;

/** The folder's last path component, split on either separator; the whole path when that is empty. */
export function folderTitle(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

/** What a watcher's badge says, and the native side's reason when it watches less than it should. */
export function watcherBadge(w: Record<string, unknown>): { text: string; problem: string } {
  if (w.enabled !== true) return { text: 'Paused', problem: '' };
  const status = w.watchStatus && typeof w.watchStatus === 'object' ? (w.watchStatus as Record<string, unknown>) : {};
  const message = typeof status.message === 'string' ? status.message : '';
  if (status.state === 'folderMissing') return { text: 'Folder missing', problem: message };
  if (status.state === 'partlyWatched') return { text: 'Partly watched', problem: message };
  if (status.state === 'outputsNotRecorded') return { text: 'Outputs not recorded', problem: message };
  return { text: 'Watching', problem: '' };
}

/** The folder "View Compressed Folder" opens. */
export function compressedFolderOf(w: Record<string, unknown>): string {
  const folder = typeof w.folderPath === 'string' ? w.folderPath : '';
  if (w.outputMode === 'subfolder') {
    const sep = folder.includes('\\') ? '\\' : '/';
    return `${folder.replace(/[/\\]+$/, '')}${sep}compressed`;
  }
  if (w.outputMode === 'custom' && typeof w.customOutputPath === 'string' && w.customOutputPath)
    return w.customOutputPath;
  return folder;
}

/** All keys of the settings, with `resize` always present and the nested objects copied. */
export function copySettings(s: CompressionSettings): CompressionSettings {
  const copy: Record<string, unknown> = { ...s };
  copy.resize = s.resize ? { ...s.resize } : { width: '', height: '' };
  if (s.metadata) copy.metadata = { ...s.metadata };
  else delete copy.metadata;
  if (s.filenameOptions) copy.filenameOptions = { ...s.filenameOptions };
  else delete copy.filenameOptions;
  return copy as CompressionSettings;
}

const MATCH_KEYS = [
  'mode',
  'quality',
  'onlyIfSmaller',
  'targetSizeMode',
  'targetSizeMB',
  'outputFormat',
  'videoResolution',
  'videoCrf',
  'videoFormat',
  'videoCodec',
  'videoFramerate',
  'videoAudio',
  'gifOptimization',
  'pdfProfile',
] as const;

/** The first preset whose compared keys are absent or equal to the settings', else "Current Settings". */
export function matchingPresetName(presets: readonly Preset[], s: CompressionSettings): string {
  const found = presets.find((p) => MATCH_KEYS.every((k) => !(k in p) || p[k] === undefined || p[k] === s[k]));
  return found ? found.name : CURRENT_SETTINGS;
}

/** The rule for laying a preset over settings: which keys count when non-empty, which whenever present. */
export interface PresetRule {
  nonEmpty: readonly string[];
  present: readonly string[];
}

export const WATCHER_PRESET_RULE: PresetRule = {
  nonEmpty: [
    'mode',
    'outputFormat',
    'videoResolution',
    'videoFormat',
    'videoCodec',
    'videoFramerate',
    'videoAudio',
    'gifOptimization',
    'pdfProfile',
  ],
  present: [
    'quality',
    'onlyIfSmaller',
    'targetSizeMode',
    'targetSizeMB',
    'targetSizeUnit',
    'maintainAspectRatio',
    'videoCrf',
  ],
};

export function layPreset(base: CompressionSettings, preset: Preset, rule: PresetRule): CompressionSettings {
  const next: Record<string, unknown> = { ...base };
  for (const k of rule.nonEmpty) {
    const v = preset[k];
    if (typeof v === 'string' && v !== '') next[k] = v;
  }
  for (const k of rule.present) if (k in preset && preset[k] !== undefined) next[k] = preset[k];
  for (const k of ['resize', 'metadata', 'filenameOptions']) {
    const v = preset[k];
    if (v && typeof v === 'object') next[k] = { ...(v as object) };
  }
  return next as CompressionSettings;
}

export function newWatcherId(now = Date.now()): string {
  return `watcher-${now}-${Math.random().toString(36).slice(2, 9)}`;
}

export interface WatcherForm {
  folderPath: string;
  outputMode: WatcherOutputMode;
  customOutputPath: string;
  includeSubfolders: boolean;
}

export const EMPTY_WATCHER_FORM: WatcherForm = {
  folderPath: '',
  outputMode: 'subfolder',
  customOutputPath: '',
  includeSubfolders: false,
};

/** The configuration "Start Watching" sends, keys in the order the native side stores them. */
export function newWatcherConfig(
  form: WatcherForm,
  presets: readonly Preset[],
  settings: CompressionSettings,
  now = Date.now(),
): WatcherConfig {
  return {
    id: newWatcherId(now),
    folderPath: form.folderPath,
    outputMode: form.outputMode,
    customOutputPath: form.customOutputPath,
    includeSubfolders: false,
    presetName: matchingPresetName(presets, settings),
    compressionSettings: copySettings(settings),
    enabled: true,
    addedAt: now,
    stats: { totalProcessed: 0, totalSavedBytes: 0 },
  };
}

/** Every watcher's events, newest first, at most 50 in all. */
export function activityFeed(events: WatcherEvents): WatcherEvent[] {
  return Object.values(events)
    .flat()
    .sort((a, b) => (b.timestamp ?? 0) - (a.timestamp ?? 0))
    .slice(0, FEED_LIMIT);
}
