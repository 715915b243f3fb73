// The compress action: settles where the output goes, fetches the video engine and cloud-only files
// when needed, runs the batch, feeds the files store from the progress events and stores the summary.
import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import {
  checkCloudFiles,
  checkDirectoryExists,
  checkFFmpeg,
  downloadFFmpeg,
  hydrateCloudFile,
  listenChannel,
  selectOutputFolder,
  showNotification,
} from '../../lib/bridge';
import type { FileEntry } from '../../lib/bridge/commandTable.gen';
import { errorKind, errorText } from '../../lib/errors';
import { readStorage, STORAGE_KEYS } from '../../lib/storage';
import { markBatchSeen, markBatchStarted, PAGE_ID } from '../../lib/unseenBatch';
import {
  cloudSkippedText,
  completionText,
  compressBatch,
  entryPath,
  fieldsOfPayload,
  fileEntryOf,
  followBatchProgress,
  isCloudSyncPath,
  isVideoEntry,
  optionsFor,
  reduceProgress,
  targetKey,
  type BatchProgress,
  type ProgressPayload,
} from '../../lib/batch';
import { useToast } from '../../components/toast/ToastProvider';
import { Icon } from '../../components/icons';
import { useFiles } from '../../stores/files';
import type { FileUpdate } from '../../lib/queue';
import { useCompressionSettings, type CompressionSettings } from '../../stores/settings';
import {
  CLEAR_QUEUE_CONFIRM_FROM,
  ClearQueueDialog,
  CloudFetchDialog,
  CloudFilesDialog,
  EngineDownloadDialog,
  InPlaceWarningDialog,
  OutputFolderDialog,
  type DownloadProgress,
} from './CompressDialogs';

/** Progress events are gathered and applied together at most this often, so bursts stay cheap. */
export const PROGRESS_FLUSH_MS = 32;
type CloudChoice = 'skip' | 'download' | 'cancel';

/** The longest a batch waits for the overlay's frame (a hidden window draws none). */
const OVERLAY_FRAME_WAIT_MS = 100;

/** Resolves once the next frame has been drawn, or after a short wait when none comes. */
const afterNextFrame = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') return resolve();
    const timer = setTimeout(resolve, OVERLAY_FRAME_WAIT_MS);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(timer);
        resolve();
      }, 0),
    );
  });

/**
 * A cloud check under way, for the paths it was asked about. Only the paths in a cloud-storage folder
 * are sent: handing the shell a queue of many thousands of local paths kept the overlay waiting.
 */
type CloudCheck = { paths: string[]; answer: Promise<unknown> };
const cloudCheckOf = (paths: string[]): CloudCheck => {
  const asked = paths.filter(isCloudSyncPath);
  if (asked.length === 0) return { paths, answer: Promise.resolve({ cloudPaths: [] }) };
  const answer = checkCloudFiles(asked);
  answer.catch(() => {}); // awaited later, where a rejection is handled
  return { paths, answer };
};
const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);
type Dialog = null | 'output' | 'inplace' | 'clear' | { cloud: number; answer: (c: CloudChoice) => void };

export default function CompressActionBar() {
  const store = useFiles();
  const { settings, setSettings } = useCompressionSettings();
  const toast = useToast();
  const [running, setRunning] = useState(false);
  // From the click until the batch starts or a dialog asks: the checks run behind "Compressing...",
  // which is drawn in the click's own frame. That frame redraws the button alone, which is cheap even
  // on a busy machine; the overlay's frame, which redraws the whole window, follows.
  const [starting, setStarting] = useState(false);
  const beginStarting = useCallback(() => setStarting(true), []);
  const endStarting = useCallback(() => setStarting(false), []);
  const [engineDownloading, setEngineDownloading] = useState(false);
  const [cloudFetch, setCloudFetch] = useState<{ k: number; n: number; name: string } | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [download, setDownload] = useState<DownloadProgress | null>(null);
  const busy = useRef(false);

  // The async run reads the current queue and settings, not those of the render that started it.
  const latest = useRef({ store, settings, toast });
  useEffect(() => {
    latest.current = { store, settings, toast };
  });

  // ------------------------------------------------------------ progress events
  const pending = useRef<ProgressPayload[]>([]);
  const timer = useRef<number | null>(null);
  const progress = useRef<BatchProgress>({ progress: 0, processed: 0, total: 0 });

  const flush = useCallback(() => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
    const items = pending.current.splice(0);
    if (items.length === 0) return;
    const s = latest.current.store;
    let updates: FileUpdate[] = [];
    let moved = false;
    for (const p of items) {
      if (p.status === 'cancelled') {
        if (updates.length) s.updateFiles(updates);
        updates = [];
        s.setIsGlobalCompressing(false);
        s.resetProcessingFiles();
        continue;
      }
      const next = reduceProgress(progress.current, p);
      if (next !== progress.current) {
        progress.current = next;
        moved = true;
      }
      const key = targetKey(p);
      if (key) updates.push({ key, fields: fieldsOfPayload(p) });
    }
    if (updates.length) s.updateFiles(updates);
    if (moved) {
      s.setGlobalProgress(progress.current.progress);
      s.setGlobalProcessedCount(progress.current.processed);
      s.setGlobalTotalCount(progress.current.total);
    }
  }, []);

  useEffect(() => {
    // For as long as the bar is shown, not only while its own run lasts.
    const offProgress = followBatchProgress((p) => {
      pending.current.push(p);
      if (timer.current === null) timer.current = window.setTimeout(flush, PROGRESS_FLUSH_MS);
    });
    const offDownload = listenChannel('ffmpeg-download-progress', (p) => setDownload(p));
    return () => {
      offProgress();
      offDownload();
      flush();
    };
  }, [flush]);

  // ------------------------------------------------------------ the run
  const askCloud = (count: number) =>
    new Promise<CloudChoice>((resolve) =>
      setDialog({
        cloud: count,
        answer: (c) => {
          setDialog(null);
          resolve(c);
        },
      }),
    );

  /** Makes sure the video engine is there; false ends the run (its toast shown). */
  const ensureEngine = async (): Promise<boolean> => {
    const { toast: t } = latest.current;
    try {
      const status = await checkFFmpeg();
      if (status && status.available === true) return true;
      setEngineDownloading(true);
      const r = await downloadFFmpeg();
      setEngineDownloading(false);
      if (!r || r.success !== true) {
        t.error(`Failed to download required files for video compression: ${String(r?.error ?? '')}`, {
          title: 'Download Failed',
        });
        return false;
      }
      return true;
    } catch (e) {
      setEngineDownloading(false);
      t.error(`Failed to check or download video compression engine: ${errorText(e)}`, { title: 'Engine Error' });
      return false;
    }
  };

  /** Offers to skip or fetch cloud-only files; the entries left to send, or null to end the run. */
  const settleCloudFiles = async (entries: FileEntry[], early?: CloudCheck): Promise<FileEntry[] | null> => {
    const { toast: t } = latest.current;
    let cloudPaths: string[] = [];
    try {
      const paths = entries.map((e) => e.path);
      const check = early && sameList(early.paths, paths) ? early : cloudCheckOf(paths);
      const r = (await check.answer) as { cloudPaths?: unknown } | null;
      if (r && Array.isArray(r.cloudPaths)) cloudPaths = r.cloudPaths.filter((p): p is string => typeof p === 'string');
    } catch (e) {
      console.error('Failed to check for cloud files:', e);
    }
    if (cloudPaths.length === 0) return entries;
    const cloud = new Set(cloudPaths);
    const named = entries.filter((e) => cloud.has(e.path));
    endStarting();
    const choice = await askCloud(named.length);
    if (choice === 'cancel') return null;
    if (choice === 'skip') {
      const rest = entries.filter((e) => !cloud.has(e.path));
      if (rest.length === 0) {
        t.warning('All selected files are cloud-only and were skipped. Please download them locally first.', {
          title: 'Cloud Files Skipped',
          duration: 7000,
        });
        return null;
      }
      return rest;
    }
    const failed = new Set<FileEntry>();
    for (let i = 0; i < named.length; i++) {
      const e = named[i]!;
      setCloudFetch({ k: i + 1, n: named.length, name: e.name });
      try {
        const h = (await hydrateCloudFile(e.path)) as { success?: unknown; tempPath?: unknown } | null;
        if (h && h.success === true && typeof h.tempPath === 'string' && h.tempPath) e.hydratedPath = h.tempPath;
        else failed.add(e);
      } catch {
        failed.add(e);
      }
    }
    setCloudFetch(null);
    const rest = entries.filter((e) => !failed.has(e));
    if (failed.size > 0) t.warning(cloudSkippedText(failed.size), { title: 'Some Files Skipped', duration: 7000 });
    return rest.length > 0 ? rest : null;
  };

  const runBatch = async (folder: string, s: CompressionSettings, early?: CloudCheck) => {
    if (busy.current) return;
    busy.current = true;
    beginStarting();
    const { store: st, toast: t } = latest.current;
    try {
      const selected = st.files.filter((f) => f.isSelected);
      if (selected.some(isVideoEntry) && !(await ensureEngine())) return;
      const built = selected.map((f) => fileEntryOf(f, latest.current.store.fileOverrides));
      const entries = await settleCloudFiles(built, early);
      if (!entries) return;

      flush();
      progress.current = { progress: 0, processed: 0, total: entries.length };
      // The overlay is drawn before the files are handed over: handing over a queue of many
      // thousands takes the page a while, and the click shows first.
      flushSync(() => {
        endStarting();
        setRunning(true);
        st.setIsGlobalCompressing(true);
        st.setGlobalProgress(0);
        st.setGlobalProcessedCount(0);
        st.setGlobalTotalCount(entries.length);
      });
      const options = optionsFor(s, folder);
      // Closing the window ends this page, not the batch: the next window's page tells how it ended.
      const mark = {
        page: PAGE_ID,
        startedAt: Date.now(),
        count: entries.length,
        firstName: entries[0]?.name ?? '',
        outputFolder: options.outputFolder,
      };
      try {
        markBatchStarted(mark);
        await afterNextFrame();
        // Cancelled from the overlay before anything was handed over.
        if (!latest.current.store.isGlobalCompressing) {
          t.info('Compression was stopped.', { title: 'Batch Cancelled' });
          return;
        }
        const end = await compressBatch({ entries, outputFolder: options.outputFolder, options });
        flush();
        if (end.ok) {
          const { answer } = end;
          st.updateFiles(end.settled.map((f) => f.update));
          st.updateCompressionSummary({
            batchId: answer.batchId,
            totalOriginalSize: answer.totalOriginalSize,
            totalCompressedSize: answer.totalCompressedSize,
            totalSavingsPercentage: answer.totalSavingsPercentage,
            totalTimeTakenSeconds: answer.totalTimeTakenSeconds,
            totalFilesCount: answer.totalFilesCount,
            successfulCompressionsCount: answer.successfulCompressionsCount,
            failedCompressionsCount: answer.failedCompressionsCount,
          });
          if (readStorage(STORAGE_KEYS.appNotify) !== 'false') {
            const successes =
              typeof answer.successfulCompressionsCount === 'number' ? answer.successfulCompressionsCount : undefined;
            const body = completionText(
              end.skipped,
              entries.length,
              successes,
              answer.totalSavingsPercentage,
              answer.targetSizeMissedCount,
            );
            void showNotification({ title: '⚡ Quorvane', body }).catch((e) =>
              console.error('Failed to show notification:', e),
            );
          }
        } else {
          if (/cancel/i.test(end.message)) t.info('Compression was stopped.', { title: 'Batch Cancelled' });
          else t.error(end.message, { title: 'Compression Failed' });
        }
      } catch (e) {
        if (errorKind(e) === 'cancelled') t.info('Compression was stopped.', { title: 'Batch Cancelled' });
        else t.error(`An error occurred during compression: ${errorText(e)}`, { title: 'Compression Error' });
      } finally {
        markBatchSeen(mark);
        setRunning(false);
        st.setIsGlobalCompressing(false);
        st.resetProcessingFiles();
      }
    } finally {
      busy.current = false;
      endStarting();
    }
  };

  // ------------------------------------------------------------ starting and the dialogs
  const selectedCount = store.tally.selected;
  const hasRelative = store.tally.selectedRelative > 0;

  const start = async () => {
    const s = latest.current.settings;
    if (!latest.current.store.files.some((f) => f.isSelected)) {
      toast.warning('No files to compress. Please check your filters or select files.', { title: 'No Files' });
      return;
    }
    if (s.outputMode === 'inplace') return setDialog('inplace');
    if (!s.outputFolder) return setDialog('output');
    // The click shows at once; the folder check and the cloud check run behind it, side by side.
    beginStarting();
    const { store: st } = latest.current;
    // The paths alone: a queue of many thousands needs no entries yet.
    const early = cloudCheckOf(st.files.filter((f) => f.isSelected).map(entryPath));
    const exists = await checkDirectoryExists(s.outputFolder).then(
      (v) => v === true,
      () => false,
    );
    if (!exists) {
      endStarting();
      setSettings((cur) => ({ ...cur, outputFolder: '' }));
      return setDialog('output');
    }
    void runBatch(s.outputFolder, s, early);
  };

  const pickFolder = async (): Promise<string | null> => {
    try {
      const f = await selectOutputFolder();
      return typeof f === 'string' && f ? f : null;
    } catch (e) {
      console.error('Failed to select output folder:', e);
      return null;
    }
  };

  const chooseFolder = async () => {
    const folder = await pickFolder();
    if (!folder) return;
    const next = { ...latest.current.settings, outputFolder: folder };
    setSettings(next);
    setDialog(null);
    void runBatch(folder, next);
  };

  const safeExport = async () => {
    setDialog(null);
    const folder = await pickFolder();
    const next: CompressionSettings = folder
      ? { ...latest.current.settings, outputMode: 'folder', outputFolder: folder }
      : { ...latest.current.settings, outputMode: 'folder' };
    setSettings(next);
    if (folder) void runBatch(folder, next);
    else setDialog('output');
  };

  const confirmInPlace = () => {
    setDialog(null);
    const next: CompressionSettings = { ...latest.current.settings, outputMode: 'inplace' };
    setSettings(next);
    void runBatch('', next);
  };

  const clearQueue = () => {
    store.clearAllFiles();
    store.updateCompressionSummary(null);
  };

  const label = engineDownloading
    ? 'Downloading Engine...'
    : cloudFetch
      ? 'Downloading from Cloud...'
      : running || starting
        ? 'Compressing...'
        : selectedCount > 0
          ? `Compress (${selectedCount})`
          : 'Compress All';
  const disabled = engineDownloading || !!cloudFetch || running || starting || selectedCount === 0;

  return (
    <div data-testid="action-bar" className="flex gap-2">
      <button
        type="button"
        data-testid="compress-button"
        disabled={disabled}
        onClick={() => void start()}
        className="flex min-w-0 flex-1 items-center justify-center gap-2 whitespace-nowrap rounded-(--panel-radius) bg-gradient-to-r from-indigo-600 to-violet-600 px-4 py-3 text-sm font-bold text-white shadow-lg shadow-indigo-500/20 transition-[filter] hover:brightness-110 disabled:cursor-not-allowed disabled:opacity-50"
      >
        <Icon name="bolt" size={16} /> {label}
      </button>
      <button
        type="button"
        disabled={running || starting || store.files.length === 0}
        onClick={() => (store.files.length >= CLEAR_QUEUE_CONFIRM_FROM ? setDialog('clear') : clearQueue())}
        className="shrink-0 whitespace-nowrap rounded-(--panel-radius) border border-slate-200 px-3 text-xs font-semibold text-slate-600 hover:bg-slate-50 disabled:opacity-40"
      >
        Clear Queue
      </button>

      {dialog === 'output' && (
        <OutputFolderDialog
          settings={settings}
          showFolderOptions={hasRelative}
          onChange={(changes) => setSettings((cur) => ({ ...cur, ...changes }))}
          onCancel={() => setDialog(null)}
          onChoose={() => void chooseFolder()}
          onInPlace={() => setDialog('inplace')}
        />
      )}
      {dialog === 'clear' && (
        <ClearQueueDialog
          count={store.files.length}
          onClose={() => setDialog(null)}
          onConfirm={() => {
            setDialog(null);
            clearQueue();
          }}
        />
      )}
      {dialog === 'inplace' && (
        <InPlaceWarningDialog
          onSafeExport={() => void safeExport()}
          onConfirm={confirmInPlace}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog && typeof dialog === 'object' && <CloudFilesDialog count={dialog.cloud} onAnswer={dialog.answer} />}
      {engineDownloading && <EngineDownloadDialog progress={download} />}
      {cloudFetch && <CloudFetchDialog {...cloudFetch} />}
    </div>
  );
}
