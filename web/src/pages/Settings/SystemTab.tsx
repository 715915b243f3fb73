// The "Network & Updates" tab: update checks, download and install; the proxy address; and the reset of
// the page's preferences.
import { useEffect, useState } from 'react';
import * as bridge from '../../lib/bridge';
import { errorText } from '../../lib/errors';
import { maskProxy } from '../../lib/proxy';
import type { ToastApi } from '../../components/toast/ToastProvider';
import { Bar, Card } from '../../components/controls';
import { TabHeader } from './GeneralTab';

export interface UpdaterState {
  status: string;
  progress: Partial<bridge.UpdaterProgress> | null;
  error: string | null;
}

export const STORE_UPDATES_URL = 'ms-windows-store://updates';
export const PROXY_SAVED_MS = 2500;
export const RESET_MS = 600;

function UpdateView({ version, updater }: { version: string; updater: UpdaterState }) {
  const button = 'mt-2 rounded-lg bg-indigo-600 px-3 py-1.5 text-sm font-semibold text-white hover:bg-indigo-700';
  switch (updater.status) {
    case 'store-managed':
      return (
        <div data-testid="update-view" className="rounded-xl bg-slate-50 p-4 text-sm">
          <div className="text-2xl">🛍️</div>
          <div className="font-semibold text-slate-800">Microsoft Store Version</div>
          <p className="text-slate-500">Updates are managed automatically by the Microsoft Store.</p>
          <button type="button" className={button} onClick={() => void bridge.openExternalUrl(STORE_UPDATES_URL)}>
            Open Store
          </button>
        </div>
      );
    case 'update-not-available':
      return (
        <p data-testid="update-view" className="text-sm font-medium text-green-700">
          ✓ You are on the latest version of Quorvane (v{version})
        </p>
      );
    case 'update-available':
      return (
        <div data-testid="update-view" className="text-sm">
          <div className="font-semibold text-indigo-700">A new version is available!</div>
          <button
            type="button"
            className={button}
            onClick={() => {
              bridge.trackEvent({
                action: 'download_update_click',
                category: 'Updater',
                label: 'User clicked download update',
              });
              bridge.downloadUpdate().catch((e) => console.error('Update download failed:', e));
            }}
          >
            Download Now
          </button>
        </div>
      );
    case 'downloading': {
      if (!updater.progress) return null;
      const percent = Math.round(typeof updater.progress.percent === 'number' ? updater.progress.percent : 0);
      return (
        <div data-testid="update-view" className="space-y-1 text-sm">
          <div className="flex justify-between font-medium text-slate-700">
            <span>Downloading Update...</span>
            <span>{percent}%</span>
          </div>
          <Bar percent={percent} />
        </div>
      );
    }
    case 'update-downloaded':
      return (
        <div data-testid="update-view" className="text-sm">
          <div className="font-semibold text-green-700">Update downloaded and ready to apply</div>
          <button
            type="button"
            className={button}
            onClick={() => {
              bridge.trackEvent({
                action: 'install_update_click',
                category: 'Updater',
                label: 'User clicked restart & install',
              });
              bridge.installUpdate().catch((e) => console.error('Update install failed:', e));
            }}
          >
            Restart &amp; Install
          </button>
        </div>
      );
    case 'error': {
      const text = updater.error ?? '';
      return (
        <p data-testid="update-view" className="text-sm text-slate-600">
          {text.includes('development')
            ? 'ℹ️ Development build active. Auto-updates trigger automatically in packaged production releases.'
            : `Update status: ${text}`}
        </p>
      );
    }
    default:
      return null;
  }
}

export function SystemTab({
  version,
  updater,
  setUpdater,
  proxy,
  setProxy,
  onReset,
  toast,
}: {
  version: string;
  updater: UpdaterState;
  setUpdater: (fn: (u: UpdaterState) => UpdaterState) => void;
  proxy: string;
  setProxy: (p: string) => void;
  onReset: () => void;
  toast: ToastApi;
}) {
  const [saved, setSaved] = useState(false);
  const [resetting, setResetting] = useState(false);
  useEffect(() => {
    if (!saved) return;
    const t = window.setTimeout(() => setSaved(false), PROXY_SAVED_MS);
    return () => window.clearTimeout(t);
  }, [saved]);

  const check = async () => {
    setUpdater((u) => ({ ...u, status: 'checking', error: null }));
    bridge.trackEvent({ action: 'check_updates_click', category: 'Updater', label: 'User initiated update check' });
    try {
      const r = await bridge.checkForUpdates();
      if (r && r.isStoreVersion === true) {
        setUpdater((u) => ({ ...u, status: 'store-managed' }));
      } else if (!r || r.success !== true) {
        const error = r && typeof r.error === 'string' ? r.error : '';
        setUpdater((u) => ({ ...u, status: 'error', error }));
        bridge.trackEvent({ action: 'check_updates_fail', category: 'Updater', label: error });
      } else {
        const label = r.updateAvailable === true ? 'Update Available' : 'Up to date';
        bridge.trackEvent({ action: 'check_updates_success', category: 'Updater', label });
      }
    } catch (e) {
      const error = errorText(e) || 'Update check failed';
      setUpdater((u) => ({ ...u, status: 'error', error }));
      bridge.trackEvent({ action: 'check_updates_error', category: 'Updater', label: error });
    }
  };

  const save = async () => {
    const answer = await bridge.setProxy(proxy.trim()).catch(() => false);
    if (answer !== true) return;
    const direct = proxy.trim() === '';
    setSaved(true);
    bridge.trackEvent({ action: 'save_proxy', category: 'Network', label: direct ? 'Direct' : 'Custom Proxy' });
    toast.success(direct ? 'Direct connection enabled.' : `Proxy configured: ${maskProxy(proxy)}`, {
      title: 'Proxy Saved',
    });
  };

  const clear = () => {
    setProxy('');
    bridge.setProxy('').catch(() => {});
    bridge.trackEvent({ action: 'clear_proxy', category: 'Network', label: 'Direct' });
    toast.info('Reverted to direct network connection.', { title: 'Proxy Cleared' });
  };

  const reset = () => {
    setResetting(true);
    onReset();
    window.setTimeout(() => {
      setResetting(false);
      toast.success('All settings have been restored to factory defaults.', { title: 'Preferences Reset' });
    }, RESET_MS);
  };

  const busy = updater.status === 'checking' || updater.status === 'downloading';
  return (
    <div data-testid="tab-panel-system" className="space-y-6">
      <TabHeader
        title="Network & Maintenance"
        line="Software version checks, proxy connections, and factory preferences reset"
      />
      <Card>
        <div className="flex items-start justify-between gap-4">
          <div>
            <div className="flex items-center gap-2">
              <h3 className="font-semibold text-slate-800">Software Updates</h3>
              <span className="rounded-full bg-slate-100 px-2 py-0.5 text-xs text-slate-600">v{version}</span>
            </div>
            <p className="text-sm text-slate-500">
              Quorvane automatically checks for performance improvements and codec updates
            </p>
          </div>
          <button
            type="button"
            data-testid="check-updates"
            disabled={busy}
            onClick={() => void check()}
            className="shrink-0 rounded-lg border border-slate-300 px-3 py-1.5 text-sm font-medium hover:bg-slate-50 disabled:opacity-50"
          >
            {updater.status === 'checking' ? 'Checking...' : 'Check Updates'}
          </button>
        </div>
        <div className="mt-3">
          <UpdateView version={version} updater={updater} />
        </div>
      </Card>
      <Card>
        <h3 className="font-semibold text-slate-800">Corporate Network Proxy</h3>
        <p className="mb-3 text-sm text-slate-500">
          Configure HTTP/HTTPS proxy rules if behind a corporate gateway or firewall
        </p>
        <div className="flex gap-2">
          <input
            data-testid="proxy-field"
            value={proxy}
            onChange={(e) => setProxy(e.target.value)}
            placeholder="http://proxy.example.com:8080"
            className="min-w-0 flex-1 rounded-lg border border-slate-300 px-3 py-2 font-mono text-sm"
          />
          {proxy ? (
            <button
              type="button"
              onClick={clear}
              className="rounded-lg px-3 py-2 text-sm text-slate-600 hover:bg-slate-100"
            >
              Clear
            </button>
          ) : null}
          <button
            type="button"
            onClick={() => void save()}
            className="rounded-lg bg-indigo-600 px-3 py-2 text-sm font-semibold text-white hover:bg-indigo-700"
          >
            {saved ? 'Saved ✓' : 'Save Proxy'}
          </button>
        </div>
      </Card>
      <Card>
        <div className="flex items-start justify-between gap-4">
          <div>
            <h3 className="font-semibold text-slate-800">Factory Reset Preferences</h3>
            <p className="text-sm text-slate-500">
              Clears app settings, custom profiles, export destinations, and proxy rules. Your original and exported
              media files remain completely untouched and safe.
            </p>
          </div>
          <button
            type="button"
            disabled={resetting}
            onClick={reset}
            className="shrink-0 rounded-lg bg-red-600 px-3 py-1.5 text-sm font-semibold text-white hover:bg-red-700 disabled:opacity-50"
          >
            {resetting ? 'Resetting...' : 'Reset All'}
          </button>
        </div>
      </Card>
    </div>
  );
}
