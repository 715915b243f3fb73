// Files the engine could not make smaller, what to try next, and the queue's large-image tip.
// Pure functions of queue entries and the settings.
import { type QueueFile, lowerExtension, plural } from './queue';
import { savedPercent } from './format';

export interface SuggestionAction {
  label: string;
  shortLabel: string;
  outputFormat: string;
  quality: number;
  mode: 'lossy';
}

export interface OptimizationSuggestion {
  fileType: string;
  reason: string;
  tip: string;
  badgeText: string;
  whySkipped: string;
  primaryAction: SuggestionAction;
  secondaryAction?: SuggestionAction;
}

export interface BatchOptimizationSummary {
  hasZeroSavings: true;
  count: number;
  zeroFiles: QueueFile[];
  title: string;
  tip: string;
  primaryAction: SuggestionAction;
}

export interface LargeImageRecommendation {
  hasRecommendation: true;
  count: number;
  tip: string;
  action: { label: string; outputFormat: 'webp'; quality: 75; mode: 'lossy' };
}

export const LARGE_PNG_BYTES = 1_048_576;
export const LARGE_TIFF_BYTES = 3_145_728;

const act = (label: string, shortLabel: string, outputFormat: string, quality: number): SuggestionAction => ({
  label,
  shortLabel,
  outputFormat,
  quality,
  mode: 'lossy',
});

const TO_WEBP = act('Convert to WebP', 'WebP', 'webp', 75);

/** The format an entry is judged by: its output format, else its type, else its name's extension. */
export function effectiveFormat(f: QueueFile): string {
  if (typeof f.actualOutputFormat === 'string' && f.actualOutputFormat) return f.actualOutputFormat.toLowerCase();
  if (typeof f.type === 'string' && f.type) return f.type.toLowerCase();
  return lowerExtension(f.name);
}

export function isZeroSavings(f: QueueFile | null | undefined): boolean {
  if (!f || f.error) return false;
  if (f.skipped === true) return true;
  const size = typeof f.size === 'number' ? f.size : 0;
  if (size > 0 && typeof f.compressedSize === 'number') {
    const saved = size - f.compressedSize;
    return saved <= 0 || savedPercent(size, f.compressedSize) < 0.5;
  }
  return false;
}

function attempted(f: QueueFile): Set<string> {
  return new Set(Array.isArray(f.attemptedFormats) ? f.attemptedFormats.map(String) : []);
}

type Row = Omit<OptimizationSuggestion, 'primaryAction' | 'secondaryAction'>;
const suggestion = (row: Row, primaryAction: SuggestionAction, secondaryAction?: SuggestionAction) =>
  secondaryAction ? { ...row, primaryAction, secondaryAction } : { ...row, primaryAction };

export function getOptimizationSuggestion(f: QueueFile | null | undefined): OptimizationSuggestion | null {
  if (!f || !isZeroSavings(f)) return null;
  const fmt = effectiveFormat(f);
  const A = attempted(f);
  const webp = A.has('webp');
  switch (fmt) {
    case 'jpg':
    case 'jpeg':
    case 'jpe':
    case 'jfif':
      if (webp && (A.has('jpeg_60') || A.has('jpeg_65'))) return null;
      if (webp)
        return suggestion(
          {
            fileType: 'JPEG',
            reason: 'Already compressed to minimum size at native resolution',
            tip: 'Lower JPEG quality to 60% for an additional size reduction.',
            badgeText: '60% Quality',
            whySkipped: 'Original file preserved.',
          },
          act('Lower Quality to 60%', '60% Quality', 'jpeg', 60),
        );
      return suggestion(
        {
          fileType: 'JPEG',
          reason: 'Already optimized at current quality level',
          tip: 'Convert to WebP for 30–50% smaller file size with identical quality.',
          badgeText: 'Try WebP',
          whySkipped: 'Original file preserved to avoid file size increase.',
        },
        TO_WEBP,
        act('Quality 65%', '65% Quality', 'jpeg', 65),
      );
    case 'png':
      if (webp && A.has('jpeg')) return null;
      if (webp)
        return suggestion(
          {
            fileType: 'PNG',
            reason: 'WebP conversion yielded no savings',
            tip: 'Convert to lossy JPEG to reduce file size.',
            badgeText: 'Try JPEG',
            whySkipped: 'Original file preserved.',
          },
          act('Convert to JPEG', 'JPEG', 'jpeg', 75),
        );
      return suggestion(
        {
          fileType: 'PNG',
          reason: 'Lossless PNG cannot be compressed further without format conversion',
          tip: 'Convert to WebP to reduce file size by 70–90%.',
          badgeText: 'Try WebP',
          whySkipped: 'Lossless PNG preserved.',
        },
        TO_WEBP,
        act('Convert to JPEG', 'JPEG', 'jpeg', 75),
      );
    case 'tif':
    case 'tiff':
      if (webp) return null;
      return suggestion(
        {
          fileType: 'TIFF',
          reason: 'Lossless TIFF is already packed',
          tip: 'Convert to WebP for high compression.',
          badgeText: 'Try WebP',
          whySkipped: 'Lossless TIFF preserved.',
        },
        TO_WEBP,
        act('Lossy JPEG (75%)', 'JPEG', 'jpeg', 75),
      );
    case 'webp':
      if (webp || A.has('webp_65')) return null;
      return suggestion(
        {
          fileType: 'WebP',
          reason: 'Already compressed at current quality',
          tip: 'Lower quality to 65% for an additional 20–40% size reduction.',
          badgeText: '65% Quality',
          whySkipped: 'Optimal at current quality.',
        },
        act('Set Quality to 65%', '65% Quality', 'webp', 65),
      );
    case 'gif':
    case 'apng':
      if (webp) return null;
      return suggestion(
        {
          fileType: 'GIF / APNG',
          reason: 'Legacy animation format',
          tip: 'Convert to Animated WebP for 80–90% smaller size.',
          badgeText: 'Try WebP',
          whySkipped: 'Animation frames already indexed.',
        },
        TO_WEBP,
      );
    case 'pdf':
      if (webp) return null;
      return suggestion(
        {
          fileType: 'PDF',
          reason: 'PDF raster streams already compressed',
          tip: 'Convert pages to WebP for substantial space reduction.',
          badgeText: 'Try WebP',
          whySkipped: 'PDF streams already compressed.',
        },
        TO_WEBP,
      );
    default:
      if (webp) return null;
      return suggestion(
        {
          fileType: fmt ? fmt.toUpperCase() : 'Image',
          reason: 'Already optimal at current settings',
          tip: 'Convert to WebP for higher compression.',
          badgeText: 'Try WebP',
          whySkipped: 'Preserved to avoid size increase.',
        },
        TO_WEBP,
      );
  }
}

export function getBatchOptimizationSummary(entries: QueueFile[] | null | undefined): BatchOptimizationSummary | null {
  if (!entries || entries.length === 0) return null;
  const remaining: { file: QueueFile; s: OptimizationSuggestion }[] = [];
  for (const file of entries) {
    if (!isZeroSavings(file)) continue;
    const s = getOptimizationSuggestion(file);
    if (s) remaining.push({ file, s });
  }
  if (remaining.length === 0) return null;
  const first = remaining[0]!.s;
  if (!first.primaryAction) return null;
  // The banner's action and reason are for every file it counts: those whose own suggestion is the
  // same action. Others keep their own suggestion on their tile or row.
  const action = first.primaryAction;
  const counted = remaining.filter(
    (r) => r.s.primaryAction.outputFormat === action.outputFormat && r.s.primaryAction.quality === action.quality,
  );
  const n = counted.length;
  const formats = counted.map((r) => effectiveFormat(r.file));
  const every = (...f: string[]) => formats.every((x) => f.includes(x));
  const some = (...f: string[]) => formats.some((x) => f.includes(x));
  let tip = first.tip;
  if (action.outputFormat === 'webp') {
    if (every('png')) tip = 'Lossless PNG cannot be compressed further. Convert to WebP for 70–90% savings.';
    else if (some('tif', 'tiff')) tip = 'Convert to WebP for high space savings.';
    else if (counted.some((r) => r.s.tip !== first.tip)) tip = 'Convert to WebP for higher compression.';
  }
  const primaryAction =
    n > 1
      ? { ...first.primaryAction, label: first.primaryAction.label.replace('Convert to', 'Convert All to') }
      : first.primaryAction;
  return {
    hasZeroSavings: true,
    count: n,
    zeroFiles: counted.map((r) => r.file),
    title: n === 1 ? '1 file is already optimal' : `${n} files are already optimal`,
    tip,
    primaryAction,
  };
}

export function getLargeImageRecommendation(
  entries: QueueFile[] | null | undefined,
  settings: { outputFormat?: unknown } | null | undefined,
): LargeImageRecommendation | null {
  if (!entries || entries.length === 0) return null;
  const target = String(settings?.outputFormat || 'original').toLowerCase();
  if (target === 'webp' || target === 'avif') return null;
  let count = 0;
  for (const f of entries) {
    const fmt = effectiveFormat(f);
    const size = typeof f.size === 'number' ? f.size : 0;
    if ((fmt === 'png' && size > LARGE_PNG_BYTES) || ((fmt === 'tif' || fmt === 'tiff') && size > LARGE_TIFF_BYTES))
      count++;
  }
  if (count === 0) return null;
  return {
    hasRecommendation: true,
    count,
    tip: `Large photographic PNG/TIFF detected (${plural(count, 'file')}). Convert to WebP for 70–90% space reduction with identical visual quality.`,
    action: { label: 'Switch to WebP (75%)', outputFormat: 'webp', quality: 75, mode: 'lossy' },
  };
}
