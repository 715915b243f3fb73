// The compress action's modal dialogs: where the output goes, the in-place warning, the video engine
// download and cloud-only files.
import { Modal } from '../../components/Modal';
import { FolderOptions, type FolderOptionTexts } from '../../components/settings/FolderOptions';
import { cloudDialogText } from '../../lib/batch';
import type { CompressionSettings } from '../../stores/settings';

const primary = 'rounded-lg bg-indigo-600 px-4 py-2 text-sm font-semibold text-white hover:bg-indigo-700';
const secondary = 'rounded-lg px-4 py-2 text-sm font-semibold text-slate-600 hover:bg-slate-100';

const DIALOG_FOLDER_TEXTS: FolderOptionTexts = {
  preserve: [
    'Preserve folder structure (Recommended)',
    'Maintains the exact nested subfolder hierarchy and retains original filenames for seamless drop-in replacement.',
  ],
  emptyFolders: ['Include empty subfolders', 'Also recreates empty folders and copies non-media files'],
  copyUnchanged: [
    'Copy files with 0% savings',
    'Copies uncompressed originals to destination if they cannot be reduced further',
  ],
};

function Option({
  checked,
  onChange,
  title,
  hint,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  title: string;
  hint: string;
}) {
  return (
    <label className="flex cursor-pointer items-start gap-2 rounded-lg border border-slate-200 p-2.5">
      <input type="checkbox" className="mt-0.5" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>
        <span className="block text-sm font-semibold text-slate-800">{title}</span>
        <span className="block text-xs text-slate-500">{hint}</span>
      </span>
    </label>
  );
}

export function OutputFolderDialog({
  settings,
  showFolderOptions,
  onChange,
  onCancel,
  onChoose,
  onInPlace,
}: {
  settings: CompressionSettings;
  showFolderOptions: boolean;
  onChange: (changes: Partial<CompressionSettings>) => void;
  onCancel: () => void;
  onChoose: () => void;
  onInPlace: () => void;
}) {
  return (
    <Modal onClose={onCancel} labelledBy="output-folder-title" testId="output-folder-dialog">
      <div className="space-y-3 p-5">
        <h2 id="output-folder-title" className="text-lg font-bold text-slate-900">
          Select Output Folder
        </h2>
        <p className="text-sm text-slate-600">
          Choose a destination on your device to save the beautifully optimized files.
        </p>
        {showFolderOptions && (
          <div className="space-y-2">
            <FolderOptions settings={settings} onChange={onChange} texts={DIALOG_FOLDER_TEXTS} Option={Option} />
          </div>
        )}
        <div className="flex justify-end gap-2 pt-1">
          <button type="button" className={secondary} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className={primary} onClick={onChoose}>
            Choose Folder
          </button>
        </div>
        <button
          type="button"
          className="w-full text-center text-xs font-semibold text-amber-700 hover:underline"
          onClick={onInPlace}
        >
          Need to replace original files in-place instead?
        </button>
      </div>
    </Modal>
  );
}

export function InPlaceWarningDialog({
  onSafeExport,
  onConfirm,
  onClose,
}: {
  onSafeExport: () => void;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <Modal onClose={onClose} labelledBy="in-place-title" testId="in-place-dialog" width="max-w-lg">
      <div className="space-y-3 p-5">
        <h2 id="in-place-title" className="text-lg font-bold text-slate-900">
          Permanently Replace Original Files?
        </h2>
        <div className="text-sm font-bold text-red-600">High Risk of Accidental Data Loss</div>
        <p className="text-sm text-slate-600">
          This action replaces your original files in-place. If you ever want to recompress with different quality
          settings, higher resolution, or revert to original masters, you <strong>cannot do so</strong> because original
          uncompressed files will be permanently overwritten.
        </p>
        <div className="rounded-lg border border-emerald-200 bg-emerald-50 p-3 text-sm text-emerald-900">
          <div className="font-bold">💡 Recommended Safe Alternative</div>
          <p>
            Choose <strong>Export to New Folder</strong> with <strong>Preserve folder structure</strong> enabled. Once
            you confirm the optimized output looks exactly as needed, just change the root folder name and replace it on
            your server or project!
          </p>
        </div>
        <div className="flex flex-col gap-2 pt-1">
          <button type="button" className={primary} onClick={onSafeExport}>
            Switch to Safe Export Folder
          </button>
          <button
            type="button"
            className="rounded-lg border border-red-200 px-4 py-2 text-sm font-semibold text-red-600 hover:bg-red-50"
            onClick={onConfirm}
          >
            I Understand, Replace Originals In-Place
          </button>
        </div>
      </div>
    </Modal>
  );
}

/** Asks before a queue this long is emptied: putting thousands of files back is no small job. */
export const CLEAR_QUEUE_CONFIRM_FROM = 50;

export function ClearQueueDialog({
  count,
  onConfirm,
  onClose,
}: {
  count: number;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <Modal onClose={onClose} labelledBy="clear-queue-title" testId="clear-queue-dialog">
      <div className="space-y-3 p-5">
        <h2 id="clear-queue-title" className="text-lg font-bold text-slate-900">
          Clear the Queue?
        </h2>
        <p className="text-sm text-slate-600">
          All {count.toLocaleString()} files leave the queue, with their results and per-file settings. The files on
          your disk are not touched.
        </p>
        <div className="flex justify-end gap-2 pt-1">
          <button
            type="button"
            autoFocus
            className="rounded-lg px-4 py-2 text-sm font-semibold text-slate-600 hover:bg-slate-100"
            onClick={onClose}
          >
            Keep Files
          </button>
          <button
            type="button"
            className="rounded-lg bg-red-600 px-4 py-2 text-sm font-semibold text-white hover:bg-red-500"
            onClick={onConfirm}
          >
            Clear Queue
          </button>
        </div>
      </div>
    </Modal>
  );
}

export interface DownloadProgress {
  percent?: number;
  bytesDownloaded?: number;
  totalBytes?: number;
}

export function EngineDownloadDialog({ progress }: { progress: DownloadProgress | null }) {
  const percent = Math.max(0, Math.min(100, Number(progress?.percent) || 0));
  const mb = ((Number(progress?.bytesDownloaded) || 0) / 1048576).toFixed(1);
  return (
    <Modal labelledBy="engine-title" testId="engine-dialog" dismissable={false}>
      <div className="space-y-3 p-5">
        <h2 id="engine-title" className="text-lg font-bold text-slate-900">
          Downloading Video Engine
        </h2>
        <p className="text-sm text-slate-600">
          We are downloading the required engine for secure offline video compression. This only happens once!
        </p>
        <div className="h-2 overflow-hidden rounded-full bg-slate-100">
          <div className="h-full bg-indigo-600 transition-all" style={{ width: `${percent}%` }} />
        </div>
        <div className="flex justify-between text-xs text-slate-500">
          <span>{mb} MB</span>
          <span>{Math.round(percent)}%</span>
        </div>
      </div>
    </Modal>
  );
}

export function CloudFilesDialog({
  count,
  onAnswer,
}: {
  count: number;
  onAnswer: (choice: 'skip' | 'download' | 'cancel') => void;
}) {
  return (
    <Modal onClose={() => onAnswer('cancel')} labelledBy="cloud-title" testId="cloud-dialog">
      <div className="space-y-3 p-5">
        <h2 id="cloud-title" className="text-lg font-bold text-slate-900">
          Cloud Files Detected
        </h2>
        <p className="text-sm text-slate-600">{cloudDialogText(count)}</p>
        <p className="text-sm text-slate-600">
          The app can auto-download them temporarily, compress them, then delete the local copy.
        </p>
        <div className="flex flex-col gap-2 pt-1">
          <button type="button" className={secondary + ' border border-slate-200'} onClick={() => onAnswer('skip')}>
            Skip cloud files, compress the rest
          </button>
          <button type="button" className={primary} onClick={() => onAnswer('download')}>
            ☁️ Auto-Download & Compress
          </button>
          <button type="button" className={secondary} onClick={() => onAnswer('cancel')}>
            Cancel
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function CloudFetchDialog({ k, n, name }: { k: number; n: number; name: string }) {
  return (
    <Modal labelledBy="cloud-fetch-title" testId="cloud-fetch-dialog" dismissable={false}>
      <div className="space-y-2 p-5">
        <h2 id="cloud-fetch-title" className="text-lg font-bold text-slate-900">
          Downloading from Cloud
        </h2>
        <p className="text-sm text-slate-600">{`Downloading ${k} of ${n}: ${name}`}</p>
        <p className="text-xs text-slate-500">Files will be deleted after compression</p>
      </div>
    </Modal>
  );
}
