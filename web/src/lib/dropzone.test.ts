// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { dropOptions, dropType, quickModeOptions, ringPercent } from './dropzone';

describe('the drop zone', () => {
  it.each([
    ['smart', { mode: 'smart', quality: 80, outputFormat: 'jpeg' }],
    ['max', { mode: 'lossy', quality: 60, outputFormat: 'original' }],
    ['lossless', { mode: 'lossless', quality: 100, outputFormat: 'original' }],
  ] as const)('quick mode %s', (m, want) => expect(quickModeOptions(m)).toEqual(want));

  it.each<[string, string | null, Record<string, unknown>]>([
    [
      'nothing stored',
      null,
      {
        mode: 'lossy',
        quality: 60,
        outputFormat: 'original',
        maintainAspectRatio: true,
        onlyIfSmaller: true,
        targetSizeMode: false,
      },
    ],
    [
      'a stored text that does not parse is ignored',
      '{nope',
      {
        mode: 'lossy',
        quality: 60,
        outputFormat: 'original',
        maintainAspectRatio: true,
        onlyIfSmaller: true,
        targetSizeMode: false,
      },
    ],
    [
      'stored settings lie over the fixed keys; the quick mode decides quality, format and target',
      JSON.stringify({
        quality: 75,
        outputFormat: 'webp',
        mode: 'smart',
        targetSizeMode: true,
        onlyIfSmaller: false,
        outputMode: 'folder',
      }),
      {
        mode: 'lossy',
        quality: 60,
        outputFormat: 'original',
        maintainAspectRatio: true,
        onlyIfSmaller: false,
        targetSizeMode: false,
        outputMode: 'folder',
      },
    ],
  ])('%s', (_l, stored, want) => expect(dropOptions('max', stored)).toEqual(want));

  it.each<[string | null | undefined, string]>([
    ['photo.jpeg', 'JPEG'],
    ['a.b.png', 'PNG'],
    ['README', 'README'],
    ['', 'UNKNOWN'],
    [undefined, 'UNKNOWN'],
  ])('the type of %s is %s', (name, type) => expect(dropType(name)).toBe(type));

  it.each<[unknown, number | null]>([
    [{ completed: 1, total: 40 }, 10],
    [{ completed: 3, total: 4 }, 75],
    [{ completed: 4, total: 4 }, 100],
    [{ completed: 0, total: 0 }, null],
    [{ status: 'processing' }, null],
    [{ completed: '1', total: 2 }, null],
    [null, null],
  ])('progress %j shows %s', (p, pct) => expect(ringPercent(p as never)).toBe(pct));
});
