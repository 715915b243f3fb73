import { createContext, useContext, useMemo, useReducer, type ReactNode } from 'react';
import { readStorage, writeStorage, STORAGE_KEYS } from '../lib/storage';
import { clearThumbnailCaches } from '../lib/thumbnails';
import {
  countInTally,
  EMPTY_TALLY,
  entryKey,
  entryMatches,
  isRunningStatus,
  tallyOf,
  type FileOverrides,
  type FileStatus,
  type FileUpdate,
  type QueueFile,
  type QueueTally,
} from '../lib/queue';

export type ViewMode = 'grid' | 'list';

export interface FilesState {
  files: QueueFile[];
  /**
   * The queue as it was when its entries, names, paths, sizes or types last changed: what depends on
   * those alone (the types, the filter, the settings' section) reads this and is left be by progress.
   */
  listed: QueueFile[];
  tally: QueueTally;
  /** Indices of the running entries (a handful: the pool's width). */
  runningAt: readonly number[];
  fileOverrides: FileOverrides;
  viewMode: ViewMode;
  compressionSummary: unknown;
  isGlobalCompressing: boolean;
  globalProgress: number;
  globalProcessedCount: number;
  globalTotalCount: number;
}

export interface FilesActions {
  addFiles: (entries: QueueFile[]) => void;
  removeFile: (key: string) => void;
  replaceFile: (name: string, entry: QueueFile) => void;
  setFileOverride: (name: string, values: Record<string, unknown>) => void;
  clearFileOverride: (name: string) => void;
  updateFileStatus: (name: string, status: FileStatus | string) => void;
  updateFileCompressedSize: (name: string, size: number | null) => void;
  updateFile: (name: string, fields: Partial<QueueFile>) => void;
  updateFileDetails: (name: string, fields: Partial<QueueFile>) => void;
  /** Many merges in one pass, in order; for bursts of progress events. */
  updateFiles: (updates: FileUpdate[]) => void;
  resetProcessingFiles: () => void;
  clearAllFiles: () => void;
  setViewMode: (mode: ViewMode) => void;
  updateCompressionSummary: (summary: unknown) => void;
  updateFileSelection: (name: string, selected: boolean) => void;
  setSelectedForFiles: (names: string[]) => void;
  setIsGlobalCompressing: (v: boolean) => void;
  setGlobalProgress: (v: number) => void;
  setGlobalProcessedCount: (v: number) => void;
  setGlobalTotalCount: (v: number) => void;
}

export type FilesValue = FilesState & FilesActions;

export function readViewMode(): ViewMode {
  return readStorage(STORAGE_KEYS.viewMode) === 'list' ? 'list' : 'grid';
}

// Pure operations on the queue; the reducer below is built from them.
const byName = (files: QueueFile[], name: string, change: (f: QueueFile) => QueueFile) =>
  files.map((f) => (entryMatches(f, name) ? change(f) : f));

// Where each name and path sits in a queue array; merges keep positions, so the index carries over.
const positions = new WeakMap<QueueFile[], Map<string, number[]>>();
function positionsOf(files: QueueFile[]): Map<string, number[]> {
  let index = positions.get(files);
  if (!index) {
    index = new Map();
    const put = (k: string, i: number) => {
      const at = index!.get(k);
      if (at) {
        if (at[at.length - 1] !== i) at.push(i);
      } else index!.set(k, [i]);
    };
    files.forEach((f, i) => {
      put(f.name, i);
      if (f.path) put(f.path, i);
    });
    positions.set(files, index);
  }
  return index;
}

/** Fields that change an entry's place in the index or in `listed`. */
const SHAPE_FIELDS = ['name', 'path', 'size', 'type'] as const;
const touchesShape = (fields: Partial<QueueFile>) => SHAPE_FIELDS.some((k) => k in fields);

/** The merged array and the indices it changed (ascending), or null when nothing matched. */
function mergeAt(files: QueueFile[], updates: FileUpdate[]): { next: QueueFile[]; changed: number[] } | null {
  if (updates.length === 0) return null;
  const index = positionsOf(files);
  const byKey = new Map<string, Partial<QueueFile>>();
  for (const u of updates) byKey.set(u.key, { ...byKey.get(u.key), ...u.fields });
  const hit = new Set<number>();
  for (const key of byKey.keys()) for (const i of index.get(key) ?? []) hit.add(i);
  if (hit.size === 0) return null;
  const changed = [...hit].sort((a, b) => a - b);
  const next = files.slice();
  for (const i of changed) {
    const f = files[i]!;
    const byItsName = byKey.get(f.name);
    const byItsPath = f.path && f.path !== f.name ? byKey.get(f.path) : undefined;
    next[i] = { ...f, ...byItsName, ...byItsPath };
  }
  return { next, changed };
}

function mergeMany(files: QueueFile[], updates: FileUpdate[]): QueueFile[] {
  return mergeAt(files, updates)?.next ?? files;
}

export const fileOps = {
  add: (files: QueueFile[], entries: QueueFile[]) => [...files, ...entries.map((e) => ({ ...e, isSelected: true }))],
  remove: (files: QueueFile[], key: string) => files.filter((f) => !entryMatches(f, key)),
  mergeMany,
  replace: (files: QueueFile[], name: string, entry: QueueFile) =>
    byName(files, name, () => ({ ...entry, isSelected: true })),
  merge: (files: QueueFile[], name: string, fields: Partial<QueueFile>) =>
    byName(files, name, (f) => ({ ...f, ...fields })),
  resetProcessing: (files: QueueFile[]) =>
    files.map((f) =>
      f.status === 'processing' || f.status === 'compressing' ? { ...f, status: 'pending', progressPercent: null } : f,
    ),
  selectOnly: (files: QueueFile[], keys: string[]) => {
    const wanted = new Set(keys);
    return files.map((f) => {
      const on = wanted.has(f.name) || (!!f.path && wanted.has(f.path));
      return f.isSelected === on ? f : { ...f, isSelected: on };
    });
  },
};

/** Every change of the store, as the reducer takes it. */
export type FilesAction =
  | { type: 'add'; entries: QueueFile[] }
  | { type: 'remove'; key: string }
  | { type: 'replace'; name: string; entry: QueueFile }
  | { type: 'merge'; name: string; fields: Partial<QueueFile> }
  | { type: 'mergeMany'; updates: FileUpdate[] }
  | { type: 'setOverride'; name: string; values: Record<string, unknown> }
  | { type: 'clearOverride'; name: string }
  | { type: 'resetProcessing' }
  | { type: 'selectOnly'; names: string[] }
  | { type: 'clearAll' }
  | { type: 'set'; values: Partial<Omit<FilesState, 'files' | 'fileOverrides' | 'listed' | 'tally' | 'runningAt'>> };

function withoutKey(overrides: FileOverrides, key: string): FileOverrides {
  if (!(key in overrides)) return overrides;
  const next = { ...overrides };
  delete next[key];
  return next;
}

/** A state whose queue was rebuilt as a whole: its counts and index are made afresh. */
function withFiles(state: FilesState, files: QueueFile[]): FilesState {
  const runningAt: number[] = [];
  files.forEach((f, i) => {
    if (isRunningStatus(f.status)) runningAt.push(i);
  });
  return { ...state, files, listed: files, tally: tallyOf(files), runningAt };
}

/** A merge into some entries: only those entries' counts move. */
function merged(state: FilesState, updates: FileUpdate[]): FilesState {
  const m = mergeAt(state.files, updates);
  if (!m) return state;
  const { next, changed } = m;
  const tally = { ...state.tally };
  let running: Set<number> | null = null;
  for (const i of changed) {
    const before = state.files[i]!;
    const after = next[i]!;
    countInTally(tally, before, -1);
    countInTally(tally, after, 1);
    if (isRunningStatus(before.status) !== isRunningStatus(after.status)) {
      running ??= new Set(state.runningAt);
      if (isRunningStatus(after.status)) running.add(i);
      else running.delete(i);
    }
  }
  const shape = updates.some((u) => touchesShape(u.fields));
  if (!shape) positions.set(next, positionsOf(state.files));
  return {
    ...state,
    files: next,
    listed: shape ? next : state.listed,
    tally,
    runningAt: running ? [...running].sort((a, b) => a - b) : state.runningAt,
  };
}

/** The store's one state transition; an action that changes nothing answers the same state. */
export function filesReducer(state: FilesState, action: FilesAction): FilesState {
  switch (action.type) {
    case 'add':
      return withFiles(state, fileOps.add(state.files, action.entries));
    case 'remove': {
      let fileOverrides = withoutKey(state.fileOverrides, action.key);
      for (const f of state.files)
        if (entryMatches(f, action.key)) fileOverrides = withoutKey(fileOverrides, entryKey(f));
      return withFiles({ ...state, fileOverrides }, fileOps.remove(state.files, action.key));
    }
    case 'replace':
      return withFiles(state, fileOps.replace(state.files, action.name, action.entry));
    case 'merge':
      return merged(state, [{ key: action.name, fields: action.fields }]);
    case 'mergeMany':
      return merged(state, action.updates);
    case 'setOverride': {
      const current = state.fileOverrides[action.name] ?? {};
      return { ...state, fileOverrides: { ...state.fileOverrides, [action.name]: { ...current, ...action.values } } };
    }
    case 'clearOverride': {
      const fileOverrides = withoutKey(state.fileOverrides, action.name);
      return fileOverrides === state.fileOverrides ? state : { ...state, fileOverrides };
    }
    case 'resetProcessing':
      return withFiles(state, fileOps.resetProcessing(state.files));
    case 'selectOnly':
      return withFiles(state, fileOps.selectOnly(state.files, action.names));
    case 'clearAll':
      return withFiles({ ...state, fileOverrides: {}, compressionSummary: null }, []);
    case 'set': {
      const changed = (Object.keys(action.values) as (keyof typeof action.values)[]).some(
        (k) => !Object.is(state[k], action.values[k]),
      );
      return changed ? { ...state, ...action.values } : state;
    }
  }
}

function initialFilesState(): FilesState {
  return {
    files: [],
    listed: [],
    tally: { ...EMPTY_TALLY },
    runningAt: [],
    fileOverrides: {},
    viewMode: readViewMode(),
    compressionSummary: null,
    isGlobalCompressing: false,
    globalProgress: 0,
    globalProcessedCount: 0,
    globalTotalCount: 0,
  };
}

const FilesContext = createContext<FilesValue | null>(null);
// The actions never change and the overrides change rarely: tiles read these two alone, so a
// progress update of one entry redraws only that entry's tile.
const FilesActionsContext = createContext<FilesActions | null>(null);
const FileOverridesContext = createContext<FileOverrides>({});
// Read by what depends on the queue's entries and names alone (the settings column), not on progress.
const ListedContext = createContext<QueueFile[]>([]);

export function FilesProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(filesReducer, undefined, initialFilesState);

  const actions = useMemo<FilesActions>(() => {
    const updateFile = (name: string, fields: Partial<QueueFile>) => dispatch({ type: 'merge', name, fields });
    const set = (values: Partial<Omit<FilesState, 'files' | 'fileOverrides' | 'listed' | 'tally' | 'runningAt'>>) =>
      dispatch({ type: 'set', values });
    return {
      addFiles: (entries) => dispatch({ type: 'add', entries }),
      removeFile: (key) => dispatch({ type: 'remove', key }),
      replaceFile: (name, entry) => dispatch({ type: 'replace', name, entry }),
      setFileOverride: (name, values) => dispatch({ type: 'setOverride', name, values }),
      clearFileOverride: (name) => dispatch({ type: 'clearOverride', name }),
      updateFileStatus: (name, status) => updateFile(name, { status }),
      updateFileCompressedSize: (name, size) => updateFile(name, { compressedSize: size }),
      updateFile,
      updateFileDetails: updateFile,
      updateFiles: (updates) => dispatch({ type: 'mergeMany', updates }),
      resetProcessingFiles: () => dispatch({ type: 'resetProcessing' }),
      clearAllFiles: () => {
        dispatch({ type: 'clearAll' });
        clearThumbnailCaches();
      },
      setViewMode: (mode) => {
        set({ viewMode: mode });
        writeStorage(STORAGE_KEYS.viewMode, mode);
      },
      updateCompressionSummary: (summary) => set({ compressionSummary: summary }),
      updateFileSelection: (name, selected) => updateFile(name, { isSelected: selected }),
      setSelectedForFiles: (names) => dispatch({ type: 'selectOnly', names }),
      setIsGlobalCompressing: (v) => set({ isGlobalCompressing: v }),
      setGlobalProgress: (v) => set({ globalProgress: v }),
      setGlobalProcessedCount: (v) => set({ globalProcessedCount: v }),
      setGlobalTotalCount: (v) => set({ globalTotalCount: v }),
    };
  }, []);

  const value = useMemo<FilesValue>(() => ({ ...state, ...actions }), [state, actions]);
  return (
    <FilesActionsContext.Provider value={actions}>
      <FileOverridesContext.Provider value={state.fileOverrides}>
        <ListedContext.Provider value={state.listed}>
          <FilesContext.Provider value={value}>{children}</FilesContext.Provider>
        </ListedContext.Provider>
      </FileOverridesContext.Provider>
    </FilesActionsContext.Provider>
  );
}

export function useFilesActions(): FilesActions {
  const ctx = useContext(FilesActionsContext);
  if (!ctx) throw new Error('useFiles must be used within a FilesProvider');
  return ctx;
}

export function useFileOverrides(): FileOverrides {
  return useContext(FileOverridesContext);
}

/** The queue as of its last change of entries, names, paths, sizes or types. */
export function useListedFiles(): QueueFile[] {
  return useContext(ListedContext);
}

export function useFiles(): FilesValue {
  const ctx = useContext(FilesContext);
  if (!ctx) throw new Error('useFiles must be used within a FilesProvider');
  return ctx;
}
