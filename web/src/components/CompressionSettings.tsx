// The compression settings panel: presets, the size target and five folding sections. It edits the
// page's one settings object, which is stored on every change.
import { useEffect, useMemo, useState } from 'react';
import { PAGE_VIDEO_EXTENSIONS } from '../lib/formats.gen';
import { lowerExtension } from '../lib/queue';
import { loadCustomPresets, type CustomPreset } from '../lib/presets';
import { useCompressionSettings, type CompressionSettings as Settings } from '../stores/settings';
import { useListedFiles } from '../stores/files';
import { GifSection, PdfSection } from './settings/GifAndPdfSections';
import { ImagesSection } from './settings/ImagesSection';
import { OutputSection } from './settings/OutputSection';
import type { SectionName } from './settings/parts';
import { PresetCard } from './settings/PresetCard';
import { TargetSizeCard } from './settings/TargetSizeCard';
import { VIDEO_RESOLUTIONS, VideosSection } from './settings/VideosSection';

export { isQualityStepChosen, QUALITY_STEPS } from './settings/ImagesSection';
export type { SectionName } from './settings/parts';
export { isTargetPickChosen, parseTargetMB, TARGET_SIZE_PICKS } from './settings/TargetSizeCard';

/** The section a queue of these names opens, or null when the open one stays. */
export function sectionForNames(names: string[]): SectionName | null {
  if (names.length === 0) return null;
  const exts = names.map((n) => lowerExtension(n));
  if (exts.every((e) => e === 'pdf')) return 'PDF Documents';
  if (exts.every((e) => PAGE_VIDEO_EXTENSIONS.has(e))) return 'Videos';
  if (exts.every((e) => e === 'gif' || e === 'apng')) return 'GIFs & Animations';
  return null;
}

export function CompressionSettings() {
  const { settings, setSettings } = useCompressionSettings();
  const files = useListedFiles();
  const [selected, setSelected] = useState<string>(() =>
    !settings.mode || settings.mode === 'smart' ? 'Smart Auto' : '',
  );
  const [openSection, setOpenSection] = useState<SectionName | null>('Images');
  const [custom, setCustom] = useState<CustomPreset[]>(loadCustomPresets);

  const update = (changes: Partial<Settings>) => setSettings((s) => ({ ...s, ...changes }));
  // A setting changed by hand is no longer the preset's.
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

  const toggleSection = (name: SectionName) => setOpenSection((s) => (s === name ? null : name));
  const sectionProps = (name: SectionName) => ({ open: openSection === name, onToggle: () => toggleSection(name) });

  return (
    <div data-testid="settings-panel" className="space-y-3 text-slate-800">
      <PresetCard
        settings={settings}
        setSettings={setSettings}
        selected={selected}
        setSelected={setSelected}
        custom={custom}
        setCustom={setCustom}
      />
      <TargetSizeCard settings={settings} direct={direct} />
      <ImagesSection settings={settings} update={update} direct={direct} {...sectionProps('Images')} />
      <VideosSection settings={settings} update={update} {...sectionProps('Videos')} />
      <GifSection settings={settings} update={update} {...sectionProps('GIFs & Animations')} />
      <PdfSection settings={settings} update={update} {...sectionProps('PDF Documents')} />
      <OutputSection
        settings={settings}
        update={update}
        nested={nested}
        firstName={files[0]?.name}
        {...sectionProps('Output & Renaming')}
      />
    </div>
  );
}

export default CompressionSettings;
