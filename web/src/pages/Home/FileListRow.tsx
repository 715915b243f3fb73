// One queue entry as a list row, with its details, and the preview of an original or an output.
import { memo, useEffect, useRef, useState } from 'react';
import { getImageBase64, getMediaUrl, openOutputFolder } from '../../lib/bridge';
import { DRAWN_IMAGE_EXTENSIONS, ROW_VIDEO_EXTENSIONS, VIDEO_EXTENSIONS } from '../../lib/formats.gen';
import { formatBytes, savedPercentWhole } from '../../lib/format';
import { pdfThumbnail } from '../../lib/thumbnails';
import {
  folderText,
  folderTooltip,
  isFailedStatus,
  isFinishedStatus,
  isRunningStatus,
  lowerExtension,
  entryKey,
  type QueueFile,
} from '../../lib/queue';
import { useFilesActions } from '../../stores/files';
import { Icon } from '../../components/icons';

const ROW_VIDEO_TYPES = new Set([...ROW_VIDEO_EXTENSIONS].map((e) => e.toUpperCase()));

export function rowStatusText(f: QueueFile): string {
  if (isRunningStatus(f.status))
    return typeof f.progressPercent === 'number' ? `OPTIMIZING (${Math.round(f.progressPercent)}%)` : 'OPTIMIZING';
  if (isFinishedStatus(f.status)) return 'OPTIMIZED';
  if (isFailedStatus(f.status)) return 'FAILED';
  return String(f.status ?? '').toUpperCase();
}

export interface Preview {
  title: string;
  url: string;
  /** The file the picture came from, when the web view reads it itself: a failed load falls back to the native picture. */
  file?: string;
}

const isDataImage = (v: unknown): v is string => typeof v === 'string' && v.startsWith('data:image/');

/** What "View Original" and "View Compressed" show: a picture, or null after handing it elsewhere. */
export async function previewOf(path: string, kind: 'Original' | 'Compressed'): Promise<Preview | null | 'none'> {
  if (!path) return null;
  const ext = lowerExtension(path);
  if (VIDEO_EXTENSIONS.has(ext)) {
    await openOutputFolder(path);
    return null;
  }
  // The native picture is a thumbnail; formats the web view draws are shown from the file at full size.
  if (DRAWN_IMAGE_EXTENSIONS.has(ext)) return { title: `${kind} Image`, url: getMediaUrl(path), file: path };
  const native = await getImageBase64(path).catch(() => null);
  if (ext === 'pdf') {
    if (isDataImage(native)) return { title: `${kind} PDF`, url: native };
    const rendered = await pdfThumbnail(getMediaUrl(path), 1200, 1200).catch(() => null);
    if (rendered) return { title: `${kind} PDF`, url: rendered };
  }
  if (isDataImage(native)) return { title: `${kind} Image`, url: native };
  return 'none';
}

export function FilePreviewModal({ preview, onClose }: { preview: Preview; onClose: () => void }) {
  const [url, setUrl] = useState(preview.url);
  const [fellBack, setFellBack] = useState(false);
  const closeRef = useRef(onClose);
  useEffect(() => {
    closeRef.current = onClose;
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const onError = () => {
    if (!preview.file || fellBack) return;
    setFellBack(true);
    void getImageBase64(preview.file)
      .catch(() => null)
      .then((native) => {
        if (isDataImage(native)) setUrl(native);
        else {
          window.alert('Unable to load image.');
          closeRef.current();
        }
      });
  };
  return (
    <div
      data-testid="file-preview"
      role="dialog"
      aria-label={preview.title}
      className="fixed inset-0 z-[9000] flex flex-col items-center justify-center bg-black/80 p-6"
      onClick={onClose}
    >
      <button
        type="button"
        aria-label="Close"
        className="absolute right-5 top-4 text-3xl leading-none text-white/80 hover:text-white"
        onClick={onClose}
      >
        ×
      </button>
      <div className="mb-3 text-sm font-bold text-white">{preview.title}</div>
      <div className="flex min-h-0 w-full flex-1 items-center justify-center">
        <img
          src={url}
          alt={preview.title}
          onError={onError}
          className="max-h-full max-w-full rounded-(--panel-radius) object-contain"
          onClick={(e) => e.stopPropagation()}
        />
      </div>
    </div>
  );
}

function FileListRowInner({ file, onPreview }: { file: QueueFile; onPreview: (p: Preview) => void }) {
  const { updateFileSelection } = useFilesActions();
  const [open, setOpen] = useState(false);
  const key = entryKey(file);
  const size = typeof file.size === 'number' ? file.size : 0;
  const compressed = typeof file.compressedSize === 'number' ? file.compressedSize : null;
  const pct = compressed !== null && size > 0 ? savedPercentWhole(size, compressed) : null;
  const folder = folderText(file);
  const isVideo = ROW_VIDEO_TYPES.has(String(file.type ?? '').toUpperCase());

  const view = async (path: string, kind: 'Original' | 'Compressed') => {
    const p = await previewOf(path, kind);
    if (p === 'none') window.alert('Unable to load image.');
    else if (p) onPreview(p);
  };

  return (
    <div data-testid="file-row" data-key={key} className="border-b border-slate-100">
      <div
        className="flex h-[72px] cursor-pointer items-center gap-3 px-3 hover:bg-slate-50"
        onClick={() => setOpen((o) => !o)}
      >
        <input
          type="checkbox"
          aria-label={`Select ${file.name}`}
          checked={!!file.isSelected}
          onClick={(e) => e.stopPropagation()}
          onChange={(e) => updateFileSelection(key, e.target.checked)}
        />
        <span className="text-slate-400">
          <Icon name={isVideo ? 'video' : 'image'} size={18} />
        </span>
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold text-slate-800">{file.name}</div>
          <div className="flex flex-wrap items-center gap-x-2 text-[11px] text-slate-500">
            <span data-testid="row-status" className="font-bold">
              {rowStatusText(file)}
            </span>
            <span>{formatBytes(size)}</span>
            {folder && (
              <span className="truncate" title={folderTooltip(file) ?? undefined}>
                📁 {folder}
              </span>
            )}
            {pct !== null && <span className="font-semibold text-emerald-600">{pct}% smaller</span>}
          </div>
        </div>
      </div>
      {open && (
        <div
          data-testid="row-details"
          className="grid grid-cols-2 gap-x-4 gap-y-1 bg-slate-50 px-10 py-2 text-xs text-slate-600"
        >
          <span>Original: {formatBytes(size)}</span>
          {compressed !== null && <span>Compressed: {formatBytes(compressed)}</span>}
          <span>Dimensions: N/A</span>
          {compressed !== null && (
            <span>
              Saved: {formatBytes(size - compressed)} ({pct}%)
            </span>
          )}
          <div className="col-span-2 mt-1 flex gap-2">
            <button
              type="button"
              className="rounded-md border border-slate-200 bg-white px-2 py-1 font-semibold"
              onClick={() => void view(String(file.path ?? ''), 'Original')}
            >
              View Original
            </button>
            {compressed !== null && (
              <button
                type="button"
                className="rounded-md border border-slate-200 bg-white px-2 py-1 font-semibold"
                onClick={() => void view(String(file.compressedPath ?? ''), 'Compressed')}
              >
                View Compressed
              </button>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

export const FileListRow = memo(FileListRowInner);
