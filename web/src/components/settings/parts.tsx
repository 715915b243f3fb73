// The settings panel's small controls and the folding section they sit in.
import type { ReactNode } from 'react';
import { Icon } from '../icons';

export type SectionName = 'Images' | 'Videos' | 'GIFs & Animations' | 'PDF Documents' | 'Output & Renaming';

export function Switch({ on, onChange, label }: { on: boolean; onChange: (v: boolean) => void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={() => onChange(!on)}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition ${on ? 'bg-indigo-600' : 'bg-slate-300'}`}
    >
      <span
        className={`inline-block h-4 w-4 rounded-full bg-white shadow transition ${on ? 'translate-x-4' : 'translate-x-0.5'}`}
      />
    </button>
  );
}

export function Check({
  checked,
  onChange,
  title,
  hint,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  title: string;
  hint?: string;
}) {
  return (
    <label className="flex cursor-pointer items-start gap-2 py-1">
      <input type="checkbox" className="mt-0.5" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>
        <span className="block text-xs font-semibold text-slate-700">{title}</span>
        {hint && <span className="block text-[11px] text-slate-500">{hint}</span>}
      </span>
    </label>
  );
}

export function Section({
  name,
  summary,
  open,
  onToggle,
  children,
}: {
  name: SectionName;
  summary: string;
  open: boolean;
  onToggle: () => void;
  children: ReactNode;
}) {
  return (
    <div
      data-section={name}
      data-open={open ? 'true' : 'false'}
      className="rounded-(--panel-radius) border border-slate-200 bg-white"
    >
      <button
        type="button"
        aria-expanded={open}
        onClick={onToggle}
        className="flex w-full items-center justify-between gap-2 px-3 py-2.5 text-left"
      >
        <span className="text-sm font-bold text-slate-800">{name}</span>
        <span className="flex items-center gap-1 text-[11px] text-slate-500">
          <span data-testid="section-summary">{summary}</span>
          <Icon name="chevronDown" size={14} className={open ? 'rotate-180' : ''} />
        </span>
      </button>
      {open && <div className="space-y-3 border-t border-slate-100 px-3 py-3">{children}</div>}
    </div>
  );
}

export const chip = (on: boolean) =>
  `rounded-lg border px-2 py-1 text-xs font-semibold transition ${
    on
      ? 'border-indigo-500 bg-indigo-50 text-indigo-700'
      : 'border-slate-200 bg-white text-slate-600 hover:border-slate-300'
  }`;
export const fieldLabel = 'mb-1 block text-xs font-semibold text-slate-600';
export const selectCls = 'w-full rounded-lg border border-slate-200 bg-white px-2 py-1.5 text-xs text-slate-800';
export const textCls = 'w-full rounded-lg border border-slate-200 px-2 py-1.5 text-xs text-slate-800';
