// The running batch over the Home page: a card (or a small pill) with the progress and Cancel.
import { useMemo, useState } from 'react';
import { cancelCompression } from '../../lib/bridge';
import { overlayOfTally } from '../../lib/batch';
import { formatBytes } from '../../lib/format';
import { useFiles } from '../../stores/files';
import type { QueueFile } from '../../lib/queue';
import { Icon } from '../../components/icons';
import { cardTypes } from '../../components/FileCard';

/** At most this many running files get a row; the pool runs up to eight at once. */
export const OVERLAY_ACTIVE_ROWS = 8;

/** One running file: its format as the tiles name it, its name, and its own progress. */
function ActiveRow({ file }: { file: QueueFile }) {
  const pct = typeof file.progressPercent === 'number' ? Math.round(file.progressPercent) : 0;
  return (
    <div data-testid="active-row">
      <div className="flex items-center gap-2 text-xs">
        <span data-testid="active-format" className="rounded bg-slate-200 px-1.5 py-0.5 font-bold text-slate-700">
          {cardTypes(file).source}
        </span>
        <span data-testid="active-name" className="min-w-0 flex-1 truncate font-semibold text-slate-800">
          {file.name}
        </span>
        {pct > 0 ? (
          <span className="text-slate-500">{pct}%</span>
        ) : (
          <span className="flex items-center gap-1 text-slate-500">
            <span className="h-3 w-3 animate-spin rounded-full border-2 border-slate-300 border-t-indigo-500" />
            optimizing
          </span>
        )}
      </div>
      {pct > 0 && (
        <div className="mt-2 h-1 overflow-hidden rounded-full bg-slate-200">
          <div className="h-full bg-indigo-400" style={{ width: `${pct}%` }} />
        </div>
      )}
    </div>
  );
}

export default function CompressionProgressOverlay() {
  const {
    files,
    tally,
    runningAt,
    globalTotalCount,
    globalProgress,
    globalProcessedCount,
    setIsGlobalCompressing,
    resetProcessingFiles,
  } = useFiles();
  const [minimized, setMinimized] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const stats = useMemo(
    () =>
      overlayOfTally(tally, runningAt.length ? (files[runningAt[0]!] ?? null) : null, files.length, {
        globalTotalCount,
        globalProgress,
      }),
    [files, tally, runningAt, globalTotalCount, globalProgress],
  );
  // Every running file has its row, as every running tile says so.
  const activeFiles = useMemo(
    () =>
      runningAt
        .slice(0, OVERLAY_ACTIVE_ROWS)
        .map((i) => files[i])
        .filter((f): f is QueueFile => !!f),
    [files, runningAt],
  );

  const cancel = async () => {
    setCancelling(true);
    try {
      await cancelCompression();
    } catch (e) {
      console.error('Failed to cancel compression:', e);
    }
    setCancelling(false);
    setIsGlobalCompressing(false);
    resetProcessingFiles();
  };

  return (
    <div data-testid="progress-overlay" className="fixed inset-0 z-[8000]">
      {/* Swallows clicks on the page while the batch runs. */}
      <div className={`absolute inset-0 ${minimized ? 'bg-transparent' : 'bg-slate-900/45'}`} />
      {minimized ? (
        <button
          type="button"
          data-testid="progress-pill"
          title="Expand detailed view"
          onClick={() => setMinimized(false)}
          className="absolute bottom-6 left-1/2 flex -translate-x-1/2 items-center gap-2 rounded-full bg-slate-900 px-4 py-2 text-xs font-semibold text-white shadow-2xl"
        >
          <span className="h-2 w-2 animate-pulse rounded-full bg-emerald-400" />
          <span>Optimizing</span>
          <span>{stats.percent}%</span>
          <span>•</span>
          <span>
            {globalProcessedCount}/{stats.total}
          </span>
          {stats.savedBytes > 0 && (
            <>
              <span>•</span>
              <span>↓ {formatBytes(stats.savedBytes)}</span>
            </>
          )}
        </button>
      ) : (
        <div className="absolute inset-0 flex items-center justify-center p-4">
          <div
            data-testid="progress-card"
            className="relative w-full max-w-md rounded-(--panel-radius) bg-white p-5 shadow-2xl"
          >
            <button
              type="button"
              title="Minimize to floating pill"
              onClick={() => setMinimized(true)}
              className="absolute right-3 top-3 text-slate-400 hover:text-slate-700"
            >
              <Icon name="minimize" size={16} />
            </button>
            <div className="flex items-baseline gap-2">
              <h2 className="text-lg font-bold text-slate-900">Optimizing Batch</h2>
              <span data-testid="progress-count" className="text-sm text-slate-500">
                ({globalProcessedCount} / {stats.total})
              </span>
            </div>
            <div className="mt-1 flex items-center justify-between">
              <span className="text-sm font-semibold text-emerald-600">
                {stats.savedBytes > 0 && (
                  <>
                    ⚡ {formatBytes(stats.savedBytes)} {stats.savedPercent > 0 && `(-${stats.savedPercent}%)`}
                  </>
                )}
              </span>
              <span data-testid="progress-percent" className="text-2xl font-extrabold text-indigo-600">
                {stats.percent}%
              </span>
            </div>
            <div className="mt-2 h-2 overflow-hidden rounded-full bg-slate-100">
              <div
                className="h-full bg-gradient-to-r from-indigo-500 to-violet-500 transition-all"
                style={{ width: `${stats.percent}%` }}
              />
            </div>
            <div data-testid="active-list" className="mt-4 max-h-64 overflow-y-auto rounded-lg bg-slate-50 p-3">
              {activeFiles.length > 0 ? (
                <div className="space-y-2">
                  {activeFiles.map((f) => (
                    <ActiveRow key={f.path ?? f.name} file={f} />
                  ))}
                  {stats.running > activeFiles.length && (
                    <div className="text-xs text-slate-500">and {stats.running - activeFiles.length} more</div>
                  )}
                </div>
              ) : (
                <div className="text-xs text-slate-500">Finalizing batch optimization...</div>
              )}
            </div>
            <div className="mt-3 flex flex-wrap gap-1.5 text-[11px] font-semibold">
              {stats.done > 0 && (
                <span className="rounded-full bg-emerald-50 px-2 py-0.5 text-emerald-700">✓ {stats.done} done</span>
              )}
              {stats.running > 0 && (
                <span data-testid="progress-active" className="rounded-full bg-indigo-50 px-2 py-0.5 text-indigo-700">
                  {stats.running} active
                </span>
              )}
              {stats.queued > 0 && (
                <span data-testid="progress-queued" className="rounded-full bg-slate-100 px-2 py-0.5 text-slate-600">
                  ⏳ {stats.queued} queued
                </span>
              )}
              {stats.failed > 0 && (
                <span className="rounded-full bg-red-50 px-2 py-0.5 text-red-700">✕ {stats.failed} failed</span>
              )}
            </div>
            <button
              type="button"
              disabled={cancelling}
              onClick={() => void cancel()}
              className="mt-4 w-full rounded-lg border border-red-200 py-2 text-sm font-semibold text-red-600 hover:bg-red-50 disabled:opacity-50"
            >
              {cancelling ? 'Cancelling...' : '✕ Cancel'}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
