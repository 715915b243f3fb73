// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  compressedFolderOf,
  folderTitle,
  layPreset,
  matchingPresetName,
  WATCHER_PRESET_RULE,
  copySettings,
  watcherBadge,
} from './watchers';
import { displayName, sessionNumbers, summarize, visibleSessions, type BatchSession } from './profile';
import { maskProxy } from './proxy';
import { BUILT_IN_PRESETS } from '../stores/presets';
import { defaultSettings } from '../stores/settingsDefaults';

describe('watched folders', () => {
  it.each([
    ['C:\\Photos\\Inbox', 'subfolder', '', 'Inbox', 'C:\\Photos\\Inbox\\compressed'],
    ['C:\\Photos\\Inbox\\', 'subfolder', '', 'C:\\Photos\\Inbox\\', 'C:\\Photos\\Inbox\\compressed'],
    ['/home/u/in/', 'subfolder', '', '/home/u/in/', '/home/u/in/compressed'],
    ['/home/u/in', 'custom', '/out', 'in', '/out'],
    ['/home/u/in', 'custom', '', 'in', '/home/u/in'],
    ['/home/u/in', 'same', '/out', 'in', '/home/u/in'],
  ])('%s (%s %s): title %s, outputs in %s', (folderPath, outputMode, customOutputPath, title, out) => {
    expect(folderTitle(folderPath)).toBe(title);
    expect(compressedFolderOf({ folderPath, outputMode, customOutputPath })).toBe(out);
  });

  it('matches the first preset whose compared keys agree, ignoring resize', () => {
    const s = defaultSettings();
    expect(matchingPresetName(BUILT_IN_PRESETS, s)).toBe('Smart Auto');
    expect(matchingPresetName(BUILT_IN_PRESETS, { ...s, resize: { width: 9, height: 9 } })).toBe('Smart Auto');
    expect(
      matchingPresetName(BUILT_IN_PRESETS, {
        ...s,
        quality: 95,
        mode: 'lossless',
        outputFormat: 'original',
        videoResolution: '1080p',
        videoCrf: 18,
      }),
    ).toBe('Max Quality');
    expect(matchingPresetName(BUILT_IN_PRESETS, { ...s, quality: 12 })).toBe('Current Settings');
  });

  it.each([
    [{ enabled: true }, 'Watching', ''],
    [{ enabled: false, watchStatus: { state: 'folderMissing', message: 'gone' } }, 'Paused', ''],
    [
      { enabled: true, watchStatus: { state: 'folderMissing', message: 'The watched folder was deleted' } },
      'Folder missing',
      'The watched folder was deleted',
    ],
    [{ enabled: true, watchStatus: { state: 'partlyWatched', message: 'limit' } }, 'Partly watched', 'limit'],
    [
      { enabled: true, watchStatus: { state: 'outputsNotRecorded', message: 'cannot be written' } },
      'Outputs not recorded',
      'cannot be written',
    ],
    [{ enabled: true, watchStatus: { state: 'watching', message: '' } }, 'Watching', ''],
    [{ enabled: true, watchStatus: 5 }, 'Watching', ''],
  ])('badge of %j: %s', (w, text, problem) => {
    expect(watcherBadge(w)).toEqual({ text, problem });
  });

  it('lays a preset over a copy of the settings by the watcher rule', () => {
    const s = { ...defaultSettings(), gifOptimization: 'smart' };
    const next = layPreset(
      copySettings(s),
      { name: 'P', gifOptimization: 'lossy', mode: '', targetSizeUnit: 'KB', metadata: { enabled: false } },
      WATCHER_PRESET_RULE,
    );
    expect(next.gifOptimization).toBe('lossy');
    expect(next.mode).toBe('lossy');
    expect(next.targetSizeUnit).toBe('KB');
    expect(next.metadata).toEqual({ enabled: false });
    expect(s.metadata.enabled).toBe(true);
  });
});

describe('profile', () => {
  const session = (id: string, timestamp: number, names: string[]): BatchSession => ({
    batchId: id,
    timestamp,
    totalOriginalSize: 100,
    totalCompressedSize: 60,
    files: names.map((n) => ({ originalFileName: n, durationMs: 500, settings: { outputFormat: 'webp' } })),
  });

  it('numbers by time, keeps equal times in answer order and searches without trimming', () => {
    const list = [session('b', 20, ['x.jpg']), session('a', 10, ['Y.png']), session('c', 20, ['z.gif'])];
    const numbers = sessionNumbers(list);
    expect([...numbers.entries()]).toEqual([
      ['a', 1],
      ['b', 2],
      ['c', 3],
    ]);
    expect(visibleSessions(list, numbers, 'all', '').map((s) => s.batchId)).toEqual(['c', 'a', 'b']);
    expect(visibleSessions(list, numbers, 'all', 'y.P').map((s) => s.batchId)).toEqual(['a']);
    expect(visibleSessions(list, numbers, 'all', '#2').map((s) => s.batchId)).toEqual(['b']);
    expect(visibleSessions(list, numbers, 'all', '   ').length).toBe(3);
  });

  it('sums the lifetime totals', () => {
    const s = summarize([session('a', 1, ['a', 'b']), session('b', 2, ['c'])])!;
    expect(s).toMatchObject({
      totalFiles: 3,
      totalOriginalSize: 200,
      spaceSaved: 80,
      percentReduction: '40.0',
      totalProcessingTime: 1.5,
    });
    expect(s.fileTypes).toEqual([['WEBP', 3]]);
    expect(summarize([])).toBeNull();
  });

  it('counts one format once, whichever spelling a result used', () => {
    const spelled = (id: string, formats: string[]): BatchSession => ({
      batchId: id,
      timestamp: 1,
      files: formats.map((f, i) => ({ originalFileName: `p${i}.jpg`, actualOutputFormat: f })),
    });
    const s = summarize([spelled('a', ['jpeg', 'jpeg', 'jpg']), spelled('b', ['JPG', 'png', 'tif', 'tiff'])])!;
    expect(Object.fromEntries(s.fileTypes)).toEqual({ JPEG: 4, PNG: 1, TIFF: 2 });
  });

  it.each([
    [{ name: 'Quorvane', email: 'jo@x.io' }, 'Jo'],
    [{ name: 'Ann Lee', email: 'a@x.io' }, 'Ann Lee'],
    [{ email: '' }, 'Guest User'],
    [null, 'Guest User'],
  ])('display name of %j is %s', (user, name) => {
    expect(displayName(user)).toBe(name);
  });
});

describe('proxy text in toasts', () => {
  it.each([
    ['http://alice:s3cret@proxy:8080', 'http://***@proxy:8080'],
    ['  socks5://tok@h:1', '  socks5://***@h:1'],
    ['bob:pw@h:3128', '***@h:3128'],
    ['http://proxy.corp:8080', 'http://proxy.corp:8080'],
    ['http://proxy/a@b', 'http://proxy/a@b'],
  ])('%s shows as %s', (text, shown) => {
    expect(maskProxy(text)).toBe(shown);
  });
});
