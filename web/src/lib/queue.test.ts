import { describe, expect, it } from 'vitest';
import {
  emptyFilter,
  entryFromScanned,
  folderText,
  folderTooltip,
  gridColumns,
  gridRowHeight,
  gridWindow,
  heicNeedsJpeg,
  isFilterActive,
  listWindow,
  passesFilter,
  plural,
  queueTypes,
  typeOfName,
  type QueueFilter,
  type QueueFile,
} from './queue';

const f = (name: string, size: number, extra: Partial<QueueFile> = {}): QueueFile => ({
  name,
  size,
  path: `/in/${name}`,
  type: typeOfName(name),
  ...extra,
});
const filter = (changes: Partial<QueueFilter>): QueueFilter => ({ ...emptyFilter(), ...changes });

describe('type derivation', () => {
  it.each([
    ['photo.jpeg', 'JPEG'],
    ['archive.tar.GZ', 'GZ'],
    ['README', 'README'],
    ['.hidden', 'HIDDEN'],
    ['trailing.', ''],
    ['', 'UNKNOWN'],
  ])('%j is %j', (name, type) => expect(typeOfName(name)).toBe(type));

  it('picked records keep the whole record; folder scans their folder fields', () => {
    const rec = {
      name: 'a.png',
      path: '/x/a.png',
      size: 5,
      relativePath: 'sub/a.png',
      sourceFolder: 'x',
      fullSourcePath: '/x',
      extra: 1,
    };
    expect(entryFromScanned(rec, false, 9)).toMatchObject({
      file: rec,
      size: 9,
      type: 'PNG',
      status: 'pending',
      compressedSize: null,
      isSelected: true,
      relativePath: null,
      sourceFolder: null,
      fullSourcePath: null,
    });
    expect(entryFromScanned(rec, true)).toMatchObject({
      file: { path: '/x/a.png', name: 'a.png' },
      size: 5,
      relativePath: 'sub/a.png',
      sourceFolder: 'x',
      fullSourcePath: '/x',
    });
    expect(entryFromScanned({ name: 'b.gif', path: '/b.gif' }, true).size).toBe(0);
  });
});

describe('the filter predicate', () => {
  const files = [
    f('holiday.jpg', 600_000),
    f('Holiday-2.PNG', 100_000),
    f('work.pdf', 512_000),
    f('clip.mp4', 2_000_000),
  ];
  const passing = (flt: QueueFilter) => files.filter((x) => passesFilter(x, flt)).map((x) => x.name);
  it.each<[string, Partial<QueueFilter>, string[]]>([
    ['nothing set keeps all', {}, ['holiday.jpg', 'Holiday-2.PNG', 'work.pdf', 'clip.mp4']],
    ['types', { ext: ['JPG', 'PDF'] }, ['holiday.jpg', 'work.pdf']],
    ['name contains, any case', { filename: 'HOLIDAY' }, ['holiday.jpg', 'Holiday-2.PNG']],
    ['name starts with', { filename: 'w', filenameMode: 'starts' }, ['work.pdf']],
    ['name ends with', { filename: '.png', filenameMode: 'ends' }, ['Holiday-2.PNG']],
    [
      'a minimum of 500 KB hides files under 512,000 bytes',
      { minSize: '500' },
      ['holiday.jpg', 'work.pdf', 'clip.mp4'],
    ],
    ['a maximum of 500 KB keeps exactly 512,000 bytes', { maxSize: '500' }, ['Holiday-2.PNG', 'work.pdf']],
    ['every criterion must hold under include', { ext: ['JPG', 'PNG'], minSize: '200' }, ['holiday.jpg']],
    [
      'exclude keeps those that miss one',
      { mode: 'exclude', ext: ['JPG', 'PNG'], minSize: '200' },
      ['Holiday-2.PNG', 'work.pdf', 'clip.mp4'],
    ],
    ['exclude with no criteria keeps nothing', { mode: 'exclude' }, []],
  ])('%s', (_label, changes, names) => expect(passing(filter(changes))).toEqual(names));

  it('counts as active with a type, a name, a bound or exclude', () => {
    expect(isFilterActive(emptyFilter())).toBe(false);
    for (const c of [
      { ext: ['JPG'] },
      { filename: 'x' },
      { minSize: '0' },
      { maxSize: '3' },
      { mode: 'exclude' as const },
    ])
      expect(isFilterActive(filter(c))).toBe(true);
  });

  it('the format chips are the queue types in order of first appearance', () => {
    expect(queueTypes([f('a.jpg', 1), f('b.png', 1), f('c.jpg', 1)])).toEqual(['JPG', 'PNG']);
  });
});

describe('grid columns and the virtual window', () => {
  it.each([
    [1000, 4],
    [720, 4],
    [719, 3],
    [460, 3],
    [459, 2],
    [240, 2],
    [239, 1],
  ])('width %i gives %i columns', (w, c) => expect(gridColumns(w)).toBe(c));

  it('the row height is three quarters of a tile, at least 90 px wide, plus the gap', () => {
    expect(gridRowHeight(600, 3)).toBeCloseTo(((600 - 28) / 3) * 0.75 + 14);
    expect(gridRowHeight(200, 4)).toBe(90 * 0.75 + 14);
  });

  it('the grid draws the visible rows with 8 above and below', () => {
    // 600 px wide: 3 columns, rows of 157 px; 1000 entries make 334 rows.
    const R = gridRowHeight(600, 3);
    expect(gridWindow(1000, 600, 0, 450)).toEqual({ start: 0, end: 33, totalHeight: 334 * R, offset: 0, rowHeight: R });
    const mid = gridWindow(1000, 600, 100 * R, 450);
    expect(mid.start).toBe((100 - 8) * 3);
    expect(mid.end).toBe((Math.ceil((100 * R + 450) / R) + 8) * 3);
    expect(mid.offset).toBeCloseTo(92 * R);
    const end = gridWindow(1000, 600, 334 * R, 450);
    expect(end.end).toBe(1000);
  });

  it('the list draws rows of 72 px with 16 above and below', () => {
    expect(listWindow(500, 0, 450)).toEqual({ start: 0, end: 23, totalHeight: 36000, offset: 0 });
    expect(listWindow(500, 7200, 450)).toEqual({ start: 84, end: 123, totalHeight: 36000, offset: 84 * 72 });
    expect(listWindow(500, 36000, 450).end).toBe(500);
  });
});

describe('rows and rules', () => {
  it.each<[Partial<QueueFile>, string | null, string | null]>([
    [{ sourceFolder: 'trip', relativePath: 'day1/a.jpg' }, 'trip/day1', 'trip/day1/a.jpg'],
    [{ sourceFolder: 'trip', relativePath: 'a.jpg' }, 'trip', 'trip/a.jpg'],
    [{ sourceFolder: 'trip', relativePath: null }, 'trip', 'trip'],
    [{ sourceFolder: null, relativePath: 'x/a.jpg' }, 'x/a.jpg', 'x/a.jpg'],
    [{}, null, null],
  ])('folder text of %j', (fields, text, tip) => {
    const e = f('a.jpg', 1, fields);
    expect(folderText(e)).toBe(text);
    expect(folderTooltip(e)).toBe(tip);
  });

  it('HEIC off a Mac turns "original" into jpeg, nothing else', () => {
    const heic = [f('a.HEIC', 1)];
    expect(heicNeedsJpeg(heic, 'Original', 'Linux x86_64')).toBe(true);
    expect(heicNeedsJpeg(heic, 'webp', 'Linux x86_64')).toBe(false);
    expect(heicNeedsJpeg(heic, 'original', 'MacIntel')).toBe(false);
    expect(heicNeedsJpeg([f('a.jpg', 1)], 'original', 'Win32')).toBe(false);
  });

  it('plural texts follow the count', () => {
    expect([plural(0, 'file'), plural(1, 'file'), plural(2, 'file')]).toEqual(['0 files', '1 file', '2 files']);
  });
});
