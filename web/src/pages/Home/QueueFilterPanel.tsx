// The filter panel under the queue's header: it edits a filter that applies only on "Apply Filters".
import { isFilterActive, type FilenameMode, type QueueFilter } from '../../lib/queue';

export function QueueFilterPanel({
  filter,
  applied,
  types,
  onChange,
  onApply,
  onReset,
}: {
  filter: QueueFilter;
  applied: QueueFilter;
  types: string[];
  onChange: (f: QueueFilter) => void;
  onApply: () => void;
  onReset: () => void;
}) {
  const set = (changes: Partial<QueueFilter>) => onChange({ ...filter, ...changes });
  const toggleType = (t: string) =>
    set({ ext: filter.ext.includes(t) ? filter.ext.filter((x) => x !== t) : [...filter.ext, t] });
  const pill = (on: boolean) =>
    `rounded-md border px-2 py-0.5 text-xs font-semibold ${
      on ? 'border-indigo-500 bg-indigo-50 text-indigo-700' : 'border-slate-200 bg-white text-slate-600'
    }`;
  return (
    <div
      data-testid="queue-filter-panel"
      className="space-y-2 rounded-(--panel-radius) border border-slate-200 bg-slate-50 p-3 text-xs text-slate-700"
    >
      <div className="flex gap-1.5">
        <button type="button" className={pill(filter.mode === 'include')} onClick={() => set({ mode: 'include' })}>
          Include
        </button>
        <button type="button" className={pill(filter.mode === 'exclude')} onClick={() => set({ mode: 'exclude' })}>
          Exclude
        </button>
      </div>
      {types.length > 0 && (
        <div className="flex flex-wrap items-center gap-1.5">
          <span className="font-semibold">Format:</span>
          {types.map((t) => (
            <button
              key={t}
              type="button"
              data-type={t}
              className={pill(filter.ext.includes(t))}
              onClick={() => toggleType(t)}
            >
              .{t}
            </button>
          ))}
        </div>
      )}
      <div className="flex flex-wrap items-center gap-1.5">
        <span className="font-semibold">Filename:</span>
        <select
          aria-label="Filename match"
          className="rounded-md border border-slate-200 bg-white px-1.5 py-1"
          value={filter.filenameMode}
          onChange={(e) => set({ filenameMode: e.target.value as FilenameMode })}
        >
          <option value="contains">contains</option>
          <option value="starts">starts with</option>
          <option value="ends">ends with</option>
        </select>
        <input
          type="text"
          aria-label="Filename text"
          placeholder="e.g. holiday"
          className="min-w-0 flex-1 rounded-md border border-slate-200 px-2 py-1"
          value={filter.filename}
          onChange={(e) => set({ filename: e.target.value })}
        />
      </div>
      <div className="flex flex-wrap items-center gap-1.5">
        <span className="font-semibold">Size:</span>
        <input
          type="number"
          min={0}
          aria-label="Minimum size"
          placeholder="≥ KB"
          className="w-24 rounded-md border border-slate-200 px-2 py-1"
          value={filter.minSize}
          onChange={(e) => set({ minSize: e.target.value })}
        />
        <span>-</span>
        <input
          type="number"
          min={0}
          aria-label="Maximum size"
          placeholder="≤ KB"
          className="w-24 rounded-md border border-slate-200 px-2 py-1"
          value={filter.maxSize}
          onChange={(e) => set({ maxSize: e.target.value })}
        />
      </div>
      <div className="flex justify-end gap-2">
        {(isFilterActive(filter) || isFilterActive(applied)) && (
          <button
            type="button"
            className="rounded-md px-2 py-1 font-semibold text-slate-500 hover:text-slate-800"
            onClick={onReset}
          >
            Reset
          </button>
        )}
        <button
          type="button"
          className="rounded-md bg-indigo-600 px-3 py-1 font-semibold text-white hover:bg-indigo-700"
          onClick={onApply}
        >
          Apply Filters
        </button>
      </div>
    </div>
  );
}
