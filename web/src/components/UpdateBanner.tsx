import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { downloadUpdate, installUpdate, listenChannel } from '../lib/bridge';
import { errorText } from '../lib/errors';

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'available' }
  | { kind: 'downloading'; percent: number | null }
  | { kind: 'downloaded' }
  | { kind: 'error'; error: string };

interface StatusPayload {
  status?: string;
  error?: string;
}

/** The updater's answer in a build that has no update endpoint (the settings tab's development note). */
export const noUpdateService = (error: string | undefined | null) =>
  typeof error === 'string' && error.includes('development');

export function stateFromStatus(p: StatusPayload | null | undefined, current: UpdateState): UpdateState {
  switch (p?.status) {
    case 'update-available':
      return { kind: 'available' };
    case 'update-downloaded':
      return { kind: 'downloaded' };
    case 'downloading':
      return { kind: 'downloading', percent: current.kind === 'downloading' ? current.percent : null };
    case 'error':
      // A build without an update service has nothing that failed; the settings tab says what it is.
      if (noUpdateService(p.error)) return { kind: 'idle' };
      return { kind: 'error', error: p.error || 'Update failed' };
    default:
      return current;
  }
}

export function UpdateBanner() {
  const [state, setState] = useState<UpdateState>({ kind: 'idle' });
  const navigate = useNavigate();

  useEffect(() => {
    const offStatus = listenChannel('updater-status', (p) => setState((s) => stateFromStatus(p, s)));
    const offProgress = listenChannel('updater-progress', (p) =>
      setState({ kind: 'downloading', percent: typeof p?.percent === 'number' ? p.percent : null }),
    );
    return () => {
      offStatus();
      offProgress();
    };
  }, []);

  const toSystemTab = () => navigate('/settings', { state: { tab: 'system' } });

  const startDownload = async () => {
    setState({ kind: 'downloading', percent: null });
    try {
      const r = await downloadUpdate();
      if (r && r.success === false && r.error) setState({ kind: 'error', error: r.error });
    } catch (e) {
      setState({ kind: 'error', error: errorText(e) || 'Update failed' });
    }
  };

  const install = async () => {
    try {
      await installUpdate();
    } catch {
      toSystemTab();
    }
  };

  if (state.kind === 'idle') return null;
  const bar = 'flex items-center gap-3 px-4 py-2 text-sm text-white';
  const btn = 'rounded-md bg-white/20 px-3 py-1 text-xs font-semibold hover:bg-white/30';
  return (
    <div data-testid="update-banner" data-state={state.kind} className="relative z-20">
      {state.kind === 'available' && (
        <div className={`${bar} bg-indigo-600`}>
          <span className="flex-1">A new version of Quorvane is available!</span>
          <button type="button" className={btn} onClick={() => void startDownload()}>
            Update Now
          </button>
          <button type="button" className="text-xs underline" onClick={toSystemTab}>
            View Details
          </button>
        </div>
      )}
      {state.kind === 'downloading' && (
        <div className={`${bar} bg-indigo-600`}>
          <span className="flex-1">Downloading update... {Math.round(state.percent ?? 0)}%</span>
          <div className="h-1.5 w-32 overflow-hidden rounded-full bg-white/20">
            <div className="h-full bg-white" style={{ width: `${Math.min(100, Math.max(0, state.percent ?? 0))}%` }} />
          </div>
          <button type="button" className="text-xs underline" onClick={toSystemTab}>
            Details
          </button>
        </div>
      )}
      {state.kind === 'downloaded' && (
        <div className={`${bar} bg-emerald-600`}>
          <span className="flex-1">Update is downloaded and ready to install!</span>
          <button type="button" className={btn} onClick={() => void install()}>
            Restart &amp; Install
          </button>
        </div>
      )}
      {state.kind === 'error' && (
        <div className={`${bar} bg-red-600`}>
          <span className="flex-1">Update failed: {state.error || 'An error occurred'}</span>
          <button type="button" className={btn} onClick={toSystemTab}>
            Open Settings
          </button>
          <button type="button" title="Dismiss" className="px-1" onClick={() => setState({ kind: 'idle' })}>
            ✕
          </button>
        </div>
      )}
    </div>
  );
}
