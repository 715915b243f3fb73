// The batch's results in place of the queue: the totals, the rating banner, the processed files as
// tiles or rows, the compare view, and re-compressing chosen files with other settings.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { deleteFile, openOutputFolder, showNotification } from '../../lib/bridge';
import type { CompressionOptions } from '../../lib/bridge/commandTable.gen';
import { compressBatch, fileEntry, overridesFor, type ProgressPayload } from '../../lib/batch';
import { errorText } from '../../lib/errors';
import { formatBytes, formatDuration } from '../../lib/format';
import {
  attemptedFormatsAfter,
  folderOfPath,
  isApplePlatform,
  isProcessed,
  ratingBatchId,
  recompressNoticeText,
  recompressType,
  RESULT_ROW_GAP_PX,
  RESULT_ROW_HEIGHT_PX,
  RESULT_ROW_WITH_SUGGESTION_PX,
  RESULTS_ASSUMED_BOX,
  RESULTS_VIRTUALIZE_ABOVE,
  resultsGridColumns,
  resultsGridWindow,
  resultsListWindow,
  resultTotals,
  slotEnds,
} from '../../lib/results';
import { readStorage, STORAGE_KEYS } from '../../lib/storage';
import { getBatchOptimizationSummary, getOptimizationSuggestion, type SuggestionAction } from '../../lib/suggestions';
import { evictThumbnail } from '../../lib/thumbnails';
import { TILE_GAP_PX, entryKey, type FileUpdate, type QueueFile } from '../../lib/queue';
import { BatchRatingWidget } from '../../components/BatchRatingWidget';
import { CompareView } from '../../components/CompareView';
import { CompressionSettings } from '../../components/CompressionSettings';
import { FileCard } from '../../components/FileCard';
import { Icon } from '../../components/icons';
import { useToast } from '../../components/toast/ToastProvider';
import { useFiles } from '../../stores/files';
import { useCompressionSettings } from '../../stores/settings';
import { ResultListRow } from './ResultListRow';
import { useBoxSize, useScrollTop } from './QueueView';

type Overrides = { outputFormat: string; quality: number; mode: string };

export default function CompressionSummary() {
  const store = useFiles();
  const { files, compressionSummary, clearAllFiles, viewMode, setViewMode } = store;
  const { settings } = useCompressionSettings();
  const toast = useToast();
  const navigate = useNavigate();
  const processed = useMemo(() => files.filter(isProcessed), [files]);
  const totals = useMemo(() => resultTotals(processed, compressionSummary), [processed, compressionSummary]);
  const batchId = ratingBatchId(compressionSummary, processed, totals.original);

  // The selection for re-compressing: every processed entry, again after each change of them.
  const [selected, setSelected] = useState<Set<string>>(() => new Set(processed.map((f) => f.name)));
  const [selectedFor, setSelectedFor] = useState(processed);
  if (selectedFor !== processed) {
    setSelectedFor(processed);
    if (processed.length > 0) setSelected(new Set(processed.map((f) => f.name)));
  }
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [replacePrevious, setReplacePrevious] = useState(true);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState(0);
  const [compareFor, setCompareFor] = useState<QueueFile | null>(null);

  const latest = useRef({ store, settings, toast, processed, selected, replacePrevious, totals });
  useEffect(() => {
    latest.current = { store, settings, toast, processed, selected, replacePrevious, totals };
  });

  const recompress = useCallback(async (given?: QueueFile[], override?: Overrides) => {
    const { store: st, settings: s, toast: t, processed: all, selected: chosen } = latest.current;
    const entries = given ?? all.filter((f) => chosen.has(f.name));
    if (entries.length === 0) {
      t.warning('Please select at least one file to re-compress.', { title: 'No Files Selected' });
      return;
    }
    const options: CompressionOptions = { ...s, ...(override ?? {}) };
    const previous = new Map<string, { path: string; size: number | null }>();
    for (const f of entries) {
      const out = typeof f.compressedPath === 'string' ? f.compressedPath : '';
      // A copy kept unchanged is an output of the earlier run too: its re-compress replaces it.
      if (out && out !== f.path)
        previous.set(entryKey(f), { path: out, size: typeof f.compressedSize === 'number' ? f.compressedSize : null });
    }
    const filesArray = entries.map((f) => {
      const own = overridesFor(f, st.fileOverrides);
      return fileEntry(f, recompressType(f), { overrides: override ? { ...(own ?? {}), ...override } : own });
    });
    // The earlier run's percent would read as finished while this one runs.
    st.updateFiles(
      entries.map((f) => ({ key: entryKey(f), fields: { status: 'compressing', progressPercent: null } })),
    );
    setRunning(true);
    setProgress(0);
    // A payload about one file moves that file's own tile, never the others'.
    const onProgress = (p: ProgressPayload, index: number) => {
      const entry = entries[index];
      if (entry && typeof p.percent === 'number')
        st.updateFiles([{ key: entryKey(entry), fields: { progressPercent: Math.min(100, Math.max(0, p.percent)) } }]);
      if (p.status === 'complete') setProgress(100);
      else if (typeof p.total === 'number' && p.total > 0 && typeof p.completed === 'number')
        setProgress(Math.min(100, Math.round((p.completed / p.total) * 100)));
    };
    try {
      const folder = typeof options.outputFolder === 'string' ? options.outputFolder : '';
      const end = await compressBatch({ entries: filesArray, outputFolder: folder, options, onProgress });
      if (end.ok) {
        const { answer } = end;
        // Sources of the queue are never deleted, whatever a previous output path says.
        const sources = new Set(latest.current.store.files.map((f) => String(f.path ?? '')).filter(Boolean));
        const updates: FileUpdate[] = [];
        let extra = 0;
        for (const { index, result: r, update } of end.settled) {
          const entry = entries[index]!;
          const prev = previous.get(entryKey(entry));
          const newPath = r.compressedFilePath ?? '';
          if (
            latest.current.replacePrevious &&
            prev &&
            newPath &&
            prev.path !== entry.path &&
            prev.path !== newPath &&
            !sources.has(prev.path)
          ) {
            const gone = await deleteFile(prev.path);
            if (gone !== false) evictThumbnail(prev.path);
          }
          if (newPath) evictThumbnail(newPath);
          const newSize = r.compressedFileSize ?? null;
          if (prev && prev.size !== null && newSize !== null && prev.size - newSize > 0) extra += prev.size - newSize;
          // Its progress moved percents alone: the result settles the status.
          updates.push({
            key: update.key,
            fields: {
              ...update.fields,
              previousCompressedSize: prev ? prev.size : null,
              status: r.error ? 'Failed' : 'Done',
              attemptedFormats: attemptedFormatsAfter(entry.attemptedFormats, options.outputFormat, options.quality),
            },
          });
        }
        latest.current.store.updateFiles(updates);
        const n = entries.length;
        const skipped = end.skipped;
        const successes =
          typeof answer.successfulCompressionsCount === 'number' ? answer.successfulCompressionsCount : undefined;
        if (readStorage(STORAGE_KEYS.appNotify) !== 'false') {
          void showNotification({ title: '⚡ Quorvane', body: recompressNoticeText(skipped, n, successes) }).catch(
            (e) => console.error('Failed to show notification:', e),
          );
        }
        const s2 = (successes ?? n - skipped) || n;
        t.success(
          `Successfully re-compressed ${s2} file(s)${extra > 0 ? ` (Saved additional ${formatBytes(extra)})` : ''}.`,
          {
            title: 'Re-compression Complete',
          },
        );
        latest.current.store.updateCompressionSummary({
          batchId: answer.batchId,
          totalOriginalSize: latest.current.totals.original,
          totalCompressedSize: answer.totalCompressedSize,
          totalSavingsPercentage: answer.totalSavingsPercentage,
          totalTimeTakenSeconds: answer.totalTimeTakenSeconds,
          totalFilesCount: latest.current.processed.length,
          successfulCompressionsCount: answer.successfulCompressionsCount,
          failedCompressionsCount: answer.failedCompressionsCount,
        });
      } else {
        t.error(end.message || 'Failed to re-compress files.', { title: 'Re-compression Failed' });
      }
    } catch (e) {
      t.error(errorText(e) || 'An error occurred during re-compression.', { title: 'Re-compression Error' });
    } finally {
      setRunning(false);
      setProgress(100);
      latest.current.store.resetProcessingFiles();
    }
  }, []);

  const oneClick = useCallback(
    (targets: QueueFile[], action: Partial<SuggestionAction>) => {
      const override: Overrides = {
        outputFormat: action.outputFormat || 'webp',
        quality: typeof action.quality === 'number' ? action.quality : 75,
        mode: action.mode || 'lossy',
      };
      const as = `${override.outputFormat.toUpperCase()} (${override.quality}%)`;
      if (targets.length === 1)
        toast.info(`Re-compressing "${targets[0].name}" as ${as}...`, { title: '⚡ 1-Click Optimize' });
      else toast.info(`Re-compressing ${targets.length} file(s) as ${as}...`, { title: '⚡ 1-Click Batch Optimize' });
      void recompress(targets, override);
    },
    [recompress, toast],
  );

  const toggle = useCallback((f: QueueFile) => {
    setSelected((cur) => {
      const next = new Set(cur);
      if (next.has(f.name)) next.delete(f.name);
      else next.add(f.name);
      return next;
    });
  }, []);
  const openDrawerFor = useCallback((f: QueueFile) => {
    setSelected(new Set([f.name]));
    setDrawerOpen(true);
  }, []);
  const optimizeOne = useCallback((f: QueueFile, a: SuggestionAction) => oneClick([f], a), [oneClick]);

  const showInFolder = () => {
    if (settings.outputFolder) {
      void openOutputFolder(settings.outputFolder);
    } else if (settings.outputMode === 'inplace') {
      const first = processed[0];
      if (first && first.path) void openOutputFolder(folderOfPath(String(first.path)));
      else window.alert('Files were optimized in-place in their original directory.');
    } else {
      window.alert('No output folder selected.');
    }
  };

  const n = processed.length;
  const k = processed.reduce((c, f) => c + (selected.has(f.name) ? 1 : 0), 0);
  const allSelected = n > 0 && k === n;
  const batchSummary = useMemo(() => getBatchOptimizationSummary(processed), [processed]);
  const folderLabel = isApplePlatform(navigator.platform || '', navigator.userAgent || '')
    ? 'Show in Finder'
    : 'Show in Folder';

  return (
    <div data-testid="results-view" className="flex h-full min-h-0 flex-col gap-3 p-4">
      <div className="flex flex-wrap items-center gap-4 rounded-(--panel-radius) border border-slate-200 bg-white p-4">
        <div>
          <div className="text-[11px] font-semibold uppercase text-slate-500">Original</div>
          <div data-testid="results-original" className="text-lg font-bold text-slate-800">
            {formatBytes(totals.original)}
          </div>
        </div>
        <div className="text-slate-400">→</div>
        <div>
          <div className="text-[11px] font-semibold uppercase text-slate-500">Compressed</div>
          <div data-testid="results-compressed" className="text-lg font-bold text-slate-800">
            {formatBytes(totals.compressed)}
          </div>
        </div>
        {totals.saved > 0 ? (
          <div data-testid="results-saved">
            <div className="text-[11px] font-semibold uppercase text-slate-500">Saved</div>
            <div className="text-lg font-bold text-emerald-600">
              {totals.percent}% <span className="text-sm">(-{formatBytes(totals.saved)})</span>
            </div>
          </div>
        ) : (
          <div data-testid="results-status">
            <div className="text-[11px] font-semibold uppercase text-slate-500">Status</div>
            <div className="text-lg font-bold text-slate-700">Preserved (Already Optimal)</div>
          </div>
        )}
        {totals.seconds > 0 && <div className="text-sm text-slate-500">⏱️ {formatDuration(totals.seconds)}</div>}
        <div className="ml-auto flex flex-wrap items-center gap-2">
          <button
            type="button"
            onClick={() => navigate('/folder-watch')}
            className="rounded-lg border border-slate-200 px-3 py-2 text-sm font-semibold text-slate-700 hover:bg-slate-50"
          >
            ⚡ Auto Watcher
          </button>
          <button
            type="button"
            title={folderLabel}
            onClick={showInFolder}
            className="rounded-lg border border-slate-200 px-3 py-2 text-sm font-semibold text-slate-700 hover:bg-slate-50"
          >
            {folderLabel}
          </button>
          <button
            type="button"
            title="Open settings to re-compress files"
            onClick={() => setDrawerOpen(true)}
            className="relative rounded-lg border border-indigo-200 px-3 py-2 text-sm font-semibold text-indigo-700 hover:bg-indigo-50"
          >
            Re-compress
            {k > 0 && (
              <span
                data-testid="recompress-badge"
                className="ml-1.5 rounded-full bg-indigo-600 px-1.5 text-[11px] text-white"
              >
                {k}
              </span>
            )}
          </button>
          <button
            type="button"
            title="Clear queue and start a new batch"
            onClick={clearAllFiles}
            className="rounded-lg bg-indigo-600 px-4 py-2 text-sm font-semibold text-white hover:bg-indigo-700"
          >
            New Batch
          </button>
        </div>
      </div>

      <BatchRatingWidget batchId={batchId} />

      <div className="flex flex-wrap items-center gap-3">
        <div className="text-sm font-bold text-slate-700">Processed Files ({n})</div>
        <label className="flex items-center gap-1.5 text-xs text-slate-600">
          <input
            type="checkbox"
            aria-label="Select all processed files"
            checked={allSelected}
            onChange={() => setSelected(allSelected ? new Set() : new Set(processed.map((f) => f.name)))}
          />
          <span data-testid="selection-text">{allSelected ? 'All Selected' : `${k} of ${n} Selected`}</span>
        </label>
        <div className="ml-auto flex gap-1">
          <button
            type="button"
            title="Grid View"
            aria-pressed={viewMode === 'grid'}
            onClick={() => setViewMode('grid')}
            className={`rounded-md px-2 py-1 text-xs font-semibold ${viewMode === 'grid' ? 'bg-indigo-600 text-white' : 'text-slate-600 hover:bg-slate-100'}`}
          >
            Grid
          </button>
          <button
            type="button"
            title="List View"
            aria-pressed={viewMode === 'list'}
            onClick={() => setViewMode('list')}
            className={`rounded-md px-2 py-1 text-xs font-semibold ${viewMode === 'list' ? 'bg-indigo-600 text-white' : 'text-slate-600 hover:bg-slate-100'}`}
          >
            List
          </button>
        </div>
      </div>

      {batchSummary && (
        <div
          data-testid="batch-suggestion"
          className="flex flex-wrap items-center gap-3 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-900"
        >
          <span className="font-bold">{batchSummary.title}</span>
          <span>{batchSummary.tip}</span>
          <button
            type="button"
            disabled={running}
            onClick={() => oneClick(batchSummary.zeroFiles, batchSummary.primaryAction)}
            className="ml-auto rounded-md bg-indigo-600 px-3 py-1 text-xs font-semibold text-white hover:bg-indigo-700 disabled:opacity-50"
          >
            {batchSummary.primaryAction.label}
          </button>
        </div>
      )}

      <ResultsBody
        entries={processed}
        viewMode={viewMode}
        selected={selected}
        running={running}
        onToggle={toggle}
        onCompare={setCompareFor}
        onRecompress={openDrawerFor}
        onOptimize={optimizeOne}
      />

      {drawerOpen && (
        <div className="fixed inset-0 z-[8000] flex justify-end">
          <div data-testid="drawer-backdrop" className="flex-1 bg-slate-900/40" onClick={() => setDrawerOpen(false)} />
          <aside data-testid="recompress-drawer" className="flex h-full w-[380px] flex-col bg-white shadow-2xl">
            <div className="flex items-center gap-2 border-b border-slate-200 p-4">
              <div>
                <div className="text-base font-bold text-slate-900">Re-compress Settings</div>
                <div className="text-xs text-slate-500">Original Source</div>
              </div>
              <button
                type="button"
                title="Close Drawer"
                onClick={() => setDrawerOpen(false)}
                className="ml-auto rounded p-1 text-slate-500 hover:bg-slate-100"
              >
                <Icon name="x" size={16} />
              </button>
            </div>
            <div className="min-h-0 flex-1 overflow-y-auto p-4">
              <CompressionSettings />
            </div>
            <div className="space-y-3 border-t border-slate-200 p-4">
              <label className="flex items-start gap-2 text-sm">
                <input
                  type="checkbox"
                  className="mt-1"
                  checked={replacePrevious}
                  onChange={(e) => setReplacePrevious(e.target.checked)}
                />
                <span>
                  <span className="font-semibold text-slate-800">Replace previous output</span>
                  <span className="block text-xs text-slate-500">
                    Delete previous compressed files when new output completes
                  </span>
                </span>
              </label>
              <button
                type="button"
                data-testid="recompress-run"
                disabled={running || k === 0}
                onClick={() => void recompress()}
                className="flex w-full items-center justify-center gap-2 rounded-lg bg-indigo-600 px-4 py-2.5 text-sm font-bold text-white hover:bg-indigo-700 disabled:opacity-50"
              >
                {running ? (
                  <>
                    <span className="h-4 w-4 animate-spin rounded-full border-2 border-white/30 border-t-white" />
                    Re-compressing ({progress}%)...
                  </>
                ) : k === 0 ? (
                  'Re-compress Files'
                ) : (
                  `Re-compress ${k} ${k === 1 ? 'File' : 'Files'}`
                )}
              </button>
            </div>
          </aside>
        </div>
      )}

      {compareFor && <CompareView file={compareFor} onClose={() => setCompareFor(null)} />}
    </div>
  );
}

function ResultsBody({
  entries,
  viewMode,
  selected,
  running,
  onToggle,
  onCompare,
  onRecompress,
  onOptimize,
}: {
  entries: QueueFile[];
  viewMode: string;
  selected: Set<string>;
  running: boolean;
  onToggle: (f: QueueFile) => void;
  onCompare: (f: QueueFile) => void;
  onRecompress: (f: QueueFile) => void;
  onOptimize: (f: QueueFile, a: SuggestionAction) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const { width, height } = useBoxSize(box, RESULTS_ASSUMED_BOX);
  const top = useScrollTop(box);
  const n = entries.length;
  const virtual = n > RESULTS_VIRTUALIZE_ABOVE;
  const heights = useMemo(
    () =>
      viewMode === 'list'
        ? entries.map((f) => (getOptimizationSuggestion(f) ? RESULT_ROW_WITH_SUGGESTION_PX : RESULT_ROW_HEIGHT_PX))
        : [],
    [entries, viewMode],
  );
  const ends = useMemo(() => (virtual ? slotEnds(heights) : []), [virtual, heights]);

  const card = (f: QueueFile) => (
    <FileCard
      file={f}
      isSuccessView
      isSelected={selected.has(f.name)}
      onToggleSelect={onToggle}
      onRecompress={onRecompress}
      onOneClickOptimize={onOptimize}
      onOpenCompare={onCompare}
    />
  );
  const row = (f: QueueFile, i: number) => (
    <ResultListRow
      file={f}
      selected={selected.has(f.name)}
      busy={running}
      minHeight={heights[i] - RESULT_ROW_GAP_PX}
      onToggleSelect={onToggle}
      onCompare={onCompare}
      onRecompress={onRecompress}
      onOneClickOptimize={onOptimize}
    />
  );

  let body;
  if (n === 0) {
    body = <div className="text-sm text-slate-500">No files to display.</div>;
  } else if (viewMode === 'list') {
    const win = virtual ? resultsListWindow(ends, top, height) : { start: 0, end: n, totalHeight: 0, offset: 0 };
    const rows = entries.slice(win.start, win.end).map((f, i) => (
      <div
        key={entryKey(f)}
        style={{
          height: heights[win.start + i],
          paddingBottom: RESULT_ROW_GAP_PX,
          ...(virtual ? {} : { contentVisibility: 'auto', containIntrinsicSize: '600px 72px' }),
        }}
      >
        {row(f, win.start + i)}
      </div>
    ));
    body = virtual ? (
      <div style={{ height: win.totalHeight, position: 'relative' }}>
        <div style={{ transform: `translateY(${win.offset}px)` }}>{rows}</div>
      </div>
    ) : (
      rows
    );
  } else if (virtual) {
    const win = resultsGridWindow(n, width, top, height);
    const tileWidth = (width - (win.columns - 1) * TILE_GAP_PX) / win.columns;
    body = (
      <div style={{ height: win.totalHeight, position: 'relative' }}>
        {entries.slice(win.start, win.end).map((f, i) => {
          const index = win.start + i;
          return (
            <div
              key={entryKey(f)}
              style={{
                position: 'absolute',
                top: Math.floor(index / win.columns) * win.rowHeight,
                left: (index % win.columns) * (tileWidth + TILE_GAP_PX),
                width: tileWidth,
                height: win.rowHeight - TILE_GAP_PX,
              }}
            >
              {card(f)}
            </div>
          );
        })}
      </div>
    );
  } else {
    body = (
      <div
        style={{
          display: 'grid',
          gridTemplateColumns: `repeat(${resultsGridColumns(width)}, minmax(0, 1fr))`,
          gap: `${TILE_GAP_PX}px`,
        }}
      >
        {entries.map((f) => (
          <div key={entryKey(f)} style={{ contentVisibility: 'auto', containIntrinsicSize: '200px 150px' }}>
            {card(f)}
          </div>
        ))}
      </div>
    );
  }

  return (
    <div
      ref={box}
      data-testid="results-box"
      data-virtual={virtual ? 'true' : 'false'}
      className="min-h-0 flex-1 overflow-y-auto p-0.5"
    >
      {body}
    </div>
  );
}
