// The preset card: the list of built-in and saved presets, their chips, and the form that saves the
// current settings under a name.
import { useState } from 'react';
import {
  applyPresetFromPanel,
  BUILT_IN_PRESETS,
  deletePanelPreset,
  savePanelPreset,
  type CustomPreset,
  type Preset,
} from '../../lib/presets';
import type { CompressionSettings as Settings } from '../../stores/settings';
import { Icon } from '../icons';
import { chip, selectCls, textCls } from './parts';

const PRESET_CHIPS: [string, string][] = [
  ['Auto', 'Smart Auto'],
  ['Discord (<25M)', 'Discord / Slack'],
  ['Email (<10M)', 'Email Friendly'],
  ['WebP', 'Web & Core Web Vitals'],
  ['1080p', 'Social Media 1080p'],
  ['Lossless', 'Max Quality'],
];

function findPreset(name: string, custom: CustomPreset[]): Preset | undefined {
  return BUILT_IN_PRESETS.find((p) => p.name === name) ?? custom.find((p) => p.name === name);
}

export function PresetCard({
  settings,
  setSettings,
  selected,
  setSelected,
  custom,
  setCustom,
}: {
  settings: Settings;
  setSettings: (f: (s: Settings) => Settings) => void;
  /** The preset the settings came from; empty once a setting was changed by hand. */
  selected: string;
  setSelected: (name: string) => void;
  custom: CustomPreset[];
  setCustom: (presets: CustomPreset[]) => void;
}) {
  const [saving, setSaving] = useState(false);
  const [saveName, setSaveName] = useState('');

  const applyPreset = (name: string) => {
    const preset = findPreset(name, custom);
    if (!preset) return;
    setSettings((s) => applyPresetFromPanel(s, preset));
    setSelected(name);
  };
  const savePreset = () => {
    const next = savePanelPreset(custom, saveName, settings);
    if (!next) return;
    setCustom(next);
    setSelected(saveName.trim());
    setSaveName('');
    setSaving(false);
  };
  const deletePreset = (name: string) => {
    setCustom(deletePanelPreset(custom, name));
    if (selected === name) setSelected('');
  };

  const quality = typeof settings.quality === 'number' ? settings.quality : 85;
  const format = String(settings.outputFormat || 'original');
  const selectedIsCustom = !!selected && custom.some((p) => p.name === selected);

  return (
    <div className="rounded-(--panel-radius) border border-slate-200 bg-white p-3">
      <div className="mb-2 flex items-center justify-between">
        <span className="text-sm font-bold">Preset</span>
        <button
          type="button"
          className="text-xs font-semibold text-indigo-600 hover:text-indigo-800"
          onClick={() => setSaving(true)}
        >
          Save preset
        </button>
      </div>
      <div className="flex gap-2">
        <select
          aria-label="Preset"
          data-testid="preset-select"
          // While a name is typed, a stray key on the list would switch the settings under it.
          tabIndex={saving ? -1 : undefined}
          className={selectCls}
          value={selected}
          onChange={(e) => applyPreset(e.target.value)}
        >
          <option value="" disabled>
            Custom Configuration
          </option>
          <optgroup label="Presets">
            {BUILT_IN_PRESETS.map((p) => (
              <option key={`b-${p.name}`} value={p.name}>{`${p.name} (${p.badge})`}</option>
            ))}
          </optgroup>
          {custom.length > 0 && (
            <optgroup label="Saved Presets">
              {custom.map((p) => (
                <option key={`c-${p.name}`} value={p.name}>{`★ ${p.name} (Custom)`}</option>
              ))}
            </optgroup>
          )}
        </select>
        {selectedIsCustom && (
          <button
            type="button"
            title={`Delete preset "${selected}"`}
            className="rounded-lg border border-slate-200 px-2 text-slate-500 hover:text-red-600"
            onClick={() => deletePreset(selected)}
          >
            <Icon name="trash" size={14} />
          </button>
        )}
      </div>
      <div className="mt-2 flex flex-wrap gap-1.5">
        {PRESET_CHIPS.map(([label, name]) => (
          <button key={name} type="button" className={chip(selected === name)} onClick={() => applyPreset(name)}>
            {label}
          </button>
        ))}
        {custom.map((p) => (
          <span key={`chip-${p.name}`} className={`${chip(selected === p.name)} inline-flex items-center gap-1`}>
            <button type="button" onClick={() => applyPreset(p.name)}>{`★ ${p.name}`}</button>
            <button
              type="button"
              title={`Delete "${p.name}"`}
              className="text-slate-400 hover:text-red-600"
              onClick={() => deletePreset(p.name)}
            >
              ×
            </button>
          </span>
        ))}
      </div>
      {saving && (
        <div
          data-testid="save-preset-form"
          role="dialog"
          aria-label="Save Current Settings as Preset"
          className="mt-3 space-y-2 rounded-lg bg-slate-50 p-2"
          onKeyDown={(e) => {
            // Tab stays within the form until it is saved or cancelled.
            if (e.key !== 'Tab') return;
            const stops = Array.from(e.currentTarget.querySelectorAll<HTMLElement>('input, button:not([disabled])'));
            if (stops.length === 0) return;
            const at = stops.indexOf(document.activeElement as HTMLElement);
            const next = e.shiftKey
              ? at <= 0
                ? stops.length - 1
                : at - 1
              : at < 0 || at === stops.length - 1
                ? 0
                : at + 1;
            e.preventDefault();
            stops[next].focus();
          }}
        >
          <div className="text-xs font-bold">Save Current Settings as Preset</div>
          <div className="text-[11px] text-slate-500">
            {`${quality}% • ${format.toUpperCase()}`} — Saves your current quality, format, video, target size, and
            renaming configuration.
          </div>
          <input
            type="text"
            aria-label="Preset name"
            autoFocus
            maxLength={30}
            className={textCls}
            placeholder="e.g. Website Standard, 1080p Crisp..."
            value={saveName}
            onChange={(e) => setSaveName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.stopPropagation();
                setSaving(false);
              }
              if (e.key === 'Enter' && saveName.trim()) savePreset();
            }}
          />
          <div className="flex justify-end gap-2">
            <button type="button" className="text-xs font-semibold text-slate-500" onClick={() => setSaving(false)}>
              Cancel
            </button>
            <button
              type="button"
              disabled={!saveName.trim()}
              className="rounded-lg bg-indigo-600 px-3 py-1 text-xs font-semibold text-white disabled:opacity-40"
              onClick={savePreset}
            >
              Save Preset
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
