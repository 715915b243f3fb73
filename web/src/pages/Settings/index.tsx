// The settings page: its tabs, what it reads from the native side when it opens, the local-storage keys
// it keeps, and the privacy notice under every tab. Every control takes effect at once.
import { useEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import * as bridge from '../../lib/bridge';
import { errorText } from '../../lib/errors';
import { FEEDBACK_WIDGET_EVENT } from '../../lib/rating';
import { readStorage, removeStorage, STORAGE_KEYS, writeStorage } from '../../lib/storage';
import { loadCustomPresets, storeCustomPresets, type CustomPreset } from '../../lib/presets';
import { useCompressionSettings } from '../../stores/settings';
import { useToast } from '../../components/toast/ToastProvider';
import { GeneralTab } from './GeneralTab';
import { PresetsTab } from './PresetsTab';
import { MediaTab, type EngineState } from './MediaTab';
import { ClipboardTab, DEFAULT_CLIPBOARD_SETTINGS, type ClipboardSettings } from './ClipboardTab';
import { McpTab } from './McpTab';
import { SystemTab, type UpdaterState } from './SystemTab';

export const SETTINGS_TABS = [
  ['general', 'General'],
  ['presets', 'Presets & Rules'],
  ['media', 'Video & Engine'],
  ['clipboard', 'Clipboard & Hotkeys'],
  ['mcp', 'AI Assistants (MCP)'],
  ['system', 'Network & Updates'],
] as const;
export type SettingsTabId = (typeof SETTINGS_TABS)[number][0];

const isTab = (t: unknown): t is SettingsTabId => SETTINGS_TABS.some(([id]) => id === t);
const storedSwitch = (key: string) => readStorage(key) !== 'false';

function PrivacyNotice() {
  return (
    <section data-testid="privacy-notice" className="mt-8 rounded-2xl border border-slate-200 bg-slate-50 p-5">
      <div className="flex items-start justify-between gap-3">
        <div>
          <h3 className="font-semibold text-slate-800">Telemetry, Privacy &amp; Local Safety Notice</h3>
          <p className="text-sm text-slate-500">Transparency on anonymous crash logs and on-device file guarantees</p>
        </div>
        <span className="rounded-full bg-green-100 px-2 py-0.5 text-xs font-semibold text-green-700">
          100% On-Device
        </span>
      </div>
      <div className="mt-4 grid gap-4 text-sm text-slate-600 md:grid-cols-2">
        <div>
          <h4 className="font-medium text-slate-800">Anonymous Telemetry &amp; Error Logs</h4>
          <p>
            Quorvane collects anonymous system error codes, crash stack traces, and app stability diagnostics to
            identify and fix encoding bugs.{' '}
            <strong>Zero personal data, file contents, image pixels, or filenames are ever logged or uploaded.</strong>
          </p>
        </div>
        <div>
          <h4 className="font-medium text-slate-800">File Safety &amp; Data Deletion</h4>
          <p>
            All compression operates locally on your hardware. If you clear app data, reset history, or delete/uninstall
            Quorvane, <strong>only in-app settings and logs are removed</strong>. Your original media and exported files
            on your disk remain completely untouched and safe.
          </p>
        </div>
      </div>
    </section>
  );
}

export default function Settings() {
  const location = useLocation();
  const navTab = (location.state as { tab?: unknown } | null)?.tab;
  const [tab, setTab] = useState<SettingsTabId>(isTab(navTab) ? navTab : 'general');
  // A later navigation that carries a tab switches to it.
  const [seenNavTab, setSeenNavTab] = useState(navTab);
  if (seenNavTab !== navTab) {
    setSeenNavTab(navTab);
    if (isTab(navTab)) setTab(navTab);
  }

  const toast = useToast();
  const { settings, setSettings, resetSettings } = useCompressionSettings();
  const [version, setVersion] = useState('3.0.0');
  const [engine, setEngine] = useState<EngineState>({ status: 'checking', progress: null, error: null });
  const [insomnia, setInsomnia] = useState(true);
  const [sleepBlocked, setSleepBlocked] = useState<boolean | null>(null);
  const [dropzoneVisible, setDropzoneVisible] = useState(false);
  const [dropzonePinned, setDropzonePinned] = useState(false);
  const [clipboard, setClipboard] = useState<ClipboardSettings>(DEFAULT_CLIPBOARD_SETTINGS);
  const [notify, setNotify] = useState(() => storedSwitch(STORAGE_KEYS.appNotify));
  const [feedback, setFeedback] = useState(() => storedSwitch(STORAGE_KEYS.showFeedbackWidget));
  const [presets, setPresetsState] = useState<CustomPreset[]>(loadCustomPresets);
  const [updater, setUpdater] = useState<UpdaterState>({ status: 'idle', progress: null, error: null });
  const [proxy, setProxy] = useState('');
  const platform = bridge.getPlatform();

  const writeFeedback = (on: boolean) => {
    writeStorage(STORAGE_KEYS.showFeedbackWidget, on ? 'true' : 'false');
    window.dispatchEvent(new CustomEvent(FEEDBACK_WIDGET_EVENT, { detail: on }));
  };

  // What the page writes when it opens: the two switches and the presets list, whatever is stored.
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current) return;
    opened.current = true;
    writeStorage(STORAGE_KEYS.appNotify, storedSwitch(STORAGE_KEYS.appNotify) ? 'true' : 'false');
    writeFeedback(storedSwitch(STORAGE_KEYS.showFeedbackWidget));
    storeCustomPresets(loadCustomPresets());
  }, []);

  // defaultOutputFolder follows the settings' folder while the page is open; a reset removes it.
  const writtenFolder = useRef<string | null>(null);
  const folder = typeof settings.outputFolder === 'string' ? settings.outputFolder : '';
  useEffect(() => {
    if (writtenFolder.current === folder) return;
    writtenFolder.current = folder;
    writeStorage(STORAGE_KEYS.defaultOutputFolder, folder);
  }, [folder]);

  useEffect(() => {
    let live = true;
    const offs: (() => void)[] = [];
    bridge.getAppVersion().then(
      (v) => live && typeof v === 'string' && v && setVersion(v),
      () => {},
    );
    offs.push(
      bridge.listenChannel('updater-status', (p) => {
        if (!p || typeof p.status !== 'string') return;
        const status = p.status;
        setUpdater((u) => ({ ...u, status, error: status === 'error' ? String(p.error ?? '') : u.error }));
      }),
      bridge.listenChannel('updater-progress', (p) =>
        setUpdater((u) => ({ ...u, status: 'downloading', progress: p && typeof p === 'object' ? p : null })),
      ),
      bridge.listenChannel('ffmpeg-download-progress', (p) =>
        setEngine((e) => ({ ...e, status: 'downloading', progress: p && typeof p === 'object' ? p : null })),
      ),
    );
    bridge.checkFFmpeg().then(
      (r) => live && setEngine((e) => ({ ...e, status: r && r.available === true ? 'available' : 'missing' })),
      () => live && setEngine((e) => ({ ...e, status: 'error' })),
    );
    bridge.getProxy().then(
      (p) => live && setProxy(typeof p === 'string' ? p : ''),
      () => {},
    );
    bridge.getInsomniaStatus().then(
      (r) => {
        const { enabled, sleepBlocked: blocked } = (r ?? {}) as { enabled?: unknown; sleepBlocked?: unknown };
        if (live && typeof enabled === 'boolean') setInsomnia(enabled);
        if (live && typeof blocked === 'boolean') setSleepBlocked(blocked);
      },
      () => {},
    );
    const takeVisible = (r: unknown) => {
      const { visible, pinned } = (r ?? {}) as { visible?: unknown; pinned?: unknown };
      if (live && typeof visible === 'boolean') setDropzoneVisible(visible);
      if (live && typeof pinned === 'boolean') setDropzonePinned(pinned);
    };
    bridge.getFloatingDropzoneStatus().then(takeVisible, () => {});
    bridge.getClipboardSettings().then(
      (r) => {
        if (live && r && typeof r === 'object') setClipboard((c) => ({ ...c, ...(r as Partial<ClipboardSettings>) }));
      },
      () => {},
    );
    offs.push(bridge.listenChannel('floating-dropzone-status-changed', takeVisible));
    return () => {
      live = false;
      for (const off of offs) off();
    };
  }, []);

  const setPresets = (list: CustomPreset[]) => {
    setPresetsState(list);
    storeCustomPresets(list);
  };

  const resetAll = () => {
    resetSettings();
    writtenFolder.current = '';
    setPresetsState([]);
    for (const key of [
      STORAGE_KEYS.customCompressionPresets,
      STORAGE_KEYS.defaultOutputFolder,
      STORAGE_KEYS.appNotify,
      STORAGE_KEYS.showFeedbackWidget,
    ])
      removeStorage(key);
    setNotify(true);
    setFeedback(true);
    setProxy('');
    bridge.setProxy('').catch((e) => console.error('Failed to clear the proxy:', errorText(e)));
  };

  return (
    // The tab list stays where it is; only the tab's content scrolls.
    <div data-testid="page-settings" data-tab={tab} className="flex h-full min-h-0 flex-col md:flex-row">
      <nav
        data-testid="settings-tabs"
        className="flex shrink-0 flex-col overflow-y-auto border-b border-slate-200 bg-slate-50 p-5 md:w-64 md:border-b-0 md:border-r"
      >
        <h1 className="text-xl font-bold text-slate-900">Settings</h1>
        <p data-testid="settings-version" className="mb-4 text-xs text-slate-500">
          Quorvane v{version}
        </p>
        <div className="flex flex-wrap gap-1 md:flex-col">
          {SETTINGS_TABS.map(([id, label]) => (
            <button
              key={id}
              type="button"
              data-testid={`tab-${id}`}
              aria-pressed={tab === id}
              onClick={() => setTab(id)}
              className={`rounded-lg px-3 py-2 text-left text-sm font-medium ${
                tab === id ? 'bg-indigo-600 text-white' : 'text-slate-600 hover:bg-slate-200'
              }`}
            >
              {label}
            </button>
          ))}
        </div>
        <div
          data-testid="engine-card"
          className="mt-auto hidden rounded-xl bg-slate-900 p-3 text-xs text-slate-300 md:mt-6 md:block"
        >
          <div className="flex items-center justify-between">
            <span className="font-semibold text-white">
              {engine.status === 'available' ? 'Engine Ready' : 'Setup Required'}
            </span>
            <span className="rounded-full bg-green-500/20 px-2 py-0.5 text-green-300">100% Local</span>
          </div>
          <p className="mt-1">All settings, presets, history &amp; media are local only</p>
        </div>
      </nav>
      <div data-testid="settings-content" className="min-h-0 min-w-0 flex-1 overflow-y-auto p-6 sm:p-8">
        {tab === 'general' ? (
          <GeneralTab
            settings={settings}
            setSettings={setSettings}
            insomnia={insomnia}
            setInsomnia={setInsomnia}
            sleepBlocked={sleepBlocked}
            setSleepBlocked={setSleepBlocked}
            dropzoneVisible={dropzoneVisible}
            setDropzoneVisible={setDropzoneVisible}
            dropzonePinned={dropzonePinned}
            setDropzonePinned={setDropzonePinned}
            notify={notify}
            setNotify={(on) => {
              setNotify(on);
              writeStorage(STORAGE_KEYS.appNotify, on ? 'true' : 'false');
            }}
            feedback={feedback}
            setFeedback={(on) => {
              setFeedback(on);
              writeFeedback(on);
            }}
            toast={toast}
          />
        ) : null}
        {tab === 'presets' ? (
          <PresetsTab
            settings={settings}
            setSettings={setSettings}
            presets={presets}
            setPresets={setPresets}
            toast={toast}
          />
        ) : null}
        {tab === 'media' ? (
          <MediaTab
            settings={settings}
            setSettings={setSettings}
            engine={engine}
            setEngine={setEngine}
            platform={platform}
            toast={toast}
          />
        ) : null}
        {tab === 'clipboard' ? (
          <ClipboardTab clipboard={clipboard} setClipboard={setClipboard} platform={platform} toast={toast} />
        ) : null}
        {tab === 'mcp' ? <McpTab platform={platform} toast={toast} /> : null}
        {tab === 'system' ? (
          <SystemTab
            version={version}
            updater={updater}
            setUpdater={setUpdater}
            proxy={proxy}
            setProxy={setProxy}
            onReset={resetAll}
            toast={toast}
          />
        ) : null}
        <PrivacyNotice />
      </div>
    </div>
  );
}
