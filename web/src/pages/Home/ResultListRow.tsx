// One processed file as a row of the results list: sizes, the saving badge, its actions and, for a
// file that could not be made smaller, what to try next.
import { memo } from 'react';
import { copyFileToClipboard, openFile } from '../../lib/bridge';
import { formatBytes, formatDuration, savedPercentText } from '../../lib/format';
import { targetMissedText } from '../../lib/results';
import { getOptimizationSuggestion, type SuggestionAction } from '../../lib/suggestions';
import { useToast } from '../../components/toast/ToastProvider';
import { Icon } from '../../components/icons';
import type { QueueFile } from '../../lib/queue';

export interface ResultListRowProps {
  file: QueueFile;
  selected: boolean;
  busy: boolean;
  minHeight: number;
  onToggleSelect: (f: QueueFile) => void;
  onCompare: (f: QueueFile) => void;
  onRecompress: (f: QueueFile) => void;
  onOneClickOptimize: (f: QueueFile, action: SuggestionAction) => void;
}

/** The badge: "Failed", "Optimal", or the saving to one decimal. */
export function resultBadge(f: QueueFile): string {
  if (f.error) return 'Failed';
  if (f.skipped) return 'Optimal';
  const size = typeof f.size === 'number' ? f.size : 0;
  const compressed = typeof f.compressedSize === 'number' ? f.compressedSize : size;
  return `${savedPercentText(size, compressed, 1)}%`;
}

function ResultListRowInner({
  file,
  selected,
  busy,
  minHeight,
  onToggleSelect,
  onCompare,
  onRecompress,
  onOneClickOptimize,
}: ResultListRowProps) {
  const toast = useToast();
  const output = typeof file.compressedPath === 'string' ? file.compressedPath : '';
  const size = typeof file.size === 'number' ? file.size : 0;
  const suggestion = getOptimizationSuggestion(file);
  const hasOutput = !file.error && !file.skipped && !!output;
  const actionsDisabled = busy || file.status === 'compressing';
  const badge = resultBadge(file);
  const note = !file.error && typeof file.note === 'string' && file.note ? file.note : '';
  const overTarget = targetMissedText(file);

  let sizes;
  if (file.skipped) {
    sizes = (
      <>
        <span>{formatBytes(size)}</span>
        <span className="text-emerald-700">🛡️ Preserved at Optimal Size</span>
      </>
    );
  } else if (typeof file.previousCompressedSize === 'number') {
    sizes = (
      <>
        <span>{formatBytes(size)}</span>→<span>v1: {formatBytes(file.previousCompressedSize)}</span>→
        <span className="font-semibold">
          Now: {typeof file.compressedSize === 'number' && !file.error ? formatBytes(file.compressedSize) : 'Failed'}
        </span>
        <span className="rounded bg-indigo-100 px-1.5 text-[10px] font-bold text-indigo-700">Re-compressed</span>
      </>
    );
  } else {
    sizes = (
      <>
        <span>{formatBytes(size)}</span>→
        <span className="font-semibold">
          {typeof file.compressedSize === 'number' && !file.error ? formatBytes(file.compressedSize) : 'Failed'}
        </span>
      </>
    );
  }

  const btn =
    'flex h-7 items-center gap-1 rounded-md px-2 text-xs font-semibold text-slate-600 hover:bg-slate-100 disabled:opacity-50';
  return (
    <div
      data-testid="result-row"
      data-key={file.path || file.name}
      data-attempted={Array.isArray(file.attemptedFormats) ? file.attemptedFormats.join(',') : ''}
      style={{ minHeight }}
      className="flex flex-col justify-center gap-1 rounded-lg border border-slate-200 bg-white px-3 py-2"
    >
      <div className="flex items-center gap-3">
        <input
          type="checkbox"
          aria-label={`Select ${file.name}`}
          checked={selected}
          onChange={() => onToggleSelect(file)}
        />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold text-slate-800" title={file.name}>
            {file.name}
          </div>
          <div data-testid="result-sizes" className="flex flex-wrap items-center gap-1.5 text-xs text-slate-500">
            {sizes}
            {typeof file.durationMs === 'number' && file.durationMs > 0 && (
              <span>⏱️ {formatDuration(file.durationMs / 1000)}</span>
            )}
            {file.error && <span className="text-red-600">Error: {file.error}</span>}
            {overTarget && (
              <span
                data-testid="result-target"
                title={overTarget}
                className="flex min-w-0 flex-1 items-center gap-1 text-red-600"
              >
                <Icon name="alert" size={12} className="shrink-0" />
                <span className="truncate">{overTarget}</span>
              </span>
            )}
            {note && (
              // Takes the room left on the line (the row's height is fixed); in full under the pointer.
              <span
                data-testid="result-note"
                title={note}
                className="flex min-w-0 flex-1 items-center gap-1 text-amber-700"
              >
                <Icon name="info" size={12} className="shrink-0" />
                <span className="truncate">{note}</span>
              </span>
            )}
          </div>
        </div>
        {hasOutput && (
          <>
            <button type="button" title="Compare Before & After" className={btn} onClick={() => onCompare(file)}>
              🔍 Compare
            </button>
            <button
              type="button"
              title="Copy compressed file to clipboard"
              className={btn}
              onClick={() => {
                void copyFileToClipboard(output).then(
                  (r) => {
                    if (r && typeof r === 'object' && (r as { success?: unknown }).success === true)
                      toast.success('File copied to clipboard!', { title: 'Copied' });
                  },
                  () => {},
                );
              }}
            >
              <Icon name="copy" size={14} />
            </button>
            <button type="button" title="Preview compressed file" className={btn} onClick={() => void openFile(output)}>
              <Icon name="eye" size={14} />
            </button>
          </>
        )}
        <button
          type="button"
          title="Re-compress this file with settings"
          className={btn}
          onClick={() => onRecompress(file)}
        >
          <Icon name="refresh" size={14} /> Re-compress
        </button>
        <span
          data-testid="result-badge"
          title={badge === 'Optimal' ? 'Preserved: file is already at optimal size' : undefined}
          className={`w-16 shrink-0 rounded-md px-2 py-0.5 text-center text-xs font-bold ${
            badge === 'Failed'
              ? 'bg-red-100 text-red-700'
              : badge === 'Optimal'
                ? 'bg-emerald-100 text-emerald-700'
                : 'bg-slate-100 text-slate-700'
          }`}
        >
          {badge}
        </span>
      </div>
      {suggestion && (
        <div
          data-testid="result-suggestion"
          className="ml-7 flex flex-wrap items-center gap-2 rounded-md bg-amber-50 px-2 py-1.5 text-xs text-amber-900"
        >
          <span>
            {suggestion.tip} ({suggestion.reason})
          </span>
          <button
            type="button"
            disabled={actionsDisabled}
            onClick={() => onOneClickOptimize(file, suggestion.primaryAction)}
            className="rounded bg-indigo-600 px-2 py-0.5 font-semibold text-white hover:bg-indigo-700 disabled:opacity-50"
          >
            {suggestion.primaryAction.label}
          </button>
          {suggestion.secondaryAction && (
            <button
              type="button"
              disabled={actionsDisabled}
              onClick={() => onOneClickOptimize(file, suggestion.secondaryAction as SuggestionAction)}
              className="rounded border border-indigo-200 bg-white px-2 py-0.5 font-semibold text-indigo-700 hover:bg-indigo-50 disabled:opacity-50"
            >
              {suggestion.secondaryAction.label}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export const ResultListRow = memo(ResultListRowInner);
