// The drop zone's own window: files dropped, browsed or pasted here are compressed at once with the
// quick mode over the main window's stored settings, with a progress ring and then the saving. The
// window has no providers: settings come straight from local storage and there is no toast host.
import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import {
  compressClipboardImage,
  getFileSize,
  getFloatingDropzoneStatus,
  getPathForFile,
  hideFloatingDropzone,
  listenChannel,
  onWindowDragDrop,
  openOutputFolder,
  scanDroppedPaths,
  selectImages,
  setPopoverPinned,
  showMainWindow,
  trackEvent,
} from '../../lib/bridge';
import { compressBatch, fileEntry, followBatchProgress } from '../../lib/batch';
import { errorText, isCommandFailure } from '../../lib/errors';
import { formatBytes, formatPercent } from '../../lib/format';
import {
  dropOptions,
  dropType,
  DROPZONE_SUCCESS_MS,
  QUICK_MODE_KEYS,
  QUICK_MODES,
  quickModeOptions,
  ringPercent,
  storedDropSettings,
  storedOutputFolder,
  type QuickMode,
} from '../../lib/dropzone';
import type { ClipboardCompressionResult } from '../../lib/bridge/commandTable.gen';
import type { ScannedFile } from '../../lib/queue';
import { pasteKeyLabel, showFolderLabel } from '../../lib/platformNames';
import { dragRegion } from '../../lib/shell';
import { Icon } from '../../components/icons';

type Status = 'idle' | 'compressing' | 'success' | 'error';

interface DropzoneResult {
  totalOriginalSize: number;
  totalCompressedSize: number;
  totalSavingsPercentage: number;
  totalFilesCount?: number;
  outputPath?: string;
  isClipboard?: boolean;
}

const CATEGORY = 'FloatingDropzone';
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);
const asRecords = (v: unknown): ScannedFile[] =>
  Array.isArray(v) ? v.filter((r): r is ScannedFile => !!r && typeof r === 'object' && typeof r.path === 'string') : [];
// The rejection's message: its text, or the message it carries; nothing for anything else (an
// object without a message must not show as "[object Object]").
const rejectionText = (e: unknown): string => {
  if (typeof e === 'string' || isCommandFailure(e)) return errorText(e);
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string')
    return (e as { message: string }).message;
  return '';
};

// The clipboard's image is written back to the clipboard: there is no folder to show.
function clipboardResult(a: Partial<ClipboardCompressionResult>): DropzoneResult {
  return {
    totalOriginalSize: num(a.originalSize),
    totalCompressedSize: num(a.compressedSize),
    totalSavingsPercentage: num(a.savedPercentage),
    isClipboard: true,
  };
}

/** Stored settings that replace originals ask first, as the main window does. */
function storedInPlace(): boolean {
  try {
    const s = JSON.parse(storedDropSettings() ?? 'null') as { outputMode?: unknown } | null;
    return !!s && s.outputMode === 'inplace';
  } catch {
    return false;
  }
}

function Ring({ percent }: { percent: number }) {
  const r = 42;
  const c = 2 * Math.PI * r;
  return (
    <div className="relative h-28 w-28">
      <svg viewBox="0 0 100 100" className="h-full w-full -rotate-90">
        <circle cx="50" cy="50" r={r} fill="none" stroke="rgba(255,255,255,0.12)" strokeWidth="8" />
        <circle
          cx="50"
          cy="50"
          r={r}
          fill="none"
          stroke="#60a5fa"
          strokeWidth="8"
          strokeLinecap="round"
          strokeDasharray={c}
          strokeDashoffset={c * (1 - Math.min(100, Math.max(0, percent)) / 100)}
          className="transition-[stroke-dashoffset] duration-300"
        />
      </svg>
      <div
        data-testid="dropzone-percent"
        className="absolute inset-0 flex items-center justify-center text-xl font-bold"
      >
        {percent}%
      </div>
    </div>
  );
}

export default function FloatingDropzone() {
  const [isDragOver, setIsDragOver] = useState(false);
  const [status, setStatus] = useState<Status>('idle');
  const [progressPercent, setProgressPercent] = useState(0);
  const [totalFiles, setTotalFiles] = useState(0);
  const [completedFiles, setCompletedFiles] = useState(0);
  const [result, setResult] = useState<DropzoneResult | null>(null);
  const [errorMessage, setErrorMessage] = useState('');
  const [clipboardBusy, setClipboardBusy] = useState(false);
  const [quickMode, setQuickMode] = useState<QuickMode>('smart');
  // Whether the window stays above others: the stored state, then every change the native side announces.
  const [pinned, setPinned] = useState(false);
  // Files of a drop held until the user confirms replacing originals.
  const [pendingInPlace, setPendingInPlace] = useState<ScannedFile[] | null>(null);
  const mode = useRef(quickMode);
  useEffect(() => {
    mode.current = quickMode;
  }, [quickMode]);

  const runBatch = useCallback(async (files: ScannedFile[]) => {
    if (files.length === 0) return;
    setStatus('compressing');
    setProgressPercent(15);
    setTotalFiles(files.length);
    setCompletedFiles(0);
    setErrorMessage('');
    const sizes = await Promise.all(
      files.map((f) =>
        getFileSize(f.path).then(
          (n) => (typeof n === 'number' ? n : Number(f.size) || 0),
          () => Number(f.size) || 0,
        ),
      ),
    );
    const entries = files.map((f, i) => fileEntry({ name: f.name, path: f.path, size: sizes[i] }, dropType(f.name)));
    const outputFolder = storedOutputFolder();
    const options = dropOptions(mode.current, storedDropSettings());
    trackEvent({ action: 'dropzone_compress_start', category: CATEGORY, label: `Files: ${files.length}` });
    try {
      const end = await compressBatch({ entries, outputFolder, options });
      if (end.ok) {
        const { answer } = end;
        // The first file's output, else the folder the batch wrote into.
        const outputPath = end.results[0]?.compressedFilePath || outputFolder || undefined;
        setProgressPercent(100);
        setStatus('success');
        setResult({
          totalOriginalSize: num(answer.totalOriginalSize),
          totalCompressedSize: num(answer.totalCompressedSize),
          totalSavingsPercentage: num(answer.totalSavingsPercentage),
          totalFilesCount: num(answer.totalFilesCount),
          outputPath,
        });
        trackEvent({
          action: 'dropzone_compress_success',
          category: CATEGORY,
          label: `Saved: ${String(answer.totalSavingsPercentage)}%`,
        });
      } else {
        const message = end.message || 'Compression failed';
        setStatus('error');
        setErrorMessage(message);
        trackEvent({ action: 'dropzone_compress_fail', category: CATEGORY, label: message });
      }
    } catch (e) {
      console.error('[TopBarDropzone] Drop compression failed:', e);
      const message = rejectionText(e);
      setStatus('error');
      setErrorMessage(message || 'An error occurred during compression');
      trackEvent({ action: 'dropzone_compress_error', category: CATEGORY, label: message });
    }
  }, []);

  const start = useCallback(
    (files: ScannedFile[]) => {
      if (files.length === 0) return;
      if (storedInPlace()) setPendingInPlace(files);
      else void runBatch(files);
    },
    [runBatch],
  );

  const scanAndRun = useCallback(
    async (paths: string[]) => {
      if (paths.length === 0) return;
      start(asRecords(await scanDroppedPaths(paths, true)));
    },
    [start],
  );

  // Renewed with the quick mode, so a drop uses the mode chosen at that moment.
  useEffect(
    () =>
      onWindowDragDrop(
        (paths) => {
          setIsDragOver(false);
          scanAndRun(paths).catch((e) => console.error('[FloatingDropzone] Drop processing failed:', e));
        },
        (hovering) => setIsDragOver(hovering),
      ),
    [quickMode, scanAndRun],
  );

  useEffect(() => {
    // Every batch moves the ring, this window's or the main window's.
    const offProgress = followBatchProgress((p) => {
      const pct = ringPercent(p);
      if (pct === null) return;
      setCompletedFiles(p.completed as number);
      setTotalFiles(p.total as number);
      setProgressPercent(pct);
      setStatus('compressing');
    });
    const offClipboard = listenChannel('clipboard-compression-complete', (p) => {
      if (!p || p.success !== true) return;
      setStatus('success');
      setResult(clipboardResult(p));
    });
    const takePinned = (p: unknown) => {
      const value = (p as { pinned?: unknown } | null)?.pinned;
      if (typeof value === 'boolean') setPinned(value);
    };
    const offStatus = listenChannel('floating-dropzone-status-changed', takePinned);
    void getFloatingDropzoneStatus().then(takePinned, () => {});
    // A file dropped anywhere in the window must never be opened by the web view.
    const prevent = (e: Event) => e.preventDefault();
    window.addEventListener('dragover', prevent);
    window.addEventListener('drop', prevent);
    return () => {
      offProgress();
      offClipboard();
      offStatus();
      window.removeEventListener('dragover', prevent);
      window.removeEventListener('drop', prevent);
    };
  }, []);

  // The success view goes back to idle by itself; an earlier change of status drops the timer.
  useEffect(() => {
    if (status !== 'success') return;
    const t = window.setTimeout(() => {
      setStatus('idle');
      setResult(null);
      setProgressPercent(0);
    }, DROPZONE_SUCCESS_MS);
    return () => window.clearTimeout(t);
  }, [status]);

  const onPageDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    setIsDragOver(false);
    const paths: string[] = [];
    for (const file of Array.from(e.dataTransfer?.files ?? [])) {
      const own = (file as File & { path?: unknown }).path;
      let p = typeof own === 'string' ? own : '';
      if (!p) {
        try {
          p = getPathForFile(file);
        } catch (err) {
          console.error('getPathForFile failed:', err);
        }
      }
      if (p) paths.push(p);
    }
    if (paths.length === 0) {
      console.log('[Dropzone] No files with valid path');
      return;
    }
    scanAndRun(paths).catch((err) => console.error('[Dropzone] Drop failed:', err));
  };

  const browse = async () => {
    try {
      start(asRecords(await selectImages()));
    } catch (e) {
      console.error('Browse failed:', e);
    }
  };

  const togglePinned = async () => {
    const next = !pinned;
    setPinned(next);
    try {
      await setPopoverPinned(next);
    } catch (e) {
      console.error('Failed to pin the drop zone:', e);
      setPinned(!next);
    }
  };

  const paste = async () => {
    setClipboardBusy(true);
    setStatus('compressing');
    setProgressPercent(30);
    setErrorMessage('');
    try {
      const answer: Partial<ClipboardCompressionResult> =
        (await compressClipboardImage(quickModeOptions(mode.current))) ?? {};
      setClipboardBusy(false);
      if (answer.success === true) {
        setProgressPercent(100);
        setStatus('success');
        setResult(clipboardResult(answer));
      } else {
        setStatus('error');
        setErrorMessage('No image found on clipboard');
      }
    } catch (e) {
      setClipboardBusy(false);
      setStatus('error');
      setErrorMessage(rejectionText(e) || 'Clipboard compression failed');
    }
  };

  const tint = isDragOver
    ? 'border-blue-400 bg-blue-500/20'
    : status === 'compressing'
      ? 'border-blue-400/60 bg-blue-500/10'
      : status === 'success'
        ? 'border-emerald-400/70 bg-emerald-500/10'
        : status === 'error'
          ? 'border-slate-500 bg-slate-500/15'
          : 'border-white/25 bg-white/5';

  let body;
  if (pendingInPlace) {
    body = (
      <div data-testid="dropzone-inplace" className="flex flex-col items-center gap-2 px-3 text-center">
        <Icon name="alert" size={30} className="text-amber-400" />
        <div className="text-sm font-bold">Permanently Replace Original Files?</div>
        <p className="text-[11px] text-white/70">
          Your settings replace the original files in-place; they cannot be recovered afterwards.
        </p>
        <button
          type="button"
          className="rounded-lg bg-red-600 px-3 py-1.5 text-xs font-semibold hover:bg-red-500"
          onClick={() => {
            const files = pendingInPlace;
            setPendingInPlace(null);
            void runBatch(files);
          }}
        >
          I Understand, Replace Originals In-Place
        </button>
        <button type="button" className="text-xs text-white/70 hover:underline" onClick={() => setPendingInPlace(null)}>
          Cancel
        </button>
      </div>
    );
  } else if (status === 'compressing') {
    body = (
      <div className="flex flex-col items-center gap-2">
        <Ring percent={progressPercent} />
        <div className="text-sm font-semibold">Compressing files...</div>
        {totalFiles > 1 && (
          <div data-testid="dropzone-count" className="text-xs text-white/70">
            {completedFiles} of {totalFiles} completed
          </div>
        )}
      </div>
    );
  } else if (status === 'success' && result) {
    body = (
      <div className="flex flex-col items-center gap-2 text-center">
        <div className="flex h-14 w-14 items-center justify-center rounded-full bg-emerald-500/25 text-emerald-300">
          <Icon name="check" size={30} strokeWidth={3} />
        </div>
        <div data-testid="dropzone-saved" className="text-lg font-bold">
          Saved {formatPercent(result.totalSavingsPercentage)}
        </div>
        <div data-testid="dropzone-sizes" className="text-xs text-white/70">
          {formatBytes(result.totalOriginalSize)} → {formatBytes(result.totalCompressedSize)}
        </div>
        {result.isClipboard && (
          <span className="rounded-full bg-blue-500/25 px-2 py-0.5 text-[11px] font-semibold text-blue-200">
            Copied to clipboard
          </span>
        )}
      </div>
    );
  } else if (status === 'error') {
    body = (
      <div className="flex flex-col items-center gap-2 px-3 text-center">
        <Icon name="alert" size={30} className="text-slate-300" />
        <div className="text-sm font-bold">Compression Failed</div>
        <div data-testid="dropzone-error" className="text-xs text-white/70">
          {errorMessage || 'An error occurred while compressing.'}
        </div>
        <button
          type="button"
          className="text-xs font-semibold text-blue-300 hover:underline"
          onClick={() => setStatus('idle')}
        >
          Try Again
        </button>
      </div>
    );
  } else {
    body = (
      <div className="flex flex-col items-center gap-2 text-center">
        <Icon name="upload" size={34} className="text-white/70" />
        <div className="text-sm font-semibold">{isDragOver ? 'Release to Compress' : 'Drop images or videos'}</div>
        <div className="text-[10px] tracking-wide text-white/50">JPEG · PNG · WEBP · MP4 · AVIF</div>
      </div>
    );
  }

  const button = 'rounded-lg bg-white/10 px-3 py-1.5 text-xs font-semibold hover:bg-white/20 disabled:opacity-50';
  return (
    <div data-testid="page-floating-dropzone" data-status={status} className="flex h-full w-full p-2 text-white">
      <div className="flex h-full w-full flex-col gap-3 rounded-3xl bg-slate-900/95 p-3 shadow-2xl">
        <div {...dragRegion} className="flex items-center gap-2 px-1">
          <span {...dragRegion} className="h-2 w-2 rounded-full bg-blue-500" />
          <span {...dragRegion} className="text-sm font-bold">
            Quorvane
          </span>
          <button
            type="button"
            data-testid="dropzone-pin"
            title={pinned ? 'Unpin: let other windows cover the drop zone' : 'Pin on top of other windows'}
            aria-label="Keep on top"
            aria-pressed={pinned}
            className={`ml-auto rounded-md p-1 hover:bg-white/10 ${pinned ? 'bg-blue-600/40 text-white' : 'text-white/60'}`}
            onClick={() => void togglePinned()}
          >
            <Icon name="pin" size={14} />
          </button>
          <button
            type="button"
            title="Open full Quorvane app"
            className="rounded-md px-2 py-1 text-[11px] font-semibold text-white/80 hover:bg-white/10"
            onClick={() => void showMainWindow().catch(() => {})}
          >
            Open App
          </button>
          <button
            type="button"
            title="Close"
            className="rounded-md p-1 text-white/70 hover:bg-white/10"
            onClick={() => void hideFloatingDropzone().catch(() => {})}
          >
            <Icon name="x" size={14} />
          </button>
        </div>

        <div className="flex rounded-lg bg-white/5 p-0.5" role="group" aria-label="Quick mode">
          {QUICK_MODE_KEYS.map((k) => (
            <button
              key={k}
              type="button"
              aria-pressed={quickMode === k}
              onClick={() => setQuickMode(k)}
              className={`flex-1 rounded-md px-2 py-1 text-[11px] font-semibold ${
                quickMode === k ? 'bg-blue-600 text-white' : 'text-white/70 hover:bg-white/10'
              }`}
            >
              {QUICK_MODES[k].label}
            </button>
          ))}
        </div>

        <div
          data-testid="dropzone-area"
          data-hover={isDragOver ? 'true' : 'false'}
          onDragOver={(e) => {
            e.preventDefault();
            setIsDragOver(true);
          }}
          onDragLeave={() => setIsDragOver(false)}
          onDrop={onPageDrop}
          className={`flex min-h-0 flex-1 items-center justify-center rounded-2xl border-2 border-dashed transition-colors ${tint}`}
        >
          {body}
        </div>

        <div className="flex min-h-8 items-center justify-center gap-2">
          {status === 'idle' && !pendingInPlace && (
            <>
              <button
                type="button"
                title={`Paste image from clipboard (${pasteKeyLabel()})`}
                className={button}
                disabled={clipboardBusy}
                onClick={() => void paste()}
              >
                Paste <kbd className="ml-1 text-[10px] text-white/50">{pasteKeyLabel()}</kbd>
              </button>
              <button type="button" className={button} onClick={() => void browse()}>
                Browse...
              </button>
            </>
          )}
          {status === 'success' && result?.outputPath && (
            <button type="button" className={button} onClick={() => void openOutputFolder(result.outputPath as string)}>
              {showFolderLabel()}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
