import { createContext, useContext, useMemo, useReducer, type ReactNode } from 'react';
import { readStorage, writeStorage, STORAGE_KEYS } from '../lib/storage';
import { clearThumbnailCaches } from '../lib/thumbnails';

export type FileStatus = 'pending' | 'processing' | 'compressing' | 'Done' | 'Failed';
export type ViewMode = 'grid' | 'list';

export interface QueueFile {
  file?: { path: string; name: string };
  name: string;
  size?: number;
  path?: string;
  type?: string;
  isSelected?: boolean;
  status?: FileStatus | string;
  compressedSize?: number | null;
  compressedPath?: string | null;
  durationMs?: number | null;
  progressPercent?: number | null;
  error?: string | null;
  skipped?: boolean;
  reason?: string | null;
  /** The output is over the target size the user set; `reason` says by how much. */
  targetSizeMissed?: boolean;
  actualOutputFormat?: string | null;
  /** What the output could not keep (a sound track, subtitles), when anything. */
  note?: string | null;
  relativePath?: string | null;
  sourceFolder?: string | null;
  fullSourcePath?: string | null;
  overrides?: Record<string, unknown> | null;
  previousCompressedSize?: number | null;
  attemptedFormats?: string[];
  [key: string]: unknown;
}

/**
 * The key that addresses one entry: its source path, else its name. Every action below matches an
 * entry whose name or path equals the key it is given, so a name reaches all entries of that name
 * and a path only the one file (two folders often hold an IMG_0001.jpg each).
 */
export function entryKey(f: Pick<QueueFile, 'path' | 'name'>): string {
  return f.path || f.name;
}

export const entryMatches = (f: QueueFile, key: string) => f.name === key || (!!f.path && f.path === key);

/** One change of `updateFiles`: the fields merged into the entries that the key matches. */
export interface FileUpdate {
  key: string;
  fields: Partial<QueueFile>;
}

export type FileOverrides = Record<string, Record<string, unknown>>;

export interface FilesState {
  files: QueueFile[];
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

function mergeMany(files: QueueFile[], updates: FileUpdate[]): QueueFile[] {
  if (updates.length === 0) return files;
  const byKey = new Map<string, Partial<QueueFile>>();
  for (const u of updates) byKey.set(u.key, { ...byKey.get(u.key), ...u.fields });
  let changed = false;
  const next = files.map((f) => {
    const byItsName = byKey.get(f.name);
    const byItsPath = f.path && f.path !== f.name ? byKey.get(f.path) : undefined;
    if (!byItsName && !byItsPath) return f;
    changed = true;
    return { ...f, ...byItsName, ...byItsPath };
  });
  return changed ? next : files;
}

export const fileOps = {
  add: (files: QueueFile[], entries: QueueFile[]) => [...files, ...entries.map((e) => ({ ...e, isSelected: true }))],
  remove: (files: QueueFile[], key: string) => files.filter((f) => !entryMatches(f, key)),
  mergeMany,
  replace: (files: QueueFile[], name: string, entry: QueueFile) =>
    byName(files, name, () => ({ ...entry, isSelected: true })),
  merge: (files: QueueFile[], name: string, fields: Partial<QueueFile>) => byName(files, name, (f) => ({ ...f, ...fields })),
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
  | { type: 'set'; values: Partial<Omit<FilesState, 'files' | 'fileOverrides'>> };

function withoutKey(overrides: FileOverrides, key: string): FileOverrides {
  if (!(key in overrides)) return overrides;
  const next = { ...overrides };
  delete next[key];
  return next;
}

/** The store's one state transition; an action that changes nothing answers the same state. */
export function filesReducer(state: FilesState, action: FilesAction): FilesState {
  switch (action.type) {
    case 'add':
      return { ...state, files: fileOps.add(state.files, action.entries) };
    case 'remove': {
      let fileOverrides = withoutKey(state.fileOverrides, action.key);
      for (const f of state.files) if (entryMatches(f, action.key)) fileOverrides = withoutKey(fileOverrides, entryKey(f));
      return { ...state, files: fileOps.remove(state.files, action.key), fileOverrides };
    }
    case 'replace':
      return { ...state, files: fileOps.replace(state.files, action.name, action.entry) };
    case 'merge':
      return { ...state, files: fileOps.merge(state.files, action.name, action.fields) };
    case 'mergeMany': {
      const files = fileOps.mergeMany(state.files, action.updates);
      return files === state.files ? state : { ...state, files };
    }
    case 'setOverride': {
      const current = state.fileOverrides[action.name] ?? {};
      return { ...state, fileOverrides: { ...state.fileOverrides, [action.name]: { ...current, ...action.values } } };
    }
    case 'clearOverride': {
      const fileOverrides = withoutKey(state.fileOverrides, action.name);
      return fileOverrides === state.fileOverrides ? state : { ...state, fileOverrides };
    }
    case 'resetProcessing':
      return { ...state, files: fileOps.resetProcessing(state.files) };
    case 'selectOnly':
      return { ...state, files: fileOps.selectOnly(state.files, action.names) };
    case 'clearAll':
      return { ...state, files: [], fileOverrides: {}, compressionSummary: null };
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

export function FilesProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(filesReducer, undefined, initialFilesState);

  const actions = useMemo<FilesActions>(() => {
    const updateFile = (name: string, fields: Partial<QueueFile>) => dispatch({ type: 'merge', name, fields });
    const set = (values: Partial<Omit<FilesState, 'files' | 'fileOverrides'>>) => dispatch({ type: 'set', values });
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
        <FilesContext.Provider value={value}>{children}</FilesContext.Provider>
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

export function useFiles(): FilesValue {
  const ctx = useContext(FilesContext);
  if (!ctx) throw new Error('useFiles must be used within a FilesProvider');
  return ctx;
}
