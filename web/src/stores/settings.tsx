import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { readStorage, writeStorage, STORAGE_KEYS } from '../lib/storage';
import { defaultSettings, type CompressionSettings } from '../lib/settingsDefaults';

export { DEFAULT_COMPRESSION_SETTINGS, defaultSettings } from '../lib/settingsDefaults';
export type { CompressionSettings } from '../lib/settingsDefaults';

/** A stored object is used exactly as stored; anything unreadable gives the defaults. */
export function loadStoredSettings(): CompressionSettings {
  const raw = readStorage(STORAGE_KEYS.lastCompressionSettings);
  if (raw) {
    try {
      const parsed = JSON.parse(raw) as unknown;
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed as CompressionSettings;
    } catch {
      /* corrupt: fall through to the defaults */
    }
  }
  return defaultSettings();
}

function storeSettings(s: CompressionSettings): void {
  writeStorage(STORAGE_KEYS.lastCompressionSettings, JSON.stringify(s));
}

type SettingsUpdate = CompressionSettings | ((current: CompressionSettings) => CompressionSettings);

export interface CompressionSettingsValue {
  settings: CompressionSettings;
  setSettings: (next: SettingsUpdate) => void;
  resetSettings: () => void;
}

const SettingsContext = createContext<CompressionSettingsValue | null>(null);

export function CompressionSettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setState] = useState<CompressionSettings>(loadStoredSettings);

  useEffect(() => {
    storeSettings(settings);
  }, [settings]);

  const setSettings = useCallback((next: SettingsUpdate) => {
    setState((current) => (typeof next === 'function' ? next(current) : next));
  }, []);

  const resetSettings = useCallback(() => {
    const fresh = defaultSettings();
    storeSettings(fresh);
    setState(fresh);
  }, []);

  const value = useMemo(() => ({ settings, setSettings, resetSettings }), [settings, setSettings, resetSettings]);
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useCompressionSettings(): CompressionSettingsValue {
  const ctx = useContext(SettingsContext);
  if (!ctx) throw new Error('useCompressionSettings must be used within a CompressionSettingsProvider');
  return ctx;
}
