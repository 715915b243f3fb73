import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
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
  actualOutputFormat?: string | null;
  relativePath?: string | null;
  sourceFolder?: string | null;
  fullSourcePath?: string | null;
  overrides?: Record<string, unknown> | null;
  [key: string]: unknown;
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

// Pure state transitions, kept apart so they can be tested without rendering.
const byName = (files: QueueFile[], name: string, change: (f: QueueFile) => QueueFile) =>
  files.map((f) => (f.name === name ? change(f) : f));

export const fileOps = {
  add: (files: QueueFile[], entries: QueueFile[]) => [...files, ...entries.map((e) => ({ ...e, isSelected: true }))],
  remove: (files: QueueFile[], key: string) => files.filter((f) => f.name !== key && f.path !== key),
  replace: (files: QueueFile[], name: string, entry: QueueFile) =>
    byName(files, name, () => ({ ...entry, isSelected: true })),
  merge: (files: QueueFile[], name: string, fields: Partial<QueueFile>) => byName(files, name, (f) => ({ ...f, ...fields })),
  resetProcessing: (files: QueueFile[]) =>
    files.map((f) =>
      f.status === 'processing' || f.status === 'compressing' ? { ...f, status: 'pending', progressPercent: null } : f,
    ),
  selectOnly: (files: QueueFile[], names: string[]) => {
    const wanted = new Set(names);
    return files.map((f) => ({ ...f, isSelected: wanted.has(f.name) }));
  },
};

const noop = () => {};

const EMPTY_FILES: FilesValue = {
  files: [],
  fileOverrides: {},
  viewMode: 'grid',
  compressionSummary: null,
  isGlobalCompressing: false,
  globalProgress: 0,
  globalProcessedCount: 0,
  globalTotalCount: 0,
  addFiles: noop,
  removeFile: noop,
  replaceFile: noop,
  setFileOverride: noop,
  clearFileOverride: noop,
  updateFileStatus: noop,
  updateFileCompressedSize: noop,
  updateFile: noop,
  updateFileDetails: noop,
  resetProcessingFiles: noop,
  clearAllFiles: noop,
  setViewMode: noop,
  updateCompressionSummary: noop,
  updateFileSelection: noop,
  setSelectedForFiles: noop,
  setIsGlobalCompressing: noop,
  setGlobalProgress: noop,
  setGlobalProcessedCount: noop,
  setGlobalTotalCount: noop,
};

const FilesContext = createContext<FilesValue | null>(null);

export function FilesProvider({ children }: { children: ReactNode }) {
  const [files, setFiles] = useState<QueueFile[]>([]);
  const [fileOverrides, setOverrides] = useState<FileOverrides>({});
  const [viewMode, setViewModeState] = useState<ViewMode>(readViewMode);
  const [compressionSummary, setSummary] = useState<unknown>(null);
  const [isGlobalCompressing, setIsGlobalCompressing] = useState(false);
  const [globalProgress, setGlobalProgress] = useState(0);
  const [globalProcessedCount, setGlobalProcessedCount] = useState(0);
  const [globalTotalCount, setGlobalTotalCount] = useState(0);

  const addFiles = useCallback((entries: QueueFile[]) => setFiles((fs) => fileOps.add(fs, entries)), []);
  const removeFile = useCallback((key: string) => {
    setFiles((fs) => fileOps.remove(fs, key));
    setOverrides((o) => {
      if (!(key in o)) return o;
      const next = { ...o };
      delete next[key];
      return next;
    });
  }, []);
  const replaceFile = useCallback(
    (name: string, entry: QueueFile) => setFiles((fs) => fileOps.replace(fs, name, entry)),
    [],
  );
  const setFileOverride = useCallback(
    (name: string, values: Record<string, unknown>) =>
      setOverrides((o) => ({ ...o, [name]: { ...(o[name] ?? {}), ...values } })),
    [],
  );
  const clearFileOverride = useCallback(
    (name: string) =>
      setOverrides((o) => {
        if (!(name in o)) return o;
        const next = { ...o };
        delete next[name];
        return next;
      }),
    [],
  );
  const updateFile = useCallback(
    (name: string, fields: Partial<QueueFile>) => setFiles((fs) => fileOps.merge(fs, name, fields)),
    [],
  );
  const updateFileStatus = useCallback((name: string, status: string) => updateFile(name, { status }), [updateFile]);
  const updateFileCompressedSize = useCallback(
    (name: string, size: number | null) => updateFile(name, { compressedSize: size }),
    [updateFile],
  );
  const updateFileSelection = useCallback(
    (name: string, selected: boolean) => updateFile(name, { isSelected: selected }),
    [updateFile],
  );
  const resetProcessingFiles = useCallback(() => setFiles(fileOps.resetProcessing), []);
  const setSelectedForFiles = useCallback((names: string[]) => setFiles((fs) => fileOps.selectOnly(fs, names)), []);
  const clearAllFiles = useCallback(() => {
    setFiles([]);
    setOverrides({});
    setSummary(null);
    clearThumbnailCaches();
  }, []);
  const setViewMode = useCallback((mode: ViewMode) => {
    setViewModeState(mode);
    writeStorage(STORAGE_KEYS.viewMode, mode);
  }, []);

  const value = useMemo<FilesValue>(
    () => ({
      files,
      fileOverrides,
      viewMode,
      compressionSummary,
      isGlobalCompressing,
      globalProgress,
      globalProcessedCount,
      globalTotalCount,
      addFiles,
      removeFile,
      replaceFile,
      setFileOverride,
      clearFileOverride,
      updateFileStatus,
      updateFileCompressedSize,
      updateFile,
      updateFileDetails: updateFile,
      resetProcessingFiles,
      clearAllFiles,
      setViewMode,
      updateCompressionSummary: setSummary,
      updateFileSelection,
      setSelectedForFiles,
      setIsGlobalCompressing,
      setGlobalProgress,
      setGlobalProcessedCount,
      setGlobalTotalCount,
    }),
    [
      files, fileOverrides, viewMode, compressionSummary, isGlobalCompressing, globalProgress, globalProcessedCount,
      globalTotalCount, addFiles, removeFile, replaceFile, setFileOverride, clearFileOverride, updateFileStatus,
      updateFileCompressedSize, updateFile, resetProcessingFiles, clearAllFiles, setViewMode, updateFileSelection,
      setSelectedForFiles,
    ],
  );
  return <FilesContext.Provider value={value}>{children}</FilesContext.Provider>;
}

export function useFiles(): FilesValue {
  return useContext(FilesContext) ?? EMPTY_FILES;
}
