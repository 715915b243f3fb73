// Watched folders: adding one, pausing, changing its preset, removing it, and the live feed of what the
// watchers did. The watchers run natively; the folder-watch store holds their list and events.
import { useEffect, useMemo, useState } from 'react';
import * as bridge from '../../lib/bridge';
import type { FfmpegDownloadProgress, WatcherConfig } from '../../lib/bridge';
import { errorText } from '../../lib/errors';
import { formatBytes } from '../../lib/format';
import {
  activityFeed,
  compressedFolderOf,
  copySettings,
  CURRENT_SETTINGS,
  EMPTY_WATCHER_FORM,
  folderTitle,
  layPreset,
  newWatcherConfig,
  watcherBadge,
  WATCHER_PRESET_RULE,
  type WatcherEvent,
  type WatcherForm,
  type WatcherOutputMode,
} from '../../lib/watchers';
import { useFolderWatch } from '../../stores/folderWatch';
import { BUILT_IN_PRESETS, loadCustomPresets, type Preset } from '../../lib/presets';
import { useCompressionSettings } from '../../stores/settings';
import { Bar, Card, Toggle } from '../../components/controls';
import { Icon } from '../../components/icons';

type EngineStatus = 'checking' | 'available' | 'missing' | 'error' | 'downloading';
type DownloadProgress = Partial<FfmpegDownloadProgress>;

const stat = (w: WatcherConfig, key: 'totalProcessed' | 'totalSavedBytes'): number => {
  const stats = w.stats as Record<string, unknown> | undefined;
  const v = stats && typeof stats === 'object' ? stats[key] : undefined;
  return typeof v === 'number' ? v : 0;
};

function open(path: string, what: string) {
  bridge.openOutputFolder(path).catch((e) => console.error(`Failed to open ${what}:`, e));
}

function useVideoEngine() {
  const [status, setStatus] = useState<EngineStatus>('checking');
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  useEffect(() => {
    let live = true;
    bridge.checkFFmpeg().then(
      (r) => live && setStatus(r && r.available === true ? 'available' : 'missing'),
      () => live && setStatus('error'),
    );
    const off = bridge.listenChannel('ffmpeg-download-progress', (p) => {
      setStatus('downloading');
      setProgress(p && typeof p === 'object' ? p : null);
    });
    return () => {
      live = false;
      off();
    };
  }, []);
  const download = async () => {
    setStatus('downloading');
    try {
      const r = await bridge.downloadFFmpeg();
      setStatus(r && r.success === true ? 'available' : 'error');
    } catch {
      setStatus('error');
    }
  };
  return { status, progress, download };
}

function EngineBanner({ engine }: { engine: ReturnType<typeof useVideoEngine> }) {
  const { status, progress } = engine;
  if (status !== 'missing' && status !== 'error' && status !== 'downloading') return null;
  const percent = typeof progress?.percent === 'number' ? progress.percent : 0;
  return (
    <div data-testid="engine-banner" className="rounded-2xl border border-amber-200 bg-amber-50 p-4">
      <h3 className="font-semibold text-amber-900">Video Engine Required</h3>
      <p className="mt-1 text-sm text-amber-800">
        If you want to compress videos in these watched folders, a one-time download of the video engine is required.
      </p>
      {status === 'downloading' && progress ? (
        <div className="mt-3 space-y-1" data-testid="engine-progress">
          <div className="flex justify-between text-xs font-medium text-amber-900">
            <span>Downloading...</span>
            <span>{percent}%</span>
          </div>
          <Bar percent={percent} className="bg-amber-500" />
        </div>
      ) : null}
      {status !== 'downloading' ? (
        <button
          type="button"
          onClick={() => void engine.download()}
          className="mt-3 rounded-lg bg-amber-600 px-3 py-1.5 text-sm font-semibold text-white hover:bg-amber-700"
        >
          Download Engine
        </button>
      ) : null}
    </div>
  );
}

function AddForm({
  form,
  setForm,
  onCancel,
  onStart,
}: {
  form: WatcherForm;
  setForm: (f: WatcherForm) => void;
  onCancel: () => void;
  onStart: () => void;
}) {
  const pick = async (key: 'folderPath' | 'customOutputPath') => {
    try {
      const path = await bridge.selectOutputFolder();
      if (typeof path === 'string' && path) setForm({ ...form, [key]: path });
    } catch (e) {
      console.error('Failed to choose a folder:', e);
    }
  };
  const choices: { value: WatcherOutputMode; label: string; note?: string }[] = [
    {
      value: 'subfolder',
      label: "Create 'compressed' sub-folder (Recommended)",
      note: 'e.g. /watched-folder/compressed/',
    },
    { value: 'same', label: 'Overwrite Original File', note: 'The original uncompressed file will be replaced.' },
    { value: 'custom', label: 'Custom Folder' },
  ];
  const blocked = !form.folderPath || (form.outputMode === 'custom' && !form.customOutputPath);
  return (
    <Card testId="watcher-form" className="space-y-4 border-indigo-200">
      <h3 className="font-semibold text-slate-800">Add New Folder to Watch</h3>
      <div>
        <label className="mb-1 block text-sm font-medium text-slate-700">Folder to Watch</label>
        <div className="flex gap-2">
          <input
            readOnly
            data-testid="watch-folder-field"
            value={form.folderPath}
            placeholder="Select a folder..."
            className="min-w-0 flex-1 rounded-lg border border-slate-300 bg-slate-50 px-3 py-2 text-sm"
          />
          <button
            type="button"
            data-testid="browse-watch-folder"
            onClick={() => void pick('folderPath')}
            className="rounded-lg border border-slate-300 px-3 py-2 text-sm font-medium hover:bg-slate-50"
          >
            Browse
          </button>
        </div>
      </div>
      <fieldset>
        <legend className="mb-1 text-sm font-medium text-slate-700">Where to save compressed files?</legend>
        <div className="space-y-2">
          {choices.map((c) => (
            <label key={c.value} className="flex cursor-pointer items-start gap-2 text-sm">
              <input
                type="radio"
                name="watch-output-mode"
                value={c.value}
                checked={form.outputMode === c.value}
                onChange={() => setForm({ ...form, outputMode: c.value })}
                className="mt-1"
              />
              <span>
                <span className="font-medium text-slate-800">{c.label}</span>
                {c.note ? <span className="block text-xs text-slate-500">{c.note}</span> : null}
              </span>
            </label>
          ))}
        </div>
        {form.outputMode === 'custom' ? (
          <div className="mt-2 flex gap-2 pl-6">
            <input
              readOnly
              data-testid="watch-output-field"
              value={form.customOutputPath}
              placeholder="Choose output folder..."
              className="min-w-0 flex-1 rounded-lg border border-slate-300 bg-slate-50 px-3 py-2 text-sm"
            />
            <button
              type="button"
              data-testid="browse-watch-output"
              onClick={() => void pick('customOutputPath')}
              className="rounded-lg border border-slate-300 px-3 py-2 text-sm font-medium hover:bg-slate-50"
            >
              Browse
            </button>
          </div>
        ) : null}
      </fieldset>
      <div className="flex justify-end gap-2">
        <button
          type="button"
          onClick={onCancel}
          className="rounded-lg px-3 py-2 text-sm font-medium text-slate-600 hover:bg-slate-100"
        >
          Cancel
        </button>
        <button
          type="button"
          disabled={blocked}
          onClick={onStart}
          className="rounded-lg bg-indigo-600 px-4 py-2 text-sm font-semibold text-white hover:bg-indigo-700 disabled:cursor-not-allowed disabled:opacity-50"
        >
          Start Watching
        </button>
      </div>
    </Card>
  );
}

function WatcherCard({ watcher, presets }: { watcher: WatcherConfig; presets: readonly Preset[] }) {
  const { updateWatcher, toggleWatcher, removeWatcher } = useFolderWatch();
  const { settings } = useCompressionSettings();
  const folder = typeof watcher.folderPath === 'string' ? watcher.folderPath : '';
  const presetName = typeof watcher.presetName === 'string' ? watcher.presetName : CURRENT_SETTINGS;
  const enabled = watcher.enabled === true;
  const badge = watcherBadge(watcher);
  const output =
    watcher.outputMode === 'subfolder'
      ? 'compressed/ subfolder'
      : watcher.outputMode === 'custom'
        ? String(watcher.customOutputPath ?? '')
        : 'Overwrite original';

  const changePreset = (name: string) => {
    let next: WatcherConfig;
    if (name === CURRENT_SETTINGS) {
      next = { ...watcher, presetName: CURRENT_SETTINGS, compressionSettings: copySettings(settings) };
    } else {
      const preset = presets.find((p) => p.name === name);
      if (!preset) return;
      next = {
        ...watcher,
        presetName: name,
        compressionSettings: layPreset(copySettings(settings), preset, WATCHER_PRESET_RULE),
      };
    }
    updateWatcher(next).catch((e) => console.error('Failed to update folder watcher:', errorText(e)));
  };

  return (
    <Card testId="watcher-card" className="space-y-3">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <div className="flex items-center gap-2">
            <h3 data-testid="watcher-title" title={folder} className="truncate font-semibold text-slate-800">
              {folderTitle(folder)}
            </h3>
            <span
              data-testid="watcher-badge"
              className={`rounded-full px-2 py-0.5 text-xs font-semibold ${!enabled ? 'bg-slate-100 text-slate-500' : badge.problem ? 'bg-amber-100 text-amber-700' : 'bg-green-100 text-green-700'}`}
            >
              {badge.text}
            </span>
          </div>
          <p className="truncate text-xs text-slate-500">{folder}</p>
          {badge.problem && (
            <p data-testid="watcher-problem" className="text-xs text-amber-700">
              {badge.problem}
            </p>
          )}
        </div>
        <div className="flex shrink-0 items-center gap-3">
          <Toggle
            on={enabled}
            label="Watching"
            testId="watcher-switch"
            onChange={(v) =>
              void toggleWatcher(watcher.id, v).catch((e) => console.error('Failed to toggle folder watcher:', e))
            }
          />
          <button
            type="button"
            onClick={() =>
              void removeWatcher(watcher.id).catch((e) => console.error('Failed to remove folder watcher:', e))
            }
            className="rounded-lg px-2 py-1 text-sm font-medium text-red-600 hover:bg-red-50"
          >
            Remove
          </button>
        </div>
      </div>
      <div className="grid grid-cols-2 gap-3 text-sm">
        <div className="rounded-xl bg-slate-50 p-3">
          <div className="text-xs text-slate-500">Processed</div>
          <div data-testid="watcher-processed" className="font-semibold text-slate-800">
            {stat(watcher, 'totalProcessed')} files
          </div>
        </div>
        <div className="rounded-xl bg-slate-50 p-3">
          <div className="text-xs text-slate-500">Space Saved</div>
          <div data-testid="watcher-saved" className="font-semibold text-green-700">
            {formatBytes(stat(watcher, 'totalSavedBytes'))}
          </div>
        </div>
      </div>
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <button
          type="button"
          onClick={() => open(folder, 'watched folder')}
          className="rounded-lg border border-slate-300 px-3 py-1.5 hover:bg-slate-50"
        >
          View Folder
        </button>
        <button
          type="button"
          onClick={() => open(compressedFolderOf(watcher), 'compressed folder')}
          className="rounded-lg border border-slate-300 px-3 py-1.5 hover:bg-slate-50"
        >
          View Compressed Folder
        </button>
        <label className="ml-auto flex items-center gap-2">
          <span className="text-slate-500">Preset</span>
          <select
            data-testid="watcher-preset"
            value={presetName}
            onChange={(e) => changePreset(e.target.value)}
            className="rounded-lg border border-slate-300 px-2 py-1.5"
          >
            <option value={CURRENT_SETTINGS}>{CURRENT_SETTINGS}</option>
            {presets.map((p, i) => (
              <option key={`${p.name}-${i}`} value={p.name}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p data-testid="watcher-output" className="text-xs text-slate-500">
        Output: {output}
      </p>
    </Card>
  );
}

function FeedItem({ event }: { event: WatcherEvent }) {
  const name = typeof event.file === 'string' && event.file ? event.file : 'Unknown file';
  const savings = typeof event.savings === 'number' ? event.savings : 0;
  const line =
    event.type === 'compressing'
      ? 'Compressing...'
      : event.type === 'done'
        ? 'Successfully compressed'
        : String(event.error ?? '');
  return (
    <li
      data-testid="feed-item"
      data-type={event.type}
      className="flex items-start gap-3 border-b border-slate-100 py-2 last:border-0"
    >
      <span className="mt-0.5">
        {event.type === 'compressing' ? (
          <Icon name="spinner" className="h-4 w-4 animate-spin text-indigo-500" />
        ) : event.type === 'done' ? (
          <Icon name="check" className="h-4 w-4 text-green-600" />
        ) : (
          <Icon name="x" className="h-4 w-4 text-red-600" />
        )}
      </span>
      <div className="min-w-0 flex-1">
        <div data-testid="feed-file" title={name} className="truncate text-sm font-medium text-slate-800">
          {name}
        </div>
        <div
          data-testid="feed-line"
          className={`text-xs ${event.type === 'error' ? 'text-red-600' : 'text-slate-500'}`}
        >
          {line}
        </div>
      </div>
      <div className="shrink-0 text-right text-xs">
        {event.type === 'done' && savings > 0 ? (
          <div data-testid="feed-savings" className="font-semibold text-green-700">
            -{savings}%
          </div>
        ) : null}
        <div className="text-slate-400">{new Date(event.timestamp ?? 0).toLocaleTimeString()}</div>
      </div>
    </li>
  );
}

export default function FolderWatchPage() {
  const { watchers, watcherEvents, isWatcherLoading, addWatcher } = useFolderWatch();
  const { settings } = useCompressionSettings();
  const [presets] = useState<Preset[]>(() => [...BUILT_IN_PRESETS, ...loadCustomPresets()]);
  const [isAdding, setIsAdding] = useState(false);
  const [form, setForm] = useState<WatcherForm>(EMPTY_WATCHER_FORM);
  const engine = useVideoEngine();
  const feed = useMemo(() => activityFeed(watcherEvents), [watcherEvents]);

  const start = async () => {
    if (!form.folderPath) return;
    if (watchers.some((w) => w.folderPath === form.folderPath)) {
      window.alert('This folder is already being watched.');
      return;
    }
    try {
      await addWatcher(newWatcherConfig(form, presets, settings));
    } catch (e) {
      console.error('Failed to start folder watcher:', e);
      return;
    }
    bridge.trackEvent({ action: 'create_folder_watcher', category: 'FolderWatch', label: form.outputMode });
    setIsAdding(false);
    setForm(EMPTY_WATCHER_FORM);
  };

  return (
    <div data-testid="page-folder-watch" className="mx-auto max-w-6xl p-6 sm:p-8">
      <header className="mb-6">
        <h1 className="text-2xl font-bold text-slate-900">Folder Watch Mode</h1>
        <p className="mt-1 text-sm text-slate-500">
          Automatically compress new images and videos dropped into watched folders. Zero clicks required.
        </p>
      </header>
      <div className="flex flex-col gap-6 lg:flex-row">
        <div className="min-w-0 flex-1 space-y-4">
          <div className="flex items-center justify-between">
            <h2 className="text-lg font-semibold text-slate-800">Watched Folders</h2>
            {!isAdding ? (
              <button
                type="button"
                onClick={() => setIsAdding(true)}
                className="rounded-lg bg-indigo-600 px-3 py-1.5 text-sm font-semibold text-white hover:bg-indigo-700"
              >
                + Add Watcher
              </button>
            ) : null}
          </div>
          {isAdding ? (
            <AddForm form={form} setForm={setForm} onCancel={() => setIsAdding(false)} onStart={() => void start()} />
          ) : null}
          {!isWatcherLoading && watchers.length === 0 && !isAdding ? (
            <div
              data-testid="watchers-empty"
              className="rounded-2xl border-2 border-dashed border-slate-200 p-8 text-center"
            >
              <h3 className="font-semibold text-slate-700">No folders being watched</h3>
              <p className="mt-1 text-sm text-slate-500">Add a folder to automatically compress files added to it.</p>
              <button
                type="button"
                onClick={() => setIsAdding(true)}
                className="mt-4 rounded-lg bg-indigo-600 px-4 py-2 text-sm font-semibold text-white hover:bg-indigo-700"
              >
                Add Watcher
              </button>
            </div>
          ) : null}
          {!isWatcherLoading && watchers.length > 0 ? (
            <p className="rounded-xl bg-indigo-50 px-4 py-2 text-sm text-indigo-900">
              <strong>Background Processing Active:</strong> Watchers run silently even when the app is closed. Remove
              folders below to disable.
            </p>
          ) : null}
          <EngineBanner engine={engine} />
          {watchers.map((w) => (
            <WatcherCard key={w.id} watcher={w} presets={presets} />
          ))}
        </div>
        <aside className="w-full shrink-0 lg:w-80">
          <h2 className="mb-3 text-lg font-semibold text-slate-800">Activity Feed</h2>
          <div
            data-testid="activity-feed"
            className="h-[500px] overflow-y-auto rounded-2xl border border-slate-200 bg-white px-4"
          >
            {feed.length === 0 ? (
              <p className="py-8 text-center text-sm text-slate-400">
                Waiting for files to be added to watched folders...
              </p>
            ) : (
              <ul>
                {feed.map((e) => (
                  <FeedItem key={e.id} event={e} />
                ))}
              </ul>
            )}
          </div>
        </aside>
      </div>
    </div>
  );
}
