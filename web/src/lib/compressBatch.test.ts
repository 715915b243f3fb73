import { afterEach, describe, expect, it } from 'vitest';
import { compressBatch, fieldsOfResult, type BatchFileResult } from './batch';
import type { FileEntry } from './bridge/commandTable.gen';
import { installFakeShell, removeFakeShell, settle } from '../test/fakeShell';

afterEach(removeFakeShell);

const entry = (path: string, name = path.slice(path.lastIndexOf('/') + 1)): FileEntry => ({
  name,
  type: 'JPG',
  path,
  size: 1000,
});
const answer = (results: unknown[], more: Record<string, unknown> = {}) => ({
  success: true,
  batchId: 'b1',
  message: null,
  totalOriginalSize: 3000,
  totalCompressedSize: 1500,
  totalSavingsPercentage: 50,
  totalTimeTakenSeconds: 1,
  totalFilesCount: results.length,
  successfulCompressionsCount: results.length,
  failedCompressionsCount: 0,
  results,
  ...more,
});

describe('a batch run', () => {
  it('hands the entries over and maps each progress payload onto its entry, only while the batch runs', async () => {
    let finish: (v: unknown) => void = () => {};
    const fake = installFakeShell({ handlers: { compress_images: () => new Promise((r) => (finish = r)) } });
    const seen: [unknown, number][] = [];
    const entries = [entry('/x/IMG_1.jpg'), entry('/y/IMG_1.jpg'), entry('', 'pasted.png')];
    const run = compressBatch({
      entries,
      outputFolder: '/out',
      options: { quality: 70 },
      onProgress: (p, index) => seen.push([p, index]),
    });
    await settle();
    expect(fake.callsOf('compress_images').map((c) => c.args)).toEqual([
      { filesArray: entries, outputFolder: '/out', compressionOptions: { quality: 70 } },
    ]);
    expect(fake.listenerCount('compression-progress')).toBe(1);
    // The payloads of one batch as the native side sends them: each file's start, its end, a
    // failed file's end, the batch's end; then one of another batch's files.
    const start = { originalFileName: 'IMG_1.jpg', sourcePath: '/y/IMG_1.jpg', status: 'processing' };
    const done = { ...start, status: 'Done', completed: 1, total: 3, percent: 100, compressedFileSize: 10 };
    const pasted = { originalFileName: 'pasted.png', sourcePath: '', status: 'error', errorMessage: 'Unreadable' };
    const nameOnly = { originalFileName: 'IMG_1.jpg', percent: 40, status: 'processing' };
    const batchEnd = { completed: 3, total: 3, status: 'complete', percent: 100 };
    const other = { originalFileName: 'c.jpg', sourcePath: '/z/c.jpg', status: 'processing' };
    for (const p of [start, done, pasted, nameOnly, null, batchEnd, other]) fake.emit('compression-progress', p);
    finish(answer([]));
    await run;
    await settle();
    expect(fake.listenerCount('compression-progress')).toBe(0);
    fake.emit('compression-progress', { completed: 1, total: 1, status: 'complete' });
    expect(seen).toEqual([
      [start, 1],
      [done, 1],
      [pasted, 2],
      // No source path: the first entry of its name.
      [nameOnly, 0],
      [batchEnd, -1],
      [other, -1],
    ]);
  });

  it('matches each result to its entry, a failed file with its error: by source path, else the first entry of its name', async () => {
    const entries = [entry('/x/IMG_1.jpg'), entry('/y/IMG_1.jpg'), entry('/in/b.png'), entry('', 'pasted.png')];
    const results = [
      { originalFileName: 'IMG_1.jpg', sourcePath: '/y/IMG_1.jpg', compressedFilePath: '/out/y/IMG_1.jpg' },
      // A failed image's record, as the batch answers it.
      {
        compressedFileSize: 0,
        error: 'broken',
        originalFileName: 'IMG_1.jpg',
        originalFileSize: 0,
        sourcePath: '/x/IMG_1.jpg',
        success: false,
      },
      // No source path: the first entry of its name.
      { originalFileName: 'b.png', skipped: true, compressedFilePath: '/in/b.png' },
      { originalFileName: 'pasted.png', sourcePath: '', compressedFileSize: 10 },
      // About no entry sent: counted when skipped, matched to none.
      { originalFileName: 'other.jpg', sourcePath: '/z/other.jpg', skipped: true },
      'not a record',
      null,
    ];
    installFakeShell({ answers: { compress_images: answer(results) } });
    const end = await compressBatch({ entries, outputFolder: '/out', options: {} });
    expect(end.ok).toBe(true);
    if (!end.ok) return;
    expect(end.skipped).toBe(2);
    expect(end.results).toHaveLength(5);
    expect(end.settled.map((s) => [s.index, s.update.key])).toEqual([
      [1, '/y/IMG_1.jpg'],
      [0, '/x/IMG_1.jpg'],
      [2, '/in/b.png'],
      [3, 'pasted.png'],
    ]);
    for (const s of end.settled) expect(s.update.fields).toEqual(fieldsOfResult(s.result));
    expect(end.settled[1]!.update.fields).toMatchObject({ error: 'broken', compressedPath: null, compressedSize: 0 });
  });

  // A cancelled batch answers its message and a record for each file it left.
  const cancelled = {
    ...answer([
      { originalFileName: 'a.jpg', sourcePath: '/in/a.jpg', compressedFilePath: '/out/a.jpg', compressedFileSize: 5 },
      {
        actualOutputFormat: 'jpg',
        compressedFileName: null,
        compressedFileSize: 1000,
        error: 'Compression cancelled by user',
        originalFileName: 'b.jpg',
        originalFileSize: 1000,
        skipped: false,
        sourcePath: '/in/b.jpg',
        status: 'cancelled',
      },
    ]),
    success: false,
    message: 'Compression cancelled by user',
  };
  it.each<[string, unknown, string]>([
    ['a cancelled batch', cancelled, 'Compression cancelled by user'],
    ['a failure without a message', { success: false }, ''],
    ['no answer', null, ''],
  ])('%s ends not done, with its message', async (_what, given, message) => {
    const fake = installFakeShell({ answers: { compress_images: given } });
    const entries = [entry('/in/a.jpg'), entry('/in/b.jpg')];
    expect(await compressBatch({ entries, outputFolder: '', options: {}, onProgress: () => {} })).toEqual({
      ok: false,
      message,
    });
    await settle();
    expect(fake.listenerCount('compression-progress')).toBe(0);
  });

  it('a rejected call rejects, and stops following the progress', async () => {
    const fake = installFakeShell({ answers: { compress_images: { __reject: 'engine gone' } } });
    const run = compressBatch({ entries: [entry('/in/a.jpg')], outputFolder: '', options: {}, onProgress: () => {} });
    await expect(run).rejects.toBeTruthy();
    await settle();
    expect(fake.listenerCount('compression-progress')).toBe(0);
  });
});

describe('the fields a result sets', () => {
  // Each form the native side answers, as the batch passes it on.
  it.each<[string, BatchFileResult, Record<string, unknown>]>([
    [
      'an image written',
      {
        success: true,
        originalFileName: 'a.jpg',
        sourcePath: '/in/a.jpg',
        compressedFilePath: '/out/a.webp',
        compressedFileSize: 400,
        originalFileSize: 1000,
        savedPercentage: 60,
        durationMs: 12,
        dimensionsBefore: { width: 4, height: 3, format: 'jpeg' },
        dimensionsAfter: { width: 4, height: 3, format: 'webp' },
        skipped: false,
        originalFormat: 'jpeg',
        actualOutputFormat: 'webp',
      },
      { compressedPath: '/out/a.webp', compressedSize: 400, durationMs: 12, actualOutputFormat: 'webp' },
    ],
    [
      'an image over its target size',
      {
        success: true,
        originalFileName: 'a.jpg',
        compressedFilePath: '/out/a.jpg',
        compressedFileSize: 900,
        reason: 'Target size of 500 B could not be reached',
        targetSizeMissed: true,
      },
      {
        compressedPath: '/out/a.jpg',
        compressedSize: 900,
        reason: 'Target size of 500 B could not be reached',
        targetSizeMissed: true,
      },
    ],
    [
      'a video that left a track out',
      {
        success: true,
        originalFileName: 'v.mkv',
        compressedFilePath: '/out/v.flv',
        compressedFileSize: 4000,
        durationMs: 900,
        actualOutputFormat: 'flv',
        skipped: false,
        note: 'FLV holds one sound track',
      },
      {
        compressedPath: '/out/v.flv',
        compressedSize: 4000,
        durationMs: 900,
        actualOutputFormat: 'flv',
        note: 'FLV holds one sound track',
      },
    ],
    [
      'a failed file',
      { success: false, originalFileName: 'bad.jpg', compressedFileSize: 0, originalFileSize: 0, error: 'Unreadable' },
      { compressedSize: 0, error: 'Unreadable' },
    ],
  ])('%s', (_what, result, set) => {
    const none = {
      compressedPath: null,
      compressedSize: null,
      durationMs: null,
      skipped: false,
      reason: null,
      targetSizeMissed: false,
      actualOutputFormat: null,
      note: null,
      error: null,
    };
    expect(fieldsOfResult(result)).toEqual({ ...none, ...set });
  });
});
