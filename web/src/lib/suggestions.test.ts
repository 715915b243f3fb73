// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  effectiveFormat,
  getBatchOptimizationSummary,
  getLargeImageRecommendation,
  getOptimizationSuggestion,
  isZeroSavings,
} from './suggestions';
import type { QueueFile } from './queue';

const zero = (type: string, attemptedFormats?: string[], extra: Partial<QueueFile> = {}): QueueFile => ({
  name: `f.${type}`,
  type: type.toUpperCase(),
  size: 1000,
  compressedSize: 1000,
  skipped: true,
  ...(attemptedFormats ? { attemptedFormats } : {}),
  ...extra,
});

describe('isZeroSavings', () => {
  it.each<[string, QueueFile | null, boolean]>([
    ['missing', null, false],
    ['skipped', { name: 'a', skipped: true }, true],
    ['skipped with an error', { name: 'a', skipped: true, error: 'x' }, false],
    ['grew', { name: 'a', size: 100, compressedSize: 120 }, true],
    ['same size', { name: 'a', size: 100, compressedSize: 100 }, true],
    ['saved 0.4 %', { name: 'a', size: 1000, compressedSize: 996 }, true],
    ['saved 0.5 %', { name: 'a', size: 1000, compressedSize: 995 }, false],
    ['no compressed size', { name: 'a', size: 1000 }, false],
    ['no size', { name: 'a', size: 0, compressedSize: 0 }, false],
  ])('%s', (_l, f, out) => expect(isZeroSavings(f)).toBe(out));

  it('the effective format: output format, else type, else the name', () => {
    expect(effectiveFormat({ name: 'a.png', type: 'PNG', actualOutputFormat: 'WEBP' })).toBe('webp');
    expect(effectiveFormat({ name: 'a.png', type: 'PNG' })).toBe('png');
    expect(effectiveFormat({ name: 'a.Tif' })).toBe('tif');
    expect(effectiveFormat({ name: 'noext' })).toBe('');
  });
});

// format, attempted, [fileType, reason, tip, badge, whySkipped] or null, primary [label, short, fmt, q], secondary
type Row = [
  string,
  string[] | undefined,
  string[] | null,
  [string, string, string, number]?,
  [string, string, string, number]?,
];
const ROWS: Row[] = [
  ['jpg', ['webp', 'jpeg_60'], null],
  ['jpeg', ['webp', 'jpeg_65'], null],
  [
    'jpeg',
    ['webp'],
    [
      'JPEG',
      'Already compressed to minimum size at native resolution',
      'Lower JPEG quality to 60% for an additional size reduction.',
      '60% Quality',
      'Original file preserved.',
    ],
    ['Lower Quality to 60%', '60% Quality', 'jpeg', 60],
  ],
  [
    'jfif',
    undefined,
    [
      'JPEG',
      'Already optimized at current quality level',
      'Convert to WebP for 30–50% smaller file size with identical quality.',
      'Try WebP',
      'Original file preserved to avoid file size increase.',
    ],
    ['Convert to WebP', 'WebP', 'webp', 75],
    ['Quality 65%', '65% Quality', 'jpeg', 65],
  ],
  ['png', ['webp', 'jpeg'], null],
  [
    'png',
    ['webp'],
    [
      'PNG',
      'WebP conversion yielded no savings',
      'Convert to lossy JPEG to reduce file size.',
      'Try JPEG',
      'Original file preserved.',
    ],
    ['Convert to JPEG', 'JPEG', 'jpeg', 75],
  ],
  [
    'png',
    [],
    [
      'PNG',
      'Lossless PNG cannot be compressed further without format conversion',
      'Convert to WebP to reduce file size by 70–90%.',
      'Try WebP',
      'Lossless PNG preserved.',
    ],
    ['Convert to WebP', 'WebP', 'webp', 75],
    ['Convert to JPEG', 'JPEG', 'jpeg', 75],
  ],
  ['tiff', ['webp'], null],
  [
    'tif',
    ['jpeg'],
    [
      'TIFF',
      'Lossless TIFF is already packed',
      'Convert to WebP for high compression.',
      'Try WebP',
      'Lossless TIFF preserved.',
    ],
    ['Convert to WebP', 'WebP', 'webp', 75],
    ['Lossy JPEG (75%)', 'JPEG', 'jpeg', 75],
  ],
  ['webp', ['webp_65'], null],
  [
    'webp',
    ['jpeg'],
    [
      'WebP',
      'Already compressed at current quality',
      'Lower quality to 65% for an additional 20–40% size reduction.',
      '65% Quality',
      'Optimal at current quality.',
    ],
    ['Set Quality to 65%', '65% Quality', 'webp', 65],
  ],
  ['gif', ['webp'], null],
  [
    'apng',
    undefined,
    [
      'GIF / APNG',
      'Legacy animation format',
      'Convert to Animated WebP for 80–90% smaller size.',
      'Try WebP',
      'Animation frames already indexed.',
    ],
    ['Convert to WebP', 'WebP', 'webp', 75],
  ],
  ['pdf', ['webp'], null],
  [
    'pdf',
    undefined,
    [
      'PDF',
      'PDF raster streams already compressed',
      'Convert pages to WebP for substantial space reduction.',
      'Try WebP',
      'PDF streams already compressed.',
    ],
    ['Convert to WebP', 'WebP', 'webp', 75],
  ],
  ['bmp', ['webp'], null],
  [
    'bmp',
    undefined,
    [
      'BMP',
      'Already optimal at current settings',
      'Convert to WebP for higher compression.',
      'Try WebP',
      'Preserved to avoid size increase.',
    ],
    ['Convert to WebP', 'WebP', 'webp', 75],
  ],
];

describe('the suggestion table', () => {
  it.each(ROWS)('%s after %j', (fmt, attempted, row, primary, secondary) => {
    const s = getOptimizationSuggestion(zero(fmt, attempted));
    if (!row) {
      expect(s).toBeNull();
      return;
    }
    const [fileType, reason, tip, badgeText, whySkipped] = row;
    const action = (a: [string, string, string, number]) => ({
      label: a[0],
      shortLabel: a[1],
      outputFormat: a[2],
      quality: a[3],
      mode: 'lossy',
    });
    expect(s).toEqual({
      fileType,
      reason,
      tip,
      badgeText,
      whySkipped,
      primaryAction: action(primary!),
      ...(secondary ? { secondaryAction: action(secondary) } : {}),
    });
  });

  it('an unnamed format is an "Image"; a saving entry gets none; the output format decides', () => {
    expect(getOptimizationSuggestion({ name: 'x', skipped: true })?.fileType).toBe('Image');
    expect(getOptimizationSuggestion({ name: 'a.png', type: 'PNG', size: 100, compressedSize: 50 })).toBeNull();
    expect(getOptimizationSuggestion(zero('png', undefined, { actualOutputFormat: 'webp' }))?.fileType).toBe('WebP');
  });
});

describe('the batch summary', () => {
  it('two zero-savings PNGs: plural title, PNG tip, "Convert All to"', () => {
    const s = getBatchOptimizationSummary([
      zero('png'),
      zero('png'),
      { name: 'ok.jpg', type: 'JPG', size: 100, compressedSize: 50 },
    ]);
    expect(s).toMatchObject({
      hasZeroSavings: true,
      count: 2,
      title: '2 files are already optimal',
      tip: 'Lossless PNG cannot be compressed further. Convert to WebP for 70–90% savings.',
      primaryAction: { label: 'Convert All to WebP', outputFormat: 'webp', quality: 75 },
    });
    expect(s?.zeroFiles).toHaveLength(2);
  });
  it.each<[string, QueueFile[], string, string]>([
    [
      'one file keeps the label',
      [zero('png')],
      '1 file is already optimal',
      'Lossless PNG cannot be compressed further. Convert to WebP for 70–90% savings.',
    ],
    [
      'PNG beside JPEG: a tip for both',
      [zero('jpeg'), zero('png')],
      '2 files are already optimal',
      'Convert to WebP for higher compression.',
    ],
    [
      'two JPEGs keep their own tip',
      [zero('jpeg'), zero('jpg')],
      '2 files are already optimal',
      'Convert to WebP for 30–50% smaller file size with identical quality.',
    ],
    [
      'GIF beside PNG: a tip for both',
      [zero('gif'), zero('png')],
      '2 files are already optimal',
      'Convert to WebP for higher compression.',
    ],
    ['a TIFF', [zero('png'), zero('tiff')], '2 files are already optimal', 'Convert to WebP for high space savings.'],
  ])('%s', (_l, files, title, tip) => expect(getBatchOptimizationSummary(files)).toMatchObject({ title, tip }));
  it('counts only the files its action is the suggestion for: a WebP is not among lossless PNGs', () => {
    const webp = zero('webp');
    const s = getBatchOptimizationSummary([zero('png'), webp, zero('png')]);
    expect(s).toMatchObject({
      count: 2,
      title: '2 files are already optimal',
      tip: 'Lossless PNG cannot be compressed further. Convert to WebP for 70–90% savings.',
      primaryAction: { outputFormat: 'webp', quality: 75 },
    });
    expect(s?.zeroFiles).not.toContain(webp);
    // A PNG whose WebP was tried is offered JPEG: the banner's reason names no WebP conversion.
    expect(getBatchOptimizationSummary([zero('png', ['webp']), zero('png', ['webp'])])).toMatchObject({
      count: 2,
      tip: 'Convert to lossy JPEG to reduce file size.',
      primaryAction: { label: 'Convert All to JPEG', outputFormat: 'jpeg' },
    });
  });
  it('nothing to suggest gives null', () => {
    expect(getBatchOptimizationSummary([])).toBeNull();
    expect(getBatchOptimizationSummary([zero('png', ['webp', 'jpeg'])])).toBeNull();
  });
});

describe('the large-image recommendation', () => {
  const png = (size: number): QueueFile => ({ name: 'a.png', type: 'PNG', size });
  it('a PNG of exactly 1,048,576 bytes does not count; one byte more does', () => {
    expect(getLargeImageRecommendation([png(1_048_576)], { outputFormat: 'jpeg' })).toBeNull();
    expect(getLargeImageRecommendation([png(1_048_577)], { outputFormat: 'jpeg' })).toEqual({
      hasRecommendation: true,
      count: 1,
      tip: 'Large photographic PNG/TIFF detected (1 file). Convert to WebP for 70–90% space reduction with identical visual quality.',
      action: { label: 'Switch to WebP (75%)', outputFormat: 'webp', quality: 75, mode: 'lossy' },
    });
  });
  it.each<[string, QueueFile[], unknown, number | null]>([
    ['WebP chosen', [png(2_000_000)], 'WEBP', null],
    ['AVIF chosen', [png(2_000_000)], 'avif', null],
    ['unset counts as original', [png(2_000_000)], undefined, 1],
    [
      'TIFF above 3 MiB',
      [
        { name: 'a.tif', type: 'TIF', size: 3_145_729 },
        { name: 'b.tiff', type: 'TIFF', size: 3_145_728 },
      ],
      'jpeg',
      1,
    ],
    ['two files', [png(2_000_000), png(3_000_000)], 'original', 2],
  ])('%s', (_l, files, outputFormat, count) => {
    const r = getLargeImageRecommendation(files, { outputFormat });
    expect(r ? r.count : null).toBe(count);
    if (count === 2) expect(r?.tip).toContain('(2 files)');
  });
});
