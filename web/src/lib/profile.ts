// The profile page's arithmetic over the history's batch records: lifetime totals, session numbers,
// the Manual/Watcher filter and the search.
import { formatLabel, savedPercent, savedPercentText } from './format';

export interface HistoryFile {
  originalFileName?: string;
  originalFileSize?: number;
  compressedFileSize?: number;
  durationMs?: number;
  error?: string | null;
  actualOutputFormat?: string | null;
  settings?: { outputFormat?: string; source?: string; [k: string]: unknown } | null;
  [k: string]: unknown;
}

export interface BatchSession {
  batchId?: string;
  timestamp?: number;
  totalOriginalSize?: number;
  totalCompressedSize?: number;
  totalTimeTakenSeconds?: number;
  isWatchBatch?: boolean;
  files?: HistoryFile[];
  [k: string]: unknown;
}

export interface ProfileSummary {
  totalFiles: number;
  totalOriginalSize: number;
  totalCompressedSize: number;
  spaceSaved: number;
  percentReduction: string;
  totalProcessingTime: number;
  fileTypes: [string, number][];
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const filesOf = (s: BatchSession) => (Array.isArray(s.files) ? s.files : []);

/** A folder watcher's batch: its `isWatchBatch` flag when it has one, else a file record marked "watch". */
export function isWatcherSession(s: BatchSession): boolean {
  if (typeof s.isWatchBatch === 'boolean') return s.isWatchBatch;
  return filesOf(s).some(
    (f) => f.source === 'watch' || (!!f.settings && typeof f.settings === 'object' && f.settings.source === 'watch'),
  );
}

export function summarize(sessions: BatchSession[]): ProfileSummary | null {
  if (sessions.length === 0) return null;
  let totalFiles = 0;
  let totalOriginalSize = 0;
  let totalCompressedSize = 0;
  let durationMs = 0;
  const types = new Map<string, number>();
  for (const s of sessions) {
    const files = filesOf(s);
    totalFiles += files.length;
    totalOriginalSize += num(s.totalOriginalSize);
    totalCompressedSize += num(s.totalCompressedSize);
    for (const f of files) {
      durationMs += num(f.durationMs);
      const format = formatLabel(String(f.actualOutputFormat || f.settings?.outputFormat || 'Original'));
      types.set(format, (types.get(format) ?? 0) + 1);
    }
  }
  const spaceSaved = totalOriginalSize - totalCompressedSize;
  return {
    totalFiles,
    totalOriginalSize,
    totalCompressedSize,
    spaceSaved,
    percentReduction: savedPercentText(totalOriginalSize, totalCompressedSize, 1),
    totalProcessingTime: durationMs / 1000,
    fileTypes: [...types.entries()],
  };
}

export const sessionKey = (s: BatchSession) => (s.batchId ? s.batchId : String(s.timestamp));

/** Numbers from 1 by time, oldest first (a stable sort keeps equal times in the answer's order). */
export function sessionNumbers(sessions: BatchSession[]): Map<string, number> {
  const sorted = [...sessions].sort((a, b) => num(a.timestamp) - num(b.timestamp));
  const numbers = new Map<string, number>();
  sorted.forEach((s, i) => numbers.set(sessionKey(s), i + 1));
  return numbers;
}

export type SessionFilter = 'all' | 'manual' | 'watcher';

/** The sessions shown: filtered, searched, newest (last answered) first. */
export function visibleSessions(
  sessions: BatchSession[],
  numbers: Map<string, number>,
  filter: SessionFilter,
  search: string,
): BatchSession[] {
  const needle = search.toLowerCase();
  const searching = search.trim() !== '';
  return sessions
    .filter((s) => (filter === 'all' ? true : filter === 'watcher' ? isWatcherSession(s) : !isWatcherSession(s)))
    .filter((s) => {
      if (!searching) return true;
      const n = numbers.get(sessionKey(s));
      return (
        filesOf(s).some((f) =>
          String(f.originalFileName ?? '')
            .toLowerCase()
            .includes(needle),
        ) ||
        String(s.batchId ?? '')
          .toLowerCase()
          .includes(needle) ||
        `session #${n}`.includes(needle) ||
        `#${n}`.includes(needle)
      );
    })
    .reverse();
}

/** The saving of a session or file in percent: (original − compressed) / original × 100, 0 without an original. */
export function savingPercent(original: unknown, compressed: unknown): number {
  return savedPercent(num(original), num(compressed));
}

export function displayName(user: { name?: unknown; email?: unknown } | null): string {
  if (user && typeof user.name === 'string' && user.name && user.name !== 'Quorvane') return user.name;
  const email = user && typeof user.email === 'string' ? user.email : '';
  const local = email.split('@')[0];
  if (local) return local.charAt(0).toUpperCase() + local.slice(1);
  return 'Guest User';
}

/** The local midnight that starts the current month. */
export function startOfMonth(now = new Date()): number {
  return new Date(now.getFullYear(), now.getMonth(), 1).getTime();
}

export function filesThisMonth(sessions: BatchSession[], now = new Date()): number {
  const from = startOfMonth(now);
  return sessions.filter((s) => num(s.timestamp) >= from).reduce((n, s) => n + filesOf(s).length, 0);
}
