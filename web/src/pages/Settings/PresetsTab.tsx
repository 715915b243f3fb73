// The "Presets & Rules" tab: built-in presets, the user's profiles and the metadata rules.
import { useEffect, useState } from 'react';
import { layPreset, type PresetRule } from '../../lib/watchers';
import { BUILT_IN_PRESETS, isCustomPresetNameTaken, type CustomPreset, type Preset } from '../../lib/presets';
import type { CompressionSettings, CompressionSettingsValue } from '../../stores/settings';
import type { ToastApi } from '../../components/toast/ToastProvider';
import { Card, Toggle } from '../../components/controls';
import { TabHeader } from './GeneralTab';

// Applying here leaves onlyIfSmaller, gifOptimization and pdfProfile as they are.
export const SETTINGS_PRESET_RULE: PresetRule = {
  nonEmpty: ['mode', 'outputFormat', 'videoResolution', 'videoFormat', 'videoCodec', 'videoFramerate', 'videoAudio'],
  present: ['quality', 'targetSizeMode', 'targetSizeMB', 'targetSizeUnit', 'maintainAspectRatio', 'videoCrf'],
};

export const NEW_PROFILE_DEFAULTS = {
  name: '',
  mode: 'lossy',
  quality: 80,
  outputFormat: 'jpeg',
  targetSizeMode: false,
  targetSizeMB: 24.5,
  resize: { width: '', height: '' },
  maintainAspectRatio: true,
  metadata: {
    enabled: true,
    copyExif: true,
    copyIptc: true,
    copyXmp: true,
    preserveColorProfile: true,
    keepTimestamps: true,
  },
  filenameOptions: { replaceFrom: '', replaceTo: '', prefix: '', suffix: '', enabled: false },
  videoResolution: '720p',
  videoCrf: 23,
  videoFormat: 'mp4',
  videoCodec: 'h264',
  videoFramerate: 'original',
  videoAudio: 'keep',
  notes: '',
};

/** The profile "Save Current" stores for the current settings. */
export function currentSettingsProfile(name: string, s: Partial<CompressionSettings>): CustomPreset {
  const format = s.outputFormat || 'original';
  const quality = s.quality || 85;
  return {
    name: name.trim(),
    mode: s.mode || 'lossy',
    quality,
    outputFormat: format,
    targetSizeMode: !!s.targetSizeMode,
    targetSizeMB: s.targetSizeMB || 24.5,
    resize: s.resize ? { ...s.resize } : { width: '', height: '' },
    maintainAspectRatio: s.maintainAspectRatio !== false,
    metadata: s.metadata ? { ...s.metadata } : { enabled: true },
    filenameOptions: s.filenameOptions ? { ...s.filenameOptions } : { enabled: false },
    videoResolution: s.videoResolution || '720p',
    videoCrf: s.videoCrf || 23,
    videoFormat: s.videoFormat || 'mp4',
    videoCodec: s.videoCodec || 'h264',
    videoFramerate: s.videoFramerate || 'original',
    videoAudio: s.videoAudio || 'keep',
    notes: `Custom profile saved from current settings (${format.toUpperCase()} @ ${quality}%)`,
  };
}

const FORMATS = [
  ['original', 'Original Format'],
  ['jpeg', 'JPEG'],
  ['png', 'PNG'],
  ['webp', 'WEBP'],
  ['avif', 'AVIF'],
] as const;

const METADATA_KEYS = [
  ['copyExif', 'Camera EXIF'],
  ['copyIptc', 'Copyright IPTC'],
  ['copyXmp', 'Adobe XMP'],
  ['preserveColorProfile', 'ICC Color Profile'],
  ['keepTimestamps', 'File Timestamps'],
] as const;

export function PresetsTab({
  settings,
  setSettings,
  presets,
  setPresets,
  toast,
}: {
  settings: CompressionSettings;
  setSettings: CompressionSettingsValue['setSettings'];
  presets: CustomPreset[];
  setPresets: (list: CustomPreset[]) => void;
  toast: ToastApi;
}) {
  const [applied, setApplied] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState(NEW_PROFILE_DEFAULTS);

  useEffect(() => {
    if (applied === null) return;
    const t = window.setTimeout(() => setApplied(null), 2200);
    return () => window.clearTimeout(t);
  }, [applied]);

  const apply = (p: Preset) => {
    setSettings((s) => layPreset({ ...s }, p, SETTINGS_PRESET_RULE));
    setApplied(p.name);
    toast.success(`"${p.name}" profile loaded into compression settings.`, { title: 'Preset Applied' });
  };

  const saveCurrent = () => {
    const answer = window.prompt('Enter a name for this custom profile:');
    if (answer === null || !answer.trim()) return;
    const name = answer.trim();
    if (isCustomPresetNameTaken(presets, name)) {
      window.alert('A profile with this name already exists. Please choose a different name.');
      return;
    }
    setPresets([...presets, currentSettingsProfile(name, settings)]);
    toast.success(`Profile "${name}" saved to custom profiles.`, { title: 'Profile Saved' });
  };

  const saveNew = () => {
    const name = form.name.trim();
    if (!name) return;
    if (isCustomPresetNameTaken(presets, name)) {
      window.alert('A profile with this name already exists.');
      return;
    }
    setPresets([...presets, { ...NEW_PROFILE_DEFAULTS, name, outputFormat: form.outputFormat, quality: form.quality }]);
    toast.success(`Profile "${name}" created successfully.`, { title: 'Profile Created' });
    setForm(NEW_PROFILE_DEFAULTS);
    setFormOpen(false);
  };

  const remove = (name: string) => {
    setPresets(presets.filter((p) => p.name !== name));
    toast.info(`Custom profile "${name}" deleted.`, { title: 'Profile Removed' });
  };

  const metadata = (settings.metadata ?? {}) as Record<string, unknown>;
  const setMetadata = (key: string, v: boolean) =>
    setSettings((s) => ({
      ...s,
      metadata: { ...((s.metadata ?? {}) as object), [key]: v } as CompressionSettings['metadata'],
    }));
  const applyButton = (p: Preset) => (
    <button
      type="button"
      onClick={() => apply(p)}
      className="rounded-lg bg-indigo-600 px-3 py-1 text-xs font-semibold text-white hover:bg-indigo-700"
    >
      {applied === p.name ? 'Applied ✓' : 'Apply'}
    </button>
  );

  return (
    <div data-testid="tab-panel-presets" className="space-y-6">
      <TabHeader
        title="Presets & Output Rules"
        line="Manage built-in target limits, custom user profiles, and metadata rules. All presets are stored locally on this device."
      />
      <Card>
        <div className="mb-3 flex items-center justify-between">
          <h3 className="font-semibold text-slate-800">Built-in Platform Presets</h3>
          <span className="text-xs text-slate-500">Click Apply to load settings</span>
        </div>
        <div className="grid gap-3 md:grid-cols-2">
          {BUILT_IN_PRESETS.map((p) => (
            <div key={p.name} data-testid="builtin-preset" className="rounded-xl border border-slate-200 p-3">
              <div className="flex items-center justify-between gap-2">
                <div className="font-medium text-slate-800">
                  {p.icon} {p.name}
                </div>
                <span className="rounded-full bg-slate-100 px-2 py-0.5 text-xs text-slate-600">{p.badge}</span>
              </div>
              <p className="my-2 text-xs text-slate-500">{p.notes || `${p.quality}% quality`}</p>
              {applyButton(p)}
            </div>
          ))}
        </div>
      </Card>
      <Card>
        <div className="mb-3 flex items-center justify-between gap-3">
          <div>
            <h3 className="font-semibold text-slate-800">Custom User Profiles</h3>
            <p className="text-sm text-slate-500">Save custom quality levels, formats, and dimension constraints</p>
          </div>
          <div className="flex shrink-0 gap-2">
            <button
              type="button"
              title="Save currently active settings as a new profile"
              onClick={saveCurrent}
              className="rounded-lg border border-slate-300 px-3 py-1.5 text-sm hover:bg-slate-50"
            >
              Save Current
            </button>
            <button
              type="button"
              onClick={() => setFormOpen(!formOpen)}
              className="rounded-lg bg-indigo-600 px-3 py-1.5 text-sm font-semibold text-white hover:bg-indigo-700"
            >
              {formOpen ? 'Cancel' : '+ New Profile'}
            </button>
          </div>
        </div>
        {formOpen ? (
          <form
            data-testid="new-profile-form"
            onSubmit={(e) => {
              e.preventDefault();
              saveNew();
            }}
            className="mb-4 grid gap-3 rounded-xl bg-slate-50 p-4 md:grid-cols-3"
          >
            <label className="text-sm">
              <span className="mb-1 block font-medium text-slate-700">Name</span>
              <input
                required
                value={form.name}
                onChange={(e) => setForm({ ...form, name: e.target.value })}
                placeholder="e.g. App Store Assets"
                className="w-full rounded-lg border border-slate-300 px-2 py-1.5"
              />
            </label>
            <label className="text-sm">
              <span className="mb-1 block font-medium text-slate-700">Format</span>
              <select
                value={form.outputFormat}
                onChange={(e) => setForm({ ...form, outputFormat: e.target.value })}
                className="w-full rounded-lg border border-slate-300 px-2 py-1.5"
              >
                {FORMATS.map(([v, label]) => (
                  <option key={v} value={v}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            <label className="text-sm">
              <span className="mb-1 block font-medium text-slate-700">Quality ({form.quality}%)</span>
              <input
                type="range"
                min={10}
                max={100}
                step={1}
                value={form.quality}
                onChange={(e) => setForm({ ...form, quality: Number(e.target.value) })}
                className="w-full"
              />
            </label>
            <div className="md:col-span-3">
              <button
                type="submit"
                className="rounded-lg bg-indigo-600 px-3 py-1.5 text-sm font-semibold text-white hover:bg-indigo-700"
              >
                Save Profile
              </button>
            </div>
          </form>
        ) : null}
        {presets.length === 0 ? (
          <p className="text-sm text-slate-500">
            No custom profiles created yet. Use "Save Current" or "+ New Profile" to build your library.
          </p>
        ) : (
          <div className="grid gap-3 md:grid-cols-2">
            {presets.map((p, i) => (
              <div
                key={`${p.name}-${i}`}
                data-testid="custom-preset"
                className="flex items-center justify-between gap-2 rounded-xl border border-slate-200 p-3"
              >
                <div className="min-w-0">
                  <div className="truncate font-medium text-slate-800">{p.name}</div>
                  <div className="text-xs text-slate-500">
                    {String(p.outputFormat ?? '').toUpperCase()} • {p.quality}% quality
                  </div>
                </div>
                <div className="flex shrink-0 items-center gap-2">
                  {applyButton(p)}
                  <button
                    type="button"
                    title="Delete profile"
                    onClick={() => remove(p.name)}
                    className="rounded-lg px-2 py-1 text-slate-500 hover:bg-red-50 hover:text-red-600"
                  >
                    ✕
                  </button>
                </div>
              </div>
            ))}
          </div>
        )}
      </Card>
      <Card>
        <div className="flex items-center justify-between gap-3">
          <div>
            <h3 className="font-semibold text-slate-800">Metadata &amp; Color Profiles</h3>
            <p className="text-sm text-slate-500">
              Preserve camera EXIF tags, GPS coords, IPTC copyright, ICC profiles, and creation timestamps
            </p>
          </div>
          <Toggle
            on={metadata.enabled !== false}
            onChange={(v) => setMetadata('enabled', v)}
            label="Metadata & Color Profiles"
          />
        </div>
        {metadata.enabled !== false ? (
          <div className="mt-4 grid gap-2 md:grid-cols-3">
            {METADATA_KEYS.map(([key, label]) => (
              <label key={key} className="flex items-center gap-2 text-sm">
                <input
                  type="checkbox"
                  checked={metadata[key] !== false}
                  onChange={(e) => setMetadata(key, e.target.checked)}
                />
                {label}
              </label>
            ))}
          </div>
        ) : null}
      </Card>
    </div>
  );
}
