import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import * as bridge from '../lib/bridge';
import type { WatcherConfig } from '../lib/bridge';
import type { WatcherEvent, WatcherEvents } from '../lib/watchers';

export const WATCHER_EVENT_LIMIT = 50;

/** Adds one event to its watcher's list: newest first, earlier "compressing" events of the file dropped. */
export function addWatcherEvent(events: WatcherEvents, payload: WatcherEvent, now = Date.now()): WatcherEvents {
  const id = payload.watcherId;
  const entry: WatcherEvent = { ...payload, timestamp: now, id: Math.random().toString(36).slice(2, 9) };
  const earlier = (events[id] ?? []).filter((e) => !(e.file === payload.file && e.type === 'compressing'));
  return { ...events, [id]: [entry, ...earlier].slice(0, WATCHER_EVENT_LIMIT) };
}

export interface FolderWatchValue {
  watchers: WatcherConfig[];
  watcherEvents: WatcherEvents;
  isWatcherLoading: boolean;
  refreshWatchers: () => Promise<void>;
  addWatcher: (config: unknown) => Promise<WatcherConfig | null>;
  updateWatcher: (config: unknown) => Promise<WatcherConfig | null>;
  removeWatcher: (id: string) => Promise<void>;
  toggleWatcher: (id: string, enabled: boolean) => Promise<void>;
}

const FolderWatchContext = createContext<FolderWatchValue | null>(null);

export function FolderWatchProvider({ children }: { children: ReactNode }) {
  const [watchers, setWatchers] = useState<WatcherConfig[]>([]);
  const [watcherEvents, setWatcherEvents] = useState<WatcherEvents>({});
  const [isWatcherLoading, setLoading] = useState(true);

  // The store starts loading, so the first listing needs no loading flag of its own.
  const loadWatchers = useCallback(
    () =>
      bridge
        .listFolderWatchers()
        .then(
          (list) => setWatchers(Array.isArray(list) ? list : []),
          (e) => console.error('Failed to list folder watchers:', e),
        )
        .finally(() => setLoading(false)),
    [],
  );

  const refreshWatchers = useCallback(async () => {
    setLoading(true);
    await loadWatchers();
  }, [loadWatchers]);

  const addWatcher = useCallback(async (config: unknown) => {
    const entry = await bridge.startFolderWatch(config);
    if (entry) setWatchers((ws) => [...ws, entry]);
    return entry ?? null;
  }, []);

  const updateWatcher = useCallback(async (config: unknown) => {
    const entry = await bridge.startFolderWatch(config);
    if (entry) setWatchers((ws) => ws.map((w) => (w.id === entry.id ? entry : w)));
    return entry ?? null;
  }, []);

  const removeWatcher = useCallback(async (id: string) => {
    await bridge.stopFolderWatch(id);
    setWatchers((ws) => ws.filter((w) => w.id !== id));
  }, []);

  const toggleWatcher = useCallback(async (id: string, enabled: boolean) => {
    await bridge.toggleFolderWatch(id, enabled);
    setWatchers((ws) => ws.map((w) => (w.id === id ? { ...w, enabled } : w)));
  }, []);

  useEffect(() => {
    void loadWatchers();
    const offEvent = bridge.listenChannel('folder-watcher-event', (payload) => {
      if (!payload || typeof payload !== 'object' || !payload.watcherId) return;
      setWatcherEvents((evs) => addWatcherEvent(evs, payload));
    });
    const offStats = bridge.listenChannel('folder-watcher-stats-update', (payload) => {
      if (!payload || typeof payload !== 'object') return;
      setWatchers((ws) => ws.map((w) => (w.id === payload.id ? payload : w)));
    });
    return () => {
      offEvent();
      offStats();
    };
  }, [loadWatchers]);

  const value = useMemo(
    () => ({
      watchers,
      watcherEvents,
      isWatcherLoading,
      refreshWatchers,
      addWatcher,
      updateWatcher,
      removeWatcher,
      toggleWatcher,
    }),
    [
      watchers,
      watcherEvents,
      isWatcherLoading,
      refreshWatchers,
      addWatcher,
      updateWatcher,
      removeWatcher,
      toggleWatcher,
    ],
  );
  return <FolderWatchContext.Provider value={value}>{children}</FolderWatchContext.Provider>;
}

export function useFolderWatch(): FolderWatchValue {
  const ctx = useContext(FolderWatchContext);
  if (!ctx) throw new Error('useFolderWatch must be used within a FolderWatchProvider');
  return ctx;
}
