// The output section: a folder or in place, the folder's choices, renaming and metadata.
import { selectOutputFolder } from '../../lib/bridge';
import { previewRename, type RenameOptions } from '../../lib/renaming';
import type { CompressionSettings as Settings } from '../../stores/settings';
import { FolderOptions, type FolderOptionTexts } from './FolderOptions';
import { Check, fieldLabel, chip, Section, Switch, textCls } from './parts';

const PANEL_FOLDER_TEXTS: FolderOptionTexts = {
  preserve: ['Preserve folder structure', 'Recreates nested subfolder hierarchy and filenames'],
  emptyFolders: ['Include empty subfolders', 'Recreates empty folders and non-media files'],
  copyUnchanged: ['Copy files with 0% savings', 'Copies uncompressed originals to destination'],
};

export function OutputSection({
  settings,
  update,
  nested,
  firstName,
  open,
  onToggle,
}: {
  settings: Settings;
  update: (changes: Partial<Settings>) => void;
  nested: (key: 'metadata' | 'filenameOptions', changes: Record<string, unknown>) => void;
  /** The first queued file's name, for the renaming preview. */
  firstName: string | undefined;
  open: boolean;
  onToggle: () => void;
}) {
  const browseFolder = async () => {
    try {
      const folder = await selectOutputFolder();
      if (typeof folder === 'string' && folder) update({ outputFolder: folder });
    } catch (e) {
      console.error('Failed to select output folder:', e);
    }
  };
  const inPlace = settings.outputMode === 'inplace';
  const renaming = (settings.filenameOptions ?? {}) as RenameOptions;
  const metadata = (settings.metadata ?? {}) as Record<string, unknown>;
  const outputSummary = inPlace ? 'In-Place' : settings.outputFolder ? 'Custom folder' : 'Export folder';
  return (
    <Section name="Output & Renaming" summary={outputSummary} open={open} onToggle={onToggle}>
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
          <p>
            Overwrites files in-place without master backups. If you ever need to recompress, original master files will
            be lost.
          </p>
          <button
            type="button"
            className="mt-1 font-semibold text-indigo-700 underline"
            onClick={() => update({ outputMode: 'folder' })}
          >
            Switch to Safe Export Folder
          </button>
        </div>
      ) : (
        <>
          <div>
            <div className="mb-1 flex items-center justify-between">
              <span className="text-xs font-semibold text-slate-600">Destination Folder</span>
              {settings.outputFolder && (
                <button
                  type="button"
                  className="text-[11px] font-semibold text-slate-500 hover:text-red-600"
                  onClick={() => update({ outputFolder: '' })}
                >
                  Clear
                </button>
              )}
            </div>
            <div className="flex items-center gap-2">
              <span
                data-testid="destination-folder"
                className="min-w-0 flex-1 truncate rounded-lg bg-slate-50 px-2 py-1.5 text-xs text-slate-700"
                title={settings.outputFolder || undefined}
              >
                {settings.outputFolder || 'Prompt when compressing'}
              </span>
              <button
                type="button"
                className="rounded-lg border border-slate-200 px-2 py-1 text-xs font-semibold"
                onClick={() => void browseFolder()}
              >
                {settings.outputFolder ? 'Change' : 'Browse'}
              </button>
            </div>
          </div>
          <FolderOptions settings={settings} onChange={update} texts={PANEL_FOLDER_TEXTS} Option={Check} />
        </>
      )}
      <div className="border-t border-slate-100 pt-2">
        <div className="flex items-center justify-between">
          <span className="text-xs font-bold text-slate-700">Filename Renaming</span>
          <Switch
            label="Filename Renaming"
            on={renaming.enabled === true}
            onChange={(v) => nested('filenameOptions', { enabled: v })}
          />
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
              <div
                data-testid="rename-preview"
                className="col-span-2 truncate rounded-lg bg-slate-50 px-2 py-1.5 text-[11px] text-slate-600"
              >
                {firstName} → <b>{previewRename(firstName, renaming)}</b>
              </div>
            )}
          </div>
        )}
      </div>
      <div className="border-t border-slate-100 pt-2">
        <div className="flex items-center justify-between">
          <span className="text-xs font-bold text-slate-700">Metadata Preservation</span>
          <Switch
            label="Metadata Preservation"
            on={metadata.enabled === true}
            onChange={(v) => nested('metadata', { enabled: v })}
          />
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
              <Check
                key={k}
                title={t}
                hint={h}
                checked={metadata[k] !== false}
                onChange={(v) => nested('metadata', { [k]: v })}
              />
            ))}
          </div>
        )}
      </div>
    </Section>
  );
}
