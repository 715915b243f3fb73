// "Insights & History": lifetime statistics over the local history of batches, and the searchable,
// expandable list of past sessions.
import { useEffect, useMemo, useState } from 'react';
import * as bridge from '../../lib/bridge';
import { fileCount, formatBytes, formatDateTime, formatDuration } from '../../lib/format';
import {
  displayName,
  filesThisMonth,
  isWatcherSession,
  savingPercent,
  sessionKey,
  sessionNumbers,
  summarize,
  visibleSessions,
  type BatchSession,
  type HistoryFile,
  type SessionFilter,
} from '../../lib/profile';
import { useUser } from '../../stores/user';
import { Bar, Card } from '../../components/controls';
import { Icon } from '../../components/icons';

const FILTERS: [SessionFilter, string][] = [
  ['all', 'All'],
  ['manual', 'Manual'],
  ['watcher', 'Watcher'],
];

function Tile({ title, value, sub, testId }: { title: string; value: React.ReactNode; sub: string; testId: string }) {
  return (
    <div data-testid={testId} className="rounded-2xl bg-slate-50 p-4">
      <div className="text-xs font-medium uppercase tracking-wide text-slate-500">{title}</div>
      <div data-testid={`${testId}-value`} className="mt-1 text-2xl font-bold text-slate-900">
        {value}
      </div>
      <div data-testid={`${testId}-sub`} className="mt-1 text-xs text-slate-500">
        {sub}
      </div>
    </div>
  );
}

function FileLine({ f }: { f: HistoryFile }) {
  const failed = !!f.error;
  const compressed =
    typeof f.compressedFileSize === 'number' && f.compressedFileSize !== 0
      ? formatBytes(f.compressedFileSize)
      : 'Failed';
  return (
    <li data-testid="session-file" className="flex items-center gap-3 py-2">
      <span className={`h-2 w-2 shrink-0 rounded-full ${failed ? 'bg-red-500' : 'bg-green-500'}`} />
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm text-slate-800">{f.originalFileName}</div>
        <div data-testid="session-file-line" className="text-xs text-slate-500">
          {formatBytes(f.originalFileSize ?? 0)} → {compressed}
          {f.durationMs ? ` • ${formatDuration(f.durationMs / 1000)}` : ''}
          {failed ? ` • Error: ${f.error}` : ''}
        </div>
      </div>
      <span
        data-testid="session-file-saving"
        className={`text-sm font-semibold ${failed ? 'text-red-600' : 'text-green-700'}`}
      >
        {failed ? 'Failed' : `-${savingPercent(f.originalFileSize, f.compressedFileSize).toFixed(1)}%`}
      </span>
    </li>
  );
}

function SessionRow({
  s,
  number,
  open,
  onToggle,
}: {
  s: BatchSession;
  number: number;
  open: boolean;
  onToggle: () => void;
}) {
  const files = Array.isArray(s.files) ? s.files : [];
  const warn = files.some((f) => !!f.error);
  const original = s.totalOriginalSize ?? 0;
  const compressed = s.totalCompressedSize ?? 0;
  const pct = savingPercent(original, compressed);
  const grew = compressed > original;
  return (
    <li data-testid="session-row" data-session={number} className="rounded-xl border border-slate-200">
      <button
        type="button"
        onClick={onToggle}
        aria-expanded={open}
        className="flex w-full items-center gap-3 px-4 py-3 text-left hover:bg-slate-50"
      >
        <span className={`h-2.5 w-2.5 shrink-0 rounded-full ${warn ? 'bg-amber-500' : 'bg-green-500'}`} />
        <div className="min-w-0 flex-1">
          <div className="text-sm text-slate-800">
            <span data-testid="session-title" className="font-semibold">
              Session #{number}
            </span>{' '}
            <span className="text-slate-500">{formatDateTime(s.timestamp)}</span>{' '}
            <span data-testid="session-kind" className="text-slate-500">
              • {isWatcherSession(s) ? 'Folder Watcher' : 'Manual Queue'}
            </span>
          </div>
          <div data-testid="session-summary" className="text-xs text-slate-500">
            {files.length} {files.length === 1 ? 'file' : 'files'} • {formatBytes(original)} → {formatBytes(compressed)}
          </div>
        </div>
        <span
          data-testid="session-saving"
          className={`text-sm font-semibold ${grew ? 'text-red-600' : 'text-green-700'}`}
        >
          {grew ? `+${(-pct).toFixed(1)}%` : `-${pct.toFixed(1)}%`}
        </span>
        {(s.totalTimeTakenSeconds ?? 0) > 0 ? (
          <span className="text-xs text-slate-500">{formatDuration(s.totalTimeTakenSeconds)}</span>
        ) : null}
        <Icon
          name="chevronDown"
          size={16}
          className={`text-slate-400 transition-transform ${open ? 'rotate-180' : ''}`}
        />
      </button>
      {open ? (
        <ul className="divide-y divide-slate-100 border-t border-slate-100 px-4">
          {files.map((f, i) => (
            <FileLine key={i} f={f} />
          ))}
        </ul>
      ) : null}
    </li>
  );
}

export default function Profile() {
  const { user } = useUser();
  const [sessions, setSessions] = useState<BatchSession[]>([]);
  const [filter, setFilter] = useState<SessionFilter>('all');
  const [search, setSearch] = useState('');
  const [openRows, setOpenRows] = useState<Set<string>>(() => new Set());
  const userId = user && user.id ? String(user.id) : null;

  useEffect(() => {
    let live = true;
    bridge.getBatchCompressionHistory(userId).then(
      (list) => {
        if (live && Array.isArray(list)) setSessions(list as BatchSession[]);
      },
      (e) => console.error('Failed to fetch batch history:', e),
    );
    return () => {
      live = false;
    };
  }, [userId, user]);

  const summary = useMemo(() => summarize(sessions), [sessions]);
  const numbers = useMemo(() => sessionNumbers(sessions), [sessions]);
  const shown = useMemo(() => visibleSessions(sessions, numbers, filter, search), [sessions, numbers, filter, search]);
  const monthFiles = useMemo(() => filesThisMonth(sessions), [sessions]);
  const name = displayName(user);
  const email = user && typeof user.email === 'string' && user.email ? user.email : '';
  const original = summary?.totalOriginalSize ?? 0;
  const saved = summary?.spaceSaved ?? 0;
  const totalFiles = summary?.totalFiles ?? 0;

  const toggle = (key: string) =>
    setOpenRows((rows) => {
      const next = new Set(rows);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  return (
    <div data-testid="page-profile" className="mx-auto max-w-6xl space-y-6 p-6 sm:p-8">
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold text-slate-900">Insights &amp; History</h1>
          <p className="mt-1 text-sm text-slate-500">
            Lifetime storage savings, compression performance, and session audit logs
          </p>
        </div>
        <div data-testid="profile-user" className="flex items-center gap-3 rounded-2xl bg-slate-50 px-4 py-2">
          <span
            data-testid="profile-initials"
            className="flex h-10 w-10 items-center justify-center rounded-full bg-indigo-600 font-bold text-white"
          >
            {name.slice(0, 2).toUpperCase()}
          </span>
          <div>
            <div data-testid="profile-name" className="font-semibold text-slate-800">
              {name}
            </div>
            <div data-testid="profile-email" className="text-xs text-slate-500">
              {email || 'Local Storage • Guest'}
            </div>
          </div>
        </div>
      </header>

      <Card testId="profile-stats" className="space-y-4">
        <div className="grid gap-4 md:grid-cols-4">
          <Tile
            testId="stat-saved"
            title="Total Space Saved"
            value={
              <>
                {saved > 0 ? formatBytes(saved) : '0 B'}
                {original > 0 ? (
                  <span className="ml-2 text-sm text-green-600">↓ {summary?.percentReduction}%</span>
                ) : null}
              </>
            }
            sub={original > 0 ? `from ${formatBytes(original)} original` : 'No files processed'}
          />
          <Tile
            testId="stat-files"
            title="Files Compressed"
            value={totalFiles.toLocaleString()}
            sub={monthFiles > 0 ? `${fileCount(monthFiles)} this month` : 'All time total'}
          />
          <Tile
            testId="stat-speed"
            title="Average Speed"
            value={totalFiles > 0 && summary ? formatDuration(summary.totalProcessingTime / totalFiles) : '< 1s'}
            sub="Per file execution time"
          />
          <Tile testId="stat-sessions" title="Completed Sessions" value={sessions.length} sub="Batch & Watcher jobs" />
        </div>
        {original > 0 && summary ? (
          <div data-testid="disk-efficiency" className="flex flex-wrap items-center gap-3 text-sm text-slate-600">
            <span className="font-medium">Disk efficiency:</span>
            <div className="min-w-[8rem] flex-1">
              <Bar percent={Math.max(4, (summary.totalCompressedSize / original) * 100)} className="bg-green-500" />
            </div>
            <span>
              {formatBytes(summary.totalCompressedSize)} / {formatBytes(original)}
            </span>
            <span className="ml-auto font-semibold text-green-700">
              {formatBytes(saved)} saved ({summary.percentReduction}% smaller)
            </span>
          </div>
        ) : null}
      </Card>

      {summary && summary.fileTypes.length > 0 ? (
        <Card testId="format-distribution">
          <h2 className="mb-3 font-semibold text-slate-800">Output Format Distribution</h2>
          <div className="grid gap-3 md:grid-cols-4">
            {summary.fileTypes.map(([format, count]) => {
              const share = Math.round((count / summary.totalFiles) * 100);
              return (
                <div key={format} data-testid="format-tile" className="rounded-xl bg-slate-50 p-3 text-sm">
                  <div className="flex justify-between font-medium text-slate-800">
                    <span>{format}</span>
                    <span>{share}%</span>
                  </div>
                  <div className="my-2">
                    <Bar percent={share} />
                  </div>
                  <div className="text-xs text-slate-500">{fileCount(count)}</div>
                </div>
              );
            })}
          </div>
        </Card>
      ) : null}

      <Card>
        <div className="mb-4 flex flex-wrap items-center justify-between gap-3">
          <div>
            <h2 className="font-semibold text-slate-800">Compression Session History</h2>
            <p className="text-sm text-slate-500">Audit log of manual jobs and automated folder watcher tasks</p>
          </div>
          <div className="flex flex-wrap items-center gap-2">
            <input
              data-testid="session-search"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder="Search sessions..."
              className="rounded-lg border border-slate-300 px-3 py-1.5 text-sm"
            />
            <div className="flex rounded-lg bg-slate-100 p-0.5">
              {FILTERS.map(([id, label]) => (
                <button
                  key={id}
                  type="button"
                  data-testid={`filter-${id}`}
                  aria-pressed={filter === id}
                  onClick={() => setFilter(id)}
                  className={`rounded-md px-3 py-1 text-sm ${filter === id ? 'bg-white font-semibold shadow-sm' : 'text-slate-600'}`}
                >
                  {label}
                </button>
              ))}
            </div>
            {sessions.length > 0 ? (
              <>
                <button
                  type="button"
                  onClick={() => setOpenRows(new Set(sessions.map(sessionKey)))}
                  className="rounded-lg px-2 py-1 text-sm text-indigo-600 hover:bg-indigo-50"
                >
                  Expand
                </button>
                <button
                  type="button"
                  onClick={() => setOpenRows(new Set())}
                  className="rounded-lg px-2 py-1 text-sm text-indigo-600 hover:bg-indigo-50"
                >
                  Collapse
                </button>
              </>
            ) : null}
          </div>
        </div>
        {shown.length === 0 ? (
          <p data-testid="sessions-empty" className="py-6 text-center text-sm text-slate-500">
            No compression sessions found.
          </p>
        ) : (
          <ul className="space-y-2">
            {shown.map((s) => {
              const key = sessionKey(s);
              return (
                <SessionRow
                  key={key}
                  s={s}
                  number={numbers.get(key) ?? 0}
                  open={openRows.has(key)}
                  onToggle={() => toggle(key)}
                />
              );
            })}
          </ul>
        )}
      </Card>
    </div>
  );
}
