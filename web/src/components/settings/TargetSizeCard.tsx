// The size target: on or off, a few picks and the typed ceiling.
import type { CompressionSettings as Settings } from '../../stores/settings';
import { chip, Switch } from './parts';

export const TARGET_SIZE_PICKS = [
  { label: '< 25 MB', value: 24.5 },
  { label: '< 10 MB', value: 9.5 },
  { label: '< 2 MB', value: 2 },
  { label: '< 50 MB', value: 50 },
] as const;

export const DEFAULT_TARGET_MB = 24.5;

export const isTargetPickChosen = (target: number, pick: number) => Math.abs(target - pick) < 0.2;

/** The typed size target; a text that is not a number gives 24.5 MB. */
export function parseTargetMB(text: string): number {
  const n = parseFloat(text);
  return Number.isFinite(n) ? n : DEFAULT_TARGET_MB;
}

export function TargetSizeCard({
  settings,
  direct,
}: {
  settings: Settings;
  direct: (changes: Partial<Settings>) => void;
}) {
  const targetMB = typeof settings.targetSizeMB === 'number' ? settings.targetSizeMB : DEFAULT_TARGET_MB;
  return (
    <div className="rounded-(--panel-radius) border border-slate-200 bg-white p-3">
      <div className="flex items-center justify-between">
        <span className="text-sm font-bold">Target File Size Limit</span>
        <Switch
          label="Target File Size Limit"
          on={settings.targetSizeMode === true}
          onChange={(on) =>
            direct({
              targetSizeMode: on,
              targetSizeMB: typeof settings.targetSizeMB === 'number' ? settings.targetSizeMB : DEFAULT_TARGET_MB,
            })
          }
        />
      </div>
      {settings.targetSizeMode === true && (
        <div className="mt-2 space-y-2">
          <div className="flex flex-wrap gap-1.5">
            {TARGET_SIZE_PICKS.map((p) => (
              <button
                key={p.label}
                type="button"
                className={chip(isTargetPickChosen(targetMB, p.value))}
                onClick={() => direct({ targetSizeMode: true, targetSizeMB: p.value })}
              >
                {p.label}
              </button>
            ))}
          </div>
          <label className="flex items-center gap-2 text-xs text-slate-600">
            Max size ceiling:
            <input
              type="number"
              aria-label="Max size ceiling"
              min={0.1}
              max={5000}
              step={0.5}
              className="w-24 rounded-lg border border-slate-200 px-2 py-1"
              value={targetMB}
              onChange={(e) => direct({ targetSizeMode: true, targetSizeMB: parseTargetMB(e.target.value) })}
            />
            MB
          </label>
        </div>
      )}
    </div>
  );
}
