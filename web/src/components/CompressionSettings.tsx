// The compression settings panel: presets, the size target and five folding sections. It edits the
// page's one settings object, which is stored on every change.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { selectOutputFolder } from '../lib/bridge';
import { PAGE_VIDEO_EXTENSIONS } from '../lib/formats.gen';
import { lowerExtension } from '../lib/queue';
import { previewRename, type RenameOptions } from '../lib/renaming';
import {
  applyPresetFromPanel,
  BUILT_IN_PRESETS,
  deletePanelPreset,
  loadCustomPresets,
  savePanelPreset,
  type CustomPreset,
  type Preset,
} from '../stores/presets';
import { useCompressionSettings, type CompressionSettings as Settings } from '../stores/settings';
import { useListedFiles } from '../stores/files';
import { Icon } from './icons';

export const QUALITY_STEPS = [
  { label: 'Low', value: 40 },
  { label: 'Balanced', value: 70 },
  { label: 'High', value: 85 },
  { label: 'Max', value: 95 },
] as const;

export const TARGET_SIZE_PICKS = [
  { label: '< 25 MB', value: 24.5 },
  { label: '< 10 MB', value: 9.5 },
  { label: '< 2 MB', value: 2 },
  { label: '< 50 MB', value: 50 },
] as const;

const PRESET_CHIPS: [string, string][] = [
  ['Auto', 'Smart Auto'],
  ['Discord (<25M)', 'Discord / Slack'],
  ['Email (<10M)', 'Email Friendly'],
  ['WebP', 'Web & Core Web Vitals'],
  ['1080p', 'Social Media 1080p'],
  ['Lossless', 'Max Quality'],
];

const OUTPUT_FORMATS: [string, string][] = [
  ['original', 'Keep Original Format'],
  ['jpeg', 'JPEG (Universal)'],
  ['webp', 'WEBP (Modern Web)'],
  ['avif', 'AVIF (Highest Compression)'],
  ['png', 'PNG (Lossless Graphics)'],
  ['heif', 'HEIF (Apple High Efficiency)'],
  ['jxl', 'JPEG XL'],
];

const VIDEO_RESOLUTIONS = ['480p', '720p', '1080p', '4k'];
const AUDIO_FORMATS = new Set(['mp3', 'm4a', 'wav']);
const DEFAULT_TARGET_MB = 24.5;

export type SectionName = 'Images' | 'Videos' | 'GIFs & Animations' | 'PDF Documents' | 'Output & Renaming';

/** The section a queue of these names opens, or null when the open one stays. */
export function sectionForNames(names: string[]): SectionName | null {
  if (names.length === 0) return null;
  const exts = names.map((n) => lowerExtension(n));
  if (exts.every((e) => e === 'pdf')) return 'PDF Documents';
  if (exts.every((e) => PAGE_VIDEO_EXTENSIONS.has(e))) return 'Videos';
  if (exts.every((e) => e === 'gif' || e === 'apng')) return 'GIFs & Animations';
  return null;
}

export const isQualityStepChosen = (quality: number, step: number) => Math.abs(quality - step) <= 7;
export const isTargetPickChosen = (target: number, pick: number) => Math.abs(target - pick) < 0.2;

/** The typed size target; a text that is not a number gives 24.5 MB. */
export function parseTargetMB(text: string): number {
  const n = parseFloat(text);
  return Number.isFinite(n) ? n : DEFAULT_TARGET_MB;
}

function findPreset(name: string, custom: CustomPreset[]): Preset | undefined {
  return BUILT_IN_PRESETS.find((p) => p.name === name) ?? custom.find((p) => p.name === name);
}

const GIF_SUMMARY: Record<string, string> = { smart: 'Smart Compress', lossless: 'Lossless', webp: 'Animated WebP' };
const PDF_SUMMARY: Record<string, string> = {
  ebook: 'E-Book (Standard)',
  screen: 'Screen (150 DPI)',
  print: 'Print (300 DPI)',
  grayscale: 'Grayscale Scan',
};

function Switch({ on, onChange, label }: { on: boolean; onChange: (v: boolean) => void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={() => onChange(!on)}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition ${on ? 'bg-indigo-600' : 'bg-slate-300'}`}
    >
      <span className={`inline-block h-4 w-4 rounded-full bg-white shadow transition ${on ? 'translate-x-4' : 'translate-x-0.5'}`} />
    </button>
  );
}

function Check({
  checked,
  onChange,
  title,
  hint,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  title: string;
  hint?: string;
}) {
  return (
    <label className="flex cursor-pointer items-start gap-2 py-1">
      <input type="checkbox" className="mt-0.5" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>
        <span className="block text-xs font-semibold text-slate-700">{title}</span>
        {hint && <span className="block text-[11px] text-slate-500">{hint}</span>}
      </span>
    </label>
  );
}

function Section({
  name,
  summary,
  open,
  onToggle,
  children,
}: {
  name: SectionName;
  summary: string;
  open: boolean;
  onToggle: () => void;
  children: ReactNode;
}) {
  return (
    <div data-section={name} data-open={open ? 'true' : 'false'} className="rounded-(--panel-radius) border border-slate-200 bg-white">
      <button
        type="button"
        aria-expanded={open}
        onClick={onToggle}
        className="flex w-full items-center justify-between gap-2 px-3 py-2.5 text-left"
      >
        <span className="text-sm font-bold text-slate-800">{name}</span>
        <span className="flex items-center gap-1 text-[11px] text-slate-500">
          <span data-testid="section-summary">{summary}</span>
          <Icon name="chevronDown" size={14} className={open ? 'rotate-180' : ''} />
        </span>
      </button>
      {open && <div className="space-y-3 border-t border-slate-100 px-3 py-3">{children}</div>}
    </div>
  );
}

const chip = (on: boolean) =>
  `rounded-lg border px-2 py-1 text-xs font-semibold transition ${
    on ? 'border-indigo-500 bg-indigo-50 text-indigo-700' : 'border-slate-200 bg-white text-slate-600 hover:border-slate-300'
  }`;
const fieldLabel = 'mb-1 block text-xs font-semibold text-slate-600';
const selectCls = 'w-full rounded-lg border border-slate-200 bg-white px-2 py-1.5 text-xs text-slate-800';
const textCls = 'w-full rounded-lg border border-slate-200 px-2 py-1.5 text-xs text-slate-800';

export function CompressionSettings() {
  const { settings, setSettings } = useCompressionSettings();
  const files = useListedFiles();
  const [selected, setSelected] = useState<string>(() => (!settings.mode || settings.mode === 'smart' ? 'Smart Auto' : ''));
  const [openSection, setOpenSection] = useState<SectionName | null>('Images');
  const [custom, setCustom] = useState<CustomPreset[]>(loadCustomPresets);
  const [saving, setSaving] = useState(false);
  const [saveName, setSaveName] = useState('');

  const update = (changes: Partial<Settings>) => setSettings((s) => ({ ...s, ...changes }));
  const direct = (changes: Partial<Settings>) => {
    update(changes);
    setSelected('');
  };
  const nested = (key: 'metadata' | 'filenameOptions', changes: Record<string, unknown>) =>
    setSettings((s) => ({ ...s, [key]: { ...((s[key] as object | undefined) ?? {}), ...changes } }));

  // An older store or a watcher's preset may hold a resolution the panel does not offer.
  const resolution = settings.videoResolution;
  useEffect(() => {
    if ('videoResolution' in settings && !VIDEO_RESOLUTIONS.includes(String(resolution)))
      setSettings((s) => ({ ...s, videoResolution: '720p' }));
  }, [resolution, settings, setSettings]);

  // A queue of one kind opens that kind's section; names only, so progress updates leave it be.
  const namesKey = useMemo(() => files.map((f) => f.name).join('\u0000'), [files]);
  const [seenNames, setSeenNames] = useState(namesKey);
  if (seenNames !== namesKey) {
    setSeenNames(namesKey);
    const next = namesKey ? sectionForNames(namesKey.split('\u0000')) : null;
    if (next) setOpenSection(next);
  }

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
  const browseFolder = async () => {
    try {
      const folder = await selectOutputFolder();
      if (typeof folder === 'string' && folder) update({ outputFolder: folder });
    } catch (e) {
      console.error('Failed to select output folder:', e);
    }
  };
  const toggleSection = (name: SectionName) => setOpenSection((s) => (s === name ? null : name));

  const quality = typeof settings.quality === 'number' ? settings.quality : 85;
  const format = String(settings.outputFormat || 'original');
  const targetMB = typeof settings.targetSizeMB === 'number' ? settings.targetSizeMB : DEFAULT_TARGET_MB;
  const videoFormat = String(settings.videoFormat || 'mp4');
  const videoRes = String(settings.videoResolution || '720p');
  const gif = String(settings.gifOptimization || 'smart');
  const pdf = String(settings.pdfProfile || 'ebook');
  const inPlace = settings.outputMode === 'inplace';
  const renaming = (settings.filenameOptions ?? {}) as RenameOptions;
  const metadata = (settings.metadata ?? {}) as Record<string, unknown>;
  const firstName = files[0]?.name;
  const selectedIsCustom = !!selected && custom.some((p) => p.name === selected);
  const outputSummary = inPlace ? 'In-Place' : settings.outputFolder ? 'Custom folder' : 'Export folder';

  return (
    <div data-testid="settings-panel" className="space-y-3 text-slate-800">
      {/* Presets */}
      <div className="rounded-(--panel-radius) border border-slate-200 bg-white p-3">
        <div className="mb-2 flex items-center justify-between">
          <span className="text-sm font-bold">Preset</span>
          <button type="button" className="text-xs font-semibold text-indigo-600 hover:text-indigo-800" onClick={() => setSaving(true)}>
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
              <button type="button" title={`Delete "${p.name}"`} className="text-slate-400 hover:text-red-600" onClick={() => deletePreset(p.name)}>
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
              const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at < 0 || at === stops.length - 1 ? 0 : at + 1;
              e.preventDefault();
              stops[next].focus();
            }}
          >
            <div className="text-xs font-bold">Save Current Settings as Preset</div>
            <div className="text-[11px] text-slate-500">
              {`${quality}% • ${format.toUpperCase()}`} — Saves your current quality, format, video, target size, and renaming
              configuration.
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

      {/* Size target */}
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

      <Section name="Images" summary={`${quality}% • ${format.toUpperCase()}`} open={openSection === 'Images'} onToggle={() => toggleSection('Images')}>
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
          <select id="cs-format" className={selectCls} value={format} onChange={(e) => direct({ outputFormat: e.target.value })}>
            {OUTPUT_FORMATS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </div>
        <div className="flex items-center justify-between" title="Keeps original file if compression increases file size.">
          <span className="text-xs font-semibold text-slate-700">Smart Optimize</span>
          <Switch label="Smart Optimize" on={settings.onlyIfSmaller !== false} onChange={() => update({ onlyIfSmaller: settings.onlyIfSmaller === false })} />
        </div>
        {format === 'png' && <p className="text-[11px] text-amber-700">PNG conversion may increase file sizes for photos.</p>}
      </Section>

      <Section name="Videos" summary={`${videoRes} • ${videoFormat}`} open={openSection === 'Videos'} onToggle={() => toggleSection('Videos')}>
        <div>
          <label className={fieldLabel} htmlFor="cs-res">
            Resolution
          </label>
          <select id="cs-res" className={selectCls} value={videoRes} onChange={(e) => update({ videoResolution: e.target.value })}>
            <option value="480p">480p</option>
            <option value="720p">720p (HD)</option>
            <option value="1080p">1080p (FHD)</option>
            <option value="4k">4K (UHD)</option>
          </select>
        </div>
        <div>
          <label className={fieldLabel} htmlFor="cs-vformat">
            Format
          </label>
          <select id="cs-vformat" className={selectCls} value={videoFormat} onChange={(e) => update({ videoFormat: e.target.value })}>
            <optgroup label="Video Formats">
              <option value="mp4">MP4 (Universal)</option>
              <option value="webm">WEBM (Web & SEO)</option>
              <option value="mov">MOV (Apple)</option>
              <option value="mkv">MKV (Container)</option>
              <option value="gif">GIF (Animated)</option>
            </optgroup>
            <optgroup label="Audio Extraction">
              <option value="mp3">MP3 (Audio Extract)</option>
              <option value="m4a">M4A (AAC Audio)</option>
              <option value="wav">WAV (Lossless Audio)</option>
            </optgroup>
          </select>
        </div>
        {AUDIO_FORMATS.has(videoFormat) ? (
          <div>
            <label className={fieldLabel} htmlFor="cs-abr">
              Audio Quality
            </label>
            <select id="cs-abr" className={selectCls} value={String(settings.audioBitrate || '192k')} onChange={(e) => update({ audioBitrate: e.target.value })}>
              <option value="128k">128 kbps (Standard)</option>
              <option value="192k">192 kbps (High Quality)</option>
              <option value="320k">320 kbps (Max Quality)</option>
            </select>
            <p className="mt-1 text-[11px] text-slate-500">Extracts pure audio track from video file</p>
          </div>
        ) : (
          <>
            <div>
              <span className={fieldLabel}>Codec</span>
              <div className="flex gap-1.5">
                {[
                  ['h264', 'H.264'],
                  ['h265', 'H.265'],
                ].map(([v, l]) => (
                  <button key={v} type="button" className={chip((settings.videoCodec || 'h264') === v)} onClick={() => update({ videoCodec: v })}>
                    {l}
                  </button>
                ))}
              </div>
            </div>
            <div>
              <span className={fieldLabel}>Audio</span>
              <div className="flex gap-1.5">
                {[
                  ['keep', 'Keep Audio'],
                  ['mute', 'Mute Audio'],
                ].map(([v, l]) => (
                  <button key={v} type="button" className={chip((settings.videoAudio || 'keep') === v)} onClick={() => update({ videoAudio: v })}>
                    {l}
                  </button>
                ))}
              </div>
            </div>
          </>
        )}
      </Section>

      <Section name="GIFs & Animations" summary={GIF_SUMMARY[gif] ?? 'Smart Compress'} open={openSection === 'GIFs & Animations'} onToggle={() => toggleSection('GIFs & Animations')}>
        <div>
          <label className={fieldLabel} htmlFor="cs-gif">
            Optimization Mode
          </label>
          <select id="cs-gif" className={selectCls} value={gif} onChange={(e) => update({ gifOptimization: e.target.value })}>
            <option value="smart">Smart Compress (Lossy GIF optimization)</option>
            <option value="lossless">Lossless (Palette deduplication only)</option>
            <option value="webp">Convert to Animated WebP (90% smaller)</option>
          </select>
          <p className="mt-1 text-[11px] text-slate-500">
            Optimizes color palettes and reduces frame redundancy while maintaining smooth playback.
          </p>
        </div>
      </Section>

      <Section name="PDF Documents" summary={PDF_SUMMARY[pdf] ?? 'E-Book (Standard)'} open={openSection === 'PDF Documents'} onToggle={() => toggleSection('PDF Documents')}>
        <div>
          <label className={fieldLabel} htmlFor="cs-pdf">
            Compression Profile
          </label>
          <select id="cs-pdf" className={selectCls} value={pdf} onChange={(e) => update({ pdfProfile: e.target.value })}>
            <option value="screen">Screen (150 DPI — Best for email / web sharing)</option>
            <option value="ebook">E-Book (Standard — Balanced text & images)</option>
            <option value="print">Print (300 DPI — High quality preservation)</option>
            <option value="grayscale">Grayscale / B&W Scan (Government & Visa Portals &lt;2MB)</option>
          </select>
          <p className="mt-1 text-[11px] text-slate-500">Cleans redundant fonts, deduplicates streams, and optimizes embedded images.</p>
        </div>
      </Section>

      <Section name="Output & Renaming" summary={outputSummary} open={openSection === 'Output & Renaming'} onToggle={() => toggleSection('Output & Renaming')}>
        <div>
          <span className={fieldLabel}>Export Mode</span>
          <div className="grid grid-cols-2 gap-1.5">
            <button type="button" className={chip(!inPlace)} onClick={() => update({ outputMode: 'folder' })}>
              📁 New Folder
            </button>
            <button type="button" className={chip(inPlace)} onClick={() => update({ outputMode: 'inplace' })}>
              ⚠️ In-Place
            </button>
          </div>
        </div>
        {inPlace ? (
          <div className="rounded-lg border border-amber-300 bg-amber-50 p-2 text-[11px] text-amber-900">
            <div className="font-bold">⚠️ Replaces Original Files</div>
            <p>Overwrites files in-place without master backups. If you ever need to recompress, original master files will be lost.</p>
            <button type="button" className="mt-1 font-semibold text-indigo-700 underline" onClick={() => update({ outputMode: 'folder' })}>
              Switch to Safe Export Folder
            </button>
          </div>
        ) : (
          <>
            <div>
              <div className="mb-1 flex items-center justify-between">
                <span className="text-xs font-semibold text-slate-600">Destination Folder</span>
                {settings.outputFolder && (
                  <button type="button" className="text-[11px] font-semibold text-slate-500 hover:text-red-600" onClick={() => update({ outputFolder: '' })}>
                    Clear
                  </button>
                )}
              </div>
              <div className="flex items-center gap-2">
                <span data-testid="destination-folder" className="min-w-0 flex-1 truncate rounded-lg bg-slate-50 px-2 py-1.5 text-xs text-slate-700" title={settings.outputFolder || undefined}>
                  {settings.outputFolder || 'Prompt when compressing'}
                </span>
                <button type="button" className="rounded-lg border border-slate-200 px-2 py-1 text-xs font-semibold" onClick={() => void browseFolder()}>
                  {settings.outputFolder ? 'Change' : 'Browse'}
                </button>
              </div>
            </div>
            <Check
              title="Preserve folder structure"
              hint="Recreates nested subfolder hierarchy and filenames"
              checked={settings.preserveFolderStructure !== false}
              onChange={(v) => update({ preserveFolderStructure: v })}
            />
            {settings.preserveFolderStructure !== false && (
              <Check
                title="Include empty subfolders"
                hint="Recreates empty folders and non-media files"
                checked={settings.includeEmptyFolders !== false}
                onChange={(v) => update({ includeEmptyFolders: v })}
              />
            )}
            <Check
              title="Copy files with 0% savings"
              hint="Copies uncompressed originals to destination"
              checked={settings.copyUncompressed !== false}
              onChange={(v) => update({ copyUncompressed: v })}
            />
          </>
        )}
        <div className="border-t border-slate-100 pt-2">
          <div className="flex items-center justify-between">
            <span className="text-xs font-bold text-slate-700">Filename Renaming</span>
            <Switch label="Filename Renaming" on={renaming.enabled === true} onChange={(v) => nested('filenameOptions', { enabled: v })} />
          </div>
          {renaming.enabled === true && (
            <div className="mt-2 grid grid-cols-2 gap-2">
              {(
                [
                  ['prefix', 'Prefix', 'e.g. min_'],
                  ['suffix', 'Suffix', 'e.g. _compressed'],
                  ['replaceFrom', 'Find', 'e.g. IMG_'],
                  ['replaceTo', 'Replace With', 'e.g. Photo_'],
                ] as const
              ).map(([k, l, ph]) => (
                <label key={k} className="block">
                  <span className={fieldLabel}>{l}</span>
                  <input
                    type="text"
                    className={textCls}
                    placeholder={ph}
                    value={String(renaming[k] ?? '')}
                    onChange={(e) => nested('filenameOptions', { [k]: e.target.value })}
                  />
                </label>
              ))}
              {firstName !== undefined && (
                <div data-testid="rename-preview" className="col-span-2 truncate rounded-lg bg-slate-50 px-2 py-1.5 text-[11px] text-slate-600">
                  {firstName} → <b>{previewRename(firstName, renaming)}</b>
                </div>
              )}
            </div>
          )}
        </div>
        <div className="border-t border-slate-100 pt-2">
          <div className="flex items-center justify-between">
            <span className="text-xs font-bold text-slate-700">Metadata Preservation</span>
            <Switch label="Metadata Preservation" on={metadata.enabled === true} onChange={(v) => nested('metadata', { enabled: v })} />
          </div>
          {metadata.enabled === true && (
            <div className="mt-1">
              {(
                [
                  ['copyExif', 'EXIF Metadata', 'Camera, lens, GPS'],
                  ['copyIptc', 'IPTC Metadata', 'Copyright, author'],
                  ['copyXmp', 'XMP Metadata', 'Lightroom / Photoshop'],
                  ['preserveColorProfile', 'Color Profile (ICC)', 'Color accuracy'],
                  ['keepTimestamps', 'File Timestamps', 'Creation date'],
                ] as const
              ).map(([k, t, h]) => (
                <Check key={k} title={t} hint={h} checked={metadata[k] !== false} onChange={(v) => nested('metadata', { [k]: v })} />
              ))}
            </div>
          )}
        </div>
      </Section>
    </div>
  );
}

export default CompressionSettings;
