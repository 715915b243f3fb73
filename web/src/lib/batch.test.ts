// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  cloudDialogText,
  cloudSkippedText,
  completionText,
  fieldsOfPayload,
  fileEntry,
  fileEntryOf,
  isCloudSyncPath,
  isVideoEntry,
  optionsFor,
  overlayStats,
  reduceProgress,
  targetKey,
  type BatchProgress,
  type ProgressPayload,
} from './batch';
import type { QueueFile } from './queue';

describe('completion notification texts', () => {
  it.each<[string, number, number, number | undefined, unknown, string]>([
    [
      'one file, all skipped',
      1,
      1,
      1,
      0,
      '1 file already at optimal size. Preserved original to prevent file bloating.',
    ],
    ['all skipped', 3, 3, 3, 0, '3 files already at optimal size. Preserved originals to prevent bloating.'],
    ['some skipped', 1, 3, 3, 12.5, 'Compressed 3 file(s) (12.5% saved). 1 file(s) preserved at optimal size.'],
    ['some skipped, counts absent', 2, 3, undefined, 0, 'Compressed 1 file(s). 2 file(s) preserved at optimal size.'],
    ['none skipped', 0, 2, 2, 40, 'Successfully compressed 2 files (40% saved)!'],
    [
      'one of two succeeded: the plural follows the files sent',
      0,
      2,
      1,
      40,
      'Successfully compressed 1 files (40% saved)!',
    ],
    ['no successes counts those sent', 0, 2, 0, 0, 'Successfully compressed 2 files!'],
    ['one file', 0, 1, 1, 33.3, 'Successfully compressed 1 file (33.3% saved)!'],
  ])('%s', (_label, skipped, total, successes, saved, text) =>
    expect(completionText(skipped, total, successes, saved)).toBe(text),
  );

  it.each<[string, number, number, unknown, string]>([
    [
      'every file over the target',
      0,
      2,
      2,
      'Successfully compressed 2 files (40% saved)! 2 file(s) over the target size.',
    ],
    [
      'one of three over the target',
      1,
      3,
      1,
      'Compressed 2 file(s) (40% saved). 1 file(s) preserved at optimal size. 1 file(s) over the target size.',
    ],
    ['none over the target', 0, 2, 0, 'Successfully compressed 2 files (40% saved)!'],
    ['no count in the answer', 0, 2, undefined, 'Successfully compressed 2 files (40% saved)!'],
  ])('%s', (_label, skipped, total, over, text) =>
    expect(completionText(skipped, total, total - skipped, 40, over)).toBe(text),
  );

  it('cloud texts', () => {
    expect(cloudDialogText(1)).toMatch(/^1 video file is stored in the cloud .* and has not been downloaded/);
    expect(cloudDialogText(2)).toMatch(/^2 video files are stored in the cloud .* and have not been downloaded/);
    expect(cloudSkippedText(1)).toMatch(/^1 file\(s\) could not be downloaded/);
    expect(cloudSkippedText(4)).toMatch(/^4 file\(s\) could not be downloaded/);
  });
});

// The page sends only these paths to the cloud check, so it must take every path the core's folder
// test takes (the core lowers each character to one: "İ" is "i" to it).
describe('paths that may lie in a cloud-storage folder', () => {
  it.each([
    ['/home/me/Dropbox/a.jpg', true],
    ['/home/me/DROPBOX (Work)/a.jpg', true],
    ['C:\\Users\\me\\OneDrive - Firm\\a.jpg', true],
    ['/Users/me/Library/Mobile Documents/com~apple~CloudDocs/a.jpg', true],
    ['/Users/me/Pictures/iCloudPhotos/a.heic', true],
    ['/home/me/Google Drive/a.png', true],
    ['/home/me/GoogleDrive/a.png', true],
    ['/home/me/Box Sync/a.png', true],
    ['/home/me/MEGA Sync/a.png', true],
    ['/home/me/İCLOUD/a.jpg', true],
    ['/home/me/Pictures/a.jpg', false],
    ['/home/me/drop box/a.jpg', false],
    ['/home/me/box/sync/a.jpg', false],
    ['/home/me/Google/Drive/a.jpg', false],
    ['', false],
  ])('%s: %s', (path, want) => expect(isCloudSyncPath(path)).toBe(want));
});

describe('the progress reducer', () => {
  const start: BatchProgress = { progress: 0, processed: 0, total: 5 };
  const run = (...ps: ProgressPayload[]) => ps.reduce(reduceProgress, start);
  it('never goes backwards: 3 of 5 then 2 of 5 leaves 60 %', () => {
    expect(run({ status: 'Done', completed: 3, total: 5 }, { status: 'Done', completed: 2, total: 5 })).toEqual({
      progress: 60,
      processed: 3,
      total: 5,
    });
  });
  it.each<[string, ProgressPayload[], BatchProgress]>([
    ['a start moves nothing', [{ status: 'processing', originalFileName: 'a' }], start],
    ['clamped to 100', [{ completed: 9, total: 5 }], { progress: 100, processed: 9, total: 5 }],
    ['"complete" without counts gives 100', [{ status: 'complete' }], { progress: 100, processed: 0, total: 5 }],
    [
      '"complete" with fewer successes than the last count keeps the progress',
      [
        { status: 'error', completed: 5, total: 5 },
        { status: 'complete', completed: 4, total: 5 },
      ],
      { progress: 100, processed: 5, total: 5 },
    ],
    ['a total of 0 is ignored', [{ status: 'cancelled', completed: 0, total: 0 }], start],
    ['text numbers are ignored', [{ completed: '3' as unknown as number, total: 5 }], start],
  ])('%s', (_l, ps, out) => expect(run(...ps)).toEqual(out));

  it('per-file fields, and the entry named by its source path first', () => {
    const done: ProgressPayload = {
      status: 'Done',
      originalFileName: 'a.jpg',
      sourcePath: '/y/a.jpg',
      compressedFileSize: 10,
      compressedFilePath: '/out/a.jpg',
      durationMs: 5,
      percent: 100,
      skipped: false,
      reason: '',
      actualOutputFormat: 'jpeg',
    };
    expect(targetKey(done)).toBe('/y/a.jpg');
    expect(targetKey({ originalFileName: 'a.jpg' })).toBe('a.jpg');
    expect(targetKey({ originalFileName: '' })).toBeNull();
    expect(fieldsOfPayload(done)).toEqual({
      status: 'Done',
      compressedSize: 10,
      compressedPath: '/out/a.jpg',
      durationMs: 5,
      progressPercent: 100,
      skipped: false,
      reason: '',
      actualOutputFormat: 'jpeg',
    });
    expect(fieldsOfPayload({ status: 'error', errorMessage: 'bad' })).toEqual({ status: 'error', error: 'bad' });
  });
});

describe('the batch arguments', () => {
  const entry: QueueFile = {
    name: 'a.jpg',
    path: '/x/a.jpg',
    size: 10,
    type: 'JPG',
    relativePath: 'a.jpg',
    sourceFolder: 'x',
    fullSourcePath: '/x',
    overrides: { quality: 1 },
  };
  it('files carry their folder fields and their own overrides, stored ones first', () => {
    expect(fileEntryOf(entry, {})).toEqual({
      name: 'a.jpg',
      type: 'JPG',
      path: '/x/a.jpg',
      size: 10,
      relativePath: 'a.jpg',
      sourceFolder: 'x',
      fullSourcePath: '/x',
      overrides: { quality: 1 },
    });
    expect(fileEntryOf(entry, { '/x/a.jpg': { quality: 50 } }).overrides).toEqual({ quality: 50 });
    expect(fileEntryOf({ name: 'b.png', path: '/b.png' }, { 'b.png': { quality: 9 } })).toMatchObject({
      overrides: null,
      relativePath: null,
      size: 0,
    });
  });
  it('every batch builds its entries one way: a missing path is empty, a size that is no number 0', () => {
    expect(fileEntry({ name: 'c.png', path: '/c.png', size: 7 }, 'PNG')).toEqual({
      name: 'c.png',
      type: 'PNG',
      path: '/c.png',
      size: 7,
    });
    expect(fileEntry({ name: 'd.gif', path: undefined, size: '7' }, 'gif')).toEqual({
      name: 'd.gif',
      type: 'gif',
      path: '',
      size: 0,
    });
    expect(fileEntry({ name: 'e.jpg', path: '/e.jpg', size: 1 }, 'jpg', { overrides: { quality: 5 } })).toEqual({
      name: 'e.jpg',
      type: 'jpg',
      path: '/e.jpg',
      size: 1,
      overrides: { quality: 5 },
    });
  });
  it('in place sends no folder', () => {
    expect(optionsFor({ outputMode: 'inplace', outputFolder: '/keep', quality: 3 }, '/chosen')).toEqual({
      outputMode: 'inplace',
      outputFolder: '',
      quality: 3,
    });
    expect(optionsFor({ outputMode: 'folder', outputFolder: '' }, '/chosen').outputFolder).toBe('/chosen');
  });
  it.each([
    ['a.mts', true],
    ['a.MOV', true],
    ['clip', false],
    ['a.png', false],
  ])('%s is a video to the compress action: %s', (name, video) => expect(isVideoEntry({ name })).toBe(video));
});

describe('the overlay figures', () => {
  const files: QueueFile[] = [
    { name: 'a', size: 100, compressedSize: 40, status: 'Done', isSelected: true },
    { name: 'b', size: 100, compressedSize: 120, status: 'completed', isSelected: true },
    { name: 'c', size: 100, status: 'compressing', isSelected: true },
    { name: 'd', size: 100, status: 'Failed', isSelected: true },
    { name: 'e', size: 100, status: 'pending', isSelected: true },
    { name: 'f', size: 100, status: 'pending', isSelected: false },
  ];
  it('counts, savings and the queued rest', () => {
    expect(overlayStats(files, { globalTotalCount: 5, globalProgress: 59.6 })).toMatchObject({
      done: 2,
      failed: 1,
      total: 5,
      queued: 1,
      savedBytes: 40,
      savedPercent: 20,
      percent: 60,
    });
    expect(overlayStats(files, { globalTotalCount: 0, globalProgress: 120 })).toMatchObject({ total: 5, percent: 100 });
    expect(overlayStats(files, { globalTotalCount: 0, globalProgress: 0 }).active?.name).toBe('c');
    expect(overlayStats([], { globalTotalCount: 0, globalProgress: 0 })).toMatchObject({
      total: 0,
      queued: 0,
      savedPercent: 0,
    });
  });
});
