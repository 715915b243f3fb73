import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import {
  CompressionSettingsProvider,
  DEFAULT_COMPRESSION_SETTINGS,
  loadStoredSettings,
  useCompressionSettings,
} from './settings';
import { defaultSettings } from '../lib/settingsDefaults';
import {
  applyPresetFromPanel,
  BUILT_IN_PRESETS,
  deletePanelPreset,
  isCustomPresetNameTaken,
  loadCustomPresets,
  savePanelPreset,
} from '../lib/presets';

const KEY = 'lastCompressionSettings';
const wrapper = ({ children }: { children: ReactNode }) => (
  <CompressionSettingsProvider>{children}</CompressionSettingsProvider>
);

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('stored settings', () => {
  it.each([
    ['missing', null],
    ['invalid JSON', '{not json'],
    ['an array', '[1,2]'],
    ['a number', '42'],
  ])('%s gives the defaults', (_n, stored) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(loadStoredSettings()).toEqual(DEFAULT_COMPRESSION_SETTINGS);
  });

  it('a stored object is used as is, without merging defaults', () => {
    localStorage.setItem(KEY, JSON.stringify({ quality: 50, outputFormat: 'webp', extra: 'kept' }));
    const { result } = renderHook(() => useCompressionSettings(), { wrapper });
    expect(result.current.settings).toEqual({ quality: 50, outputFormat: 'webp', extra: 'kept' });
    expect(result.current.settings.metadata).toBeUndefined();
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({ quality: 50, outputFormat: 'webp', extra: 'kept' });
  });

  it('writes the defaults once at start and every change afterwards', () => {
    const { result } = renderHook(() => useCompressionSettings(), { wrapper });
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual(DEFAULT_COMPRESSION_SETTINGS);
    act(() => result.current.setSettings((s) => ({ ...s, quality: 42 })));
    expect(JSON.parse(localStorage.getItem(KEY)!).quality).toBe(42);
    act(() => result.current.setSettings({ ...result.current.settings, outputMode: 'inplace' }));
    expect(JSON.parse(localStorage.getItem(KEY)!)).toMatchObject({ quality: 42, outputMode: 'inplace' });
  });

  it('resetSettings writes the defaults at once', () => {
    localStorage.setItem(KEY, JSON.stringify({ quality: 10 }));
    const { result } = renderHook(() => useCompressionSettings(), { wrapper });
    localStorage.setItem(KEY, 'garbage');
    act(() => result.current.resetSettings());
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual(DEFAULT_COMPRESSION_SETTINGS);
    expect(result.current.settings).toEqual(DEFAULT_COMPRESSION_SETTINGS);
  });

  it('a failing write is ignored', () => {
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const { result } = renderHook(() => useCompressionSettings(), { wrapper });
    act(() => result.current.setSettings((s) => ({ ...s, quality: 1 })));
    expect(result.current.settings.quality).toBe(1);
    spy.mockRestore();
  });

  it('defaultSettings gives a fresh copy each time', () => {
    const s = defaultSettings();
    s.metadata.enabled = false;
    expect(DEFAULT_COMPRESSION_SETTINGS.metadata.enabled).toBe(true);
    expect(defaultSettings()).toEqual(DEFAULT_COMPRESSION_SETTINGS);
  });

  it('useCompressionSettings outside its provider fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useCompressionSettings())).toThrow(
      'useCompressionSettings must be used within a CompressionSettingsProvider',
    );
  });
});

describe('built-in presets', () => {
  it('are the six in order, each with resize and aspect ratio, none with onlyIfSmaller', () => {
    expect(BUILT_IN_PRESETS.map((p) => p.name)).toEqual([
      'Smart Auto',
      'Discord / Slack',
      'Email Friendly',
      'Web & Core Web Vitals',
      'Social Media 1080p',
      'Max Quality',
    ]);
    for (const p of BUILT_IN_PRESETS) {
      expect(p.maintainAspectRatio).toBe(true);
      expect(p.resize!.height).toBe('');
      expect('onlyIfSmaller' in p).toBe(false);
    }
    expect(BUILT_IN_PRESETS[2]!.resize!.width).toBe(1280);
    expect(BUILT_IN_PRESETS[3]).toMatchObject({
      outputFormat: 'webp',
      videoFormat: 'webm',
      videoCrf: 26,
      resize: { width: 1920 },
    });
    expect('targetSizeMB' in BUILT_IN_PRESETS[0]!).toBe(false);
  });
});

describe('applying a preset from the panel', () => {
  const base = () => ({ ...defaultSettings(), outputFolder: '/out', outputMode: 'inplace', onlyIfSmaller: false });

  it('Discord / Slack sets the target keys and leaves the rest', () => {
    const s = base();
    const next = applyPresetFromPanel(s, BUILT_IN_PRESETS[1]!);
    expect(next).toMatchObject({ mode: 'target', targetSizeMode: true, targetSizeMB: 24.5, outputFormat: 'original' });
    expect(next.onlyIfSmaller).toBe(false);
    expect(next.metadata).toEqual(s.metadata);
    expect(next.filenameOptions).toEqual(s.filenameOptions);
    expect(next.outputFolder).toBe('/out');
    expect(next.outputMode).toBe('inplace');
  });

  it.each([
    ['empty text is not copied', { name: 'p', mode: '', outputFormat: 'png' }, { mode: 'lossy', outputFormat: 'png' }],
    [
      'present keys copy even when falsy',
      { name: 'p', quality: 0, onlyIfSmaller: true, targetSizeMode: false, videoCrf: 0 },
      { quality: 0, onlyIfSmaller: true, targetSizeMode: false, videoCrf: 0 },
    ],
    ['absent keys are left', { name: 'p' }, { quality: 75, targetSizeMB: 24.5, videoResolution: '720p' }],
    [
      'panel-only keys copy when non-empty',
      { name: 'p', gifOptimization: 'webp', pdfProfile: 'print', videoAudio: 'mute' },
      { gifOptimization: 'webp', pdfProfile: 'print', videoAudio: 'mute' },
    ],
  ])('%s', (_n, preset, expected) => {
    expect(applyPresetFromPanel(base(), preset)).toMatchObject(expected);
  });

  it('copies objects instead of sharing them', () => {
    const preset = { name: 'p', resize: { width: 100, height: '' }, metadata: { enabled: false } };
    const next = applyPresetFromPanel(base(), preset);
    expect(next.resize).toEqual(preset.resize);
    expect(next.resize).not.toBe(preset.resize);
    expect(next.metadata).toEqual({ enabled: false });
  });
});

describe('custom presets', () => {
  it('saving under an existing name replaces it and moves it last; the list is stored', () => {
    let list = savePanelPreset([], 'One', { quality: 60 })!;
    list = savePanelPreset(list, 'Two', {})!;
    list = savePanelPreset(list, '  One ', { quality: 30, mode: 'lossless' })!;
    expect(list.map((p) => p.name)).toEqual(['Two', 'One']);
    expect(list[1]).toMatchObject({ badge: 'Custom', isCustom: true, quality: 30, mode: 'lossless' });
    expect(list[0]).toMatchObject({
      mode: 'smart',
      quality: 85,
      onlyIfSmaller: true,
      outputFormat: 'original',
      pdfProfile: 'ebook',
      gifOptimization: 'smart',
    });
    expect(loadCustomPresets()).toEqual(list);
    expect(savePanelPreset(list, '   ', {})).toBeNull();
  });

  it('deleting removes that exact name', () => {
    const list = savePanelPreset(savePanelPreset([], 'A', {})!, 'a', {})!;
    expect(deletePanelPreset(list, 'A').map((p) => p.name)).toEqual(['a']);
  });

  it('the settings page refuses a name ignoring case', () => {
    const list = savePanelPreset([], 'Web Small', {})!;
    expect(isCustomPresetNameTaken(list, 'web small')).toBe(true);
    expect(isCustomPresetNameTaken(list, 'Web Large')).toBe(false);
  });

  it('corrupt storage gives an empty list', () => {
    localStorage.setItem('customCompressionPresets', '{oops');
    expect(loadCustomPresets()).toEqual([]);
  });
});
