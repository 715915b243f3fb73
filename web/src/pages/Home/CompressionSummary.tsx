// The batch's results in place of the queue: totals, the processed files' tiles and "New Batch".
// Re-compression, comparison and the rating banner build on this view.
import { useMemo } from 'react';
import { FileCard } from '../../components/FileCard';
import { formatBytes, formatDuration } from '../../lib/format';
import { isFinishedStatus } from '../../lib/queue';
import { entryKey, useFiles } from '../../stores/files';

export default function CompressionSummary() {
  const { files, compressionSummary, clearAllFiles } = useFiles();
  const processed = useMemo(
    () =>
      files.filter(
        (f) => typeof f.compressedSize === 'number' || !!f.compressedPath || isFinishedStatus(f.status) || f.isSelected,
      ),
    [files],
  );
  const totals = useMemo(() => {
    let original = 0;
    let compressed = 0;
    for (const f of processed) {
      const size = typeof f.size === 'number' ? f.size : 0;
      original += size;
      compressed += typeof f.compressedSize === 'number' ? f.compressedSize : size;
    }
    const saved = Math.max(0, original - compressed);
    return { original, compressed, saved, percent: original > 0 ? ((saved / original) * 100).toFixed(2) : '0' };
  }, [processed]);
  const seconds = Number((compressionSummary as { totalTimeTakenSeconds?: unknown } | null)?.totalTimeTakenSeconds) || 0;

  return (
    <div data-testid="results-view" className="flex h-full min-h-0 flex-col gap-4 p-4">
      <div className="flex flex-wrap items-center gap-4 rounded-(--panel-radius) border border-slate-200 bg-white p-4">
        <div>
          <div className="text-[11px] font-semibold uppercase text-slate-500">Original</div>
          <div className="text-lg font-bold text-slate-800">{formatBytes(totals.original)}</div>
        </div>
        <div className="text-slate-400">→</div>
        <div>
          <div className="text-[11px] font-semibold uppercase text-slate-500">Compressed</div>
          <div className="text-lg font-bold text-slate-800">{formatBytes(totals.compressed)}</div>
        </div>
        {totals.saved > 0 ? (
          <div data-testid="results-saved">
            <div className="text-[11px] font-semibold uppercase text-slate-500">Saved</div>
            <div className="text-lg font-bold text-emerald-600">
              {totals.percent}% <span className="text-sm">(-{formatBytes(totals.saved)})</span>
            </div>
          </div>
        ) : (
          <div>
            <div className="text-[11px] font-semibold uppercase text-slate-500">Status</div>
            <div className="text-lg font-bold text-slate-700">Preserved (Already Optimal)</div>
          </div>
        )}
        {seconds > 0 && <div className="text-sm text-slate-500">⏱️ {formatDuration(seconds)}</div>}
        <button
          type="button"
          title="Clear queue and start a new batch"
          onClick={clearAllFiles}
          className="ml-auto rounded-lg bg-indigo-600 px-4 py-2 text-sm font-semibold text-white hover:bg-indigo-700"
        >
          New Batch
        </button>
      </div>
      <div className="text-sm font-bold text-slate-700">Processed Files ({processed.length})</div>
      <div className="min-h-0 flex-1 overflow-y-auto p-0.5">
        {processed.length === 0 ? (
          <div className="text-sm text-slate-500">No files to display.</div>
        ) : (
          <div className="grid grid-cols-2 gap-3.5 md:grid-cols-3 xl:grid-cols-4">
            {processed.map((f) => (
              <FileCard key={entryKey(f)} file={f} isSuccessView />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
