import { describe, expect, it } from 'vitest';
import type { QueueFile } from './queue';
import {
  attemptedFormatsAfter,
  folderOfPath,
  isApplePlatform,
  isProcessed,
  ratingBatchId,
  recompressNoticeText,
  resultsGridColumns,
  resultsGridWindow,
  resultsListWindow,
  resultTotals,
  slotEnds,
} from './results';

const f = (name: string, fields: Partial<QueueFile> = {}): QueueFile => ({ name, path: `/in/${name}`, ...fields });

describe('results totals', () => {
  it.each<
    [
      string,
      QueueFile[],
      unknown,
      { original: number; compressed: number; saved: number; percent: string; seconds: number },
    ]
  >([
    ['nothing processed', [], null, { original: 0, compressed: 0, saved: 0, percent: '0', seconds: 0 }],
    [
      'a missing compressed size counts as the size',
      [f('a', { size: 1000, compressedSize: 250 }), f('b', { size: 500 })],
      { totalTimeTakenSeconds: 2.5 },
      { original: 1500, compressed: 750, saved: 750, percent: '50.00', seconds: 2.5 },
    ],
    [
      'a larger output saves nothing, never less',
      [f('a', { size: 100, compressedSize: 130 })],
      { totalTimeTakenSeconds: 'x' },
      { original: 100, compressed: 130, saved: 0, percent: '0.00', seconds: 0 },
    ],
    [
      'two decimals',
      [f('a', { size: 3, compressedSize: 2 })],
      null,
      { original: 3, compressed: 2, saved: 1, percent: '33.33', seconds: 0 },
    ],
  ])('%s', (_l, entries, summary, want) => expect(resultTotals(entries, summary)).toEqual(want));

  it('processed entries: a size, an output, done, or selected', () => {
    expect(
      [
        f('size', { compressedSize: 0 }),
        f('out', { compressedPath: '/o/x' }),
        f('done', { status: 'Done' }),
        f('completed', { status: 'completed' }),
        f('sel', { isSelected: true }),
        f('pending', { status: 'pending' }),
      ]
        .filter(isProcessed)
        .map((e) => e.name),
    ).toEqual(['size', 'out', 'done', 'completed', 'sel']);
  });
});

describe('the rating banner batch id', () => {
  it.each<[string, unknown, QueueFile[], number, string | null]>([
    ['the summary wins', { batchId: 'b-1' }, [f('a', { batchId: 'e-1' })], 10, 'b-1'],
    [
      'an empty summary id falls to the first entry with one',
      { batchId: '' },
      [f('a'), f('b', { batchId: 'e-2' })],
      10,
      'e-2',
    ],
    ['else made of the total and the count', null, [f('a'), f('b')], 4096, 'batch-4096-2'],
    ['no entries, no banner', null, [], 0, null],
  ])('%s', (_l, summary, entries, total, want) => expect(ratingBatchId(summary, entries, total)).toBe(want));
});

describe('large result lists', () => {
  it.each([
    [1600, 5],
    [1200, 5],
    [1199, 4],
    [900, 4],
    [560, 3],
    [559, 2],
    [100, 2],
  ])('grid width %i has %i columns', (w, c) => expect(resultsGridColumns(w)).toBe(c));

  it('the grid draws 6 rows around the window', () => {
    // 800 wide: 3 columns of (800 - 28) / 3 = 257.33, rows of 257.33 * 0.75 + 14 = 207 px.
    const w = resultsGridWindow(300, 800, 2070, 500);
    expect(w.rowHeight).toBeCloseTo(207, 5);
    expect(w.columns).toBe(3);
    expect(w.start).toBe((10 - 6) * 3);
    expect(w.end).toBe((Math.ceil(2570 / 207) + 6) * 3);
    expect(w.offset).toBeCloseTo(4 * 207, 5);
    expect(w.totalHeight).toBeCloseTo(100 * 207, 5);
    expect(resultsGridWindow(10, 800, 0, 500)).toMatchObject({ start: 0, end: 10 });
  });

  const heights = Array.from({ length: 200 }, (_, i) => (i % 10 === 0 ? 122 : 68));
  const ends = slotEnds(heights);
  /** The same rows found by walking every slot. */
  function walk(top: number, h: number) {
    const from = Math.max(0, top - 800);
    const to = top + h + 800;
    let start = -1;
    let last = -1;
    let at = 0;
    heights.forEach((ht, i) => {
      if (start < 0 && at + ht >= from) start = i;
      if (at <= to) last = i;
      at += ht;
    });
    return { start, end: last + 1 };
  }

  it('running slot ends sum the heights', () => {
    expect(slotEnds([68, 122, 68])).toEqual([68, 190, 258]);
    expect(ends[199]).toBe(20 * 122 + 180 * 68);
  });

  it.each([0, 1, 799, 800, 801, 5000, 9000, 14000, 14180])('the list window at scroll %i matches a walk', (top) => {
    const w = resultsListWindow(ends, top, 500);
    expect({ start: w.start, end: w.end }).toEqual(walk(top, 500));
    expect(w.offset).toBe(w.start === 0 ? 0 : ends[w.start - 1]);
    expect(w.totalHeight).toBe(ends[199]);
  });

  it('an empty list draws nothing', () =>
    expect(resultsListWindow([], 0, 500)).toEqual({ start: 0, end: 0, totalHeight: 0, offset: 0 }));
});

describe('after a re-compress', () => {
  it.each<[string, unknown, unknown, unknown, string[]]>([
    ['one-click WebP at 75', undefined, 'webp', 75, ['webp', 'webp_75']],
    ['an earlier list grows, without repeats', ['webp', 'webp_75'], 'WEBP', 75, ['webp', 'webp_75', 'WEBP_75']],
    ['no format counts as original', [], '', 80, ['original', '_80']],
    ['no quality adds no pair', ['png'], 'jpeg', undefined, ['png', 'jpeg']],
  ])('%s', (_l, earlier, fmt, q, want) => expect(attemptedFormatsAfter(earlier, fmt, q)).toEqual(want));

  it.each<[number, number, number | undefined, string]>([
    [1, 1, 0, '1 file already at optimal size. Preserved original to prevent file bloating.'],
    [3, 3, 0, '3 files already at optimal size. Kept originals.'],
    [0, 1, 1, 'Re-compression complete for 1 file!'],
    [1, 3, undefined, 'Re-compression complete for 2 files!'],
    [0, 2, 0, 'Re-compression complete for 2 files!'],
  ])('%i skipped of %i (%s successes)', (k, n, s, text) => expect(recompressNoticeText(k, n, s)).toBe(text));

  it.each([
    ['/a/b/c.jpg', '/a/b'],
    ['C:\\x\\y.png', 'C:\\x'],
    ['/top.jpg', '/top.jpg'],
    ['plain.jpg', 'plain.jpg'],
  ])('the folder of %s is %s', (p, dir) => expect(folderOfPath(p)).toBe(dir));

  it.each([
    ['MacIntel', '', true],
    ['', 'Mozilla/5.0 (iPad; CPU OS 17_0)', true],
    ['Linux x86_64', 'Macintosh', false],
    ['Win32', '', false],
  ])('platform %s / %s is Apple: %s', (p, ua, want) => expect(isApplePlatform(p, ua)).toBe(want));
});
