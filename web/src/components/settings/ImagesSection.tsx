// The images section: quality steps, the output format and Smart Optimize.
import type { CompressionSettings as Settings } from '../../stores/settings';
import { chip, fieldLabel, Section, selectCls, Switch } from './parts';

export const QUALITY_STEPS = [
  { label: 'Low', value: 40 },
  { label: 'Balanced', value: 70 },
  { label: 'High', value: 85 },
  { label: 'Max', value: 95 },
] as const;

const OUTPUT_FORMATS: [string, string][] = [
  ['original', 'Keep Original Format'],
  ['jpeg', 'JPEG (Universal)'],
  ['webp', 'WEBP (Modern Web)'],
  ['avif', 'AVIF (Highest Compression)'],
  ['png', 'PNG (Lossless Graphics)'],
  ['heif', 'HEIF (Apple High Efficiency)'],
  ['jxl', 'JPEG XL'],
];

export const isQualityStepChosen = (quality: number, step: number) => Math.abs(quality - step) <= 7;

export function ImagesSection({
  settings,
  update,
  direct,
  open,
  onToggle,
}: {
  settings: Settings;
  update: (changes: Partial<Settings>) => void;
  direct: (changes: Partial<Settings>) => void;
  open: boolean;
  onToggle: () => void;
}) {
  const quality = typeof settings.quality === 'number' ? settings.quality : 85;
  const format = String(settings.outputFormat || 'original');
  return (
    <Section name="Images" summary={`${quality}% • ${format.toUpperCase()}`} open={open} onToggle={onToggle}>
      <div>
        <div className="mb-1 flex justify-between text-xs font-semibold text-slate-600">
          <span>Quality</span>
          <span>{quality}%</span>
        </div>
        {/* Each button is as wide as its word: a narrow column wraps a button, it never cuts a word. */}
        <div className="flex flex-wrap gap-1.5">
          {QUALITY_STEPS.map((q) => (
            <button
              key={q.label}
              type="button"
              data-testid="quality-step"
              className={`${chip(isQualityStepChosen(quality, q.value))} flex-auto whitespace-nowrap px-1`}
              onClick={() => direct({ quality: q.value })}
            >
              {q.label}
            </button>
          ))}
        </div>
      </div>
      <div>
        <label className={fieldLabel} htmlFor="cs-format">
          Output Format
        </label>
        <select
          id="cs-format"
          className={selectCls}
          value={format}
          onChange={(e) => direct({ outputFormat: e.target.value })}
        >
          {OUTPUT_FORMATS.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
      </div>
      <div
        className="flex items-center justify-between"
        title="Keeps original file if compression increases file size."
      >
        <span className="text-xs font-semibold text-slate-700">Smart Optimize</span>
        <Switch
          label="Smart Optimize"
          on={settings.onlyIfSmaller !== false}
          onChange={() => update({ onlyIfSmaller: settings.onlyIfSmaller === false })}
        />
      </div>
      {format === 'png' && (
        <p className="text-[11px] text-amber-700">PNG conversion may increase file sizes for photos.</p>
      )}
    </Section>
  );
}
