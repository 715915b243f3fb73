// The queue panel: how files enter the queue (pickers, drops, paste) and how it is shown and narrowed.
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent } from 'react';
import { useNavigate } from 'react-router';
import {
  checkClipboardContents,
  checkFFmpeg,
  compressClipboardImage,
  ensureVideoEngine,
  getFileSize,
  getPathForFile,
  onWindowDragDrop,
  scanDroppedPaths,
  selectFolders,
  selectImages,
} from '../../lib/bridge';
import { errorText, isCommandFailure } from '../../lib/errors';
import { formatBytes } from '../../lib/format';
import {
  emptyFilter,
  entryFromScanned,
  hasVideoForEngine,
  heicNeedsJpeg,
  isFilterActive,
  navigatorPlatformText,
  passesFilter,
  queueTypes,
  type QueueFilter,
  type ScannedFile,
  entryKey,
  type QueueFile,
} from '../../lib/queue';
import { getLargeImageRecommendation } from '../../lib/suggestions';
import { useToast } from '../../components/toast/ToastProvider';
import { Icon } from '../../components/icons';
import { PerFileSettingsModal } from '../../components/PerFileSettingsModal';
import { VideoTrimmer } from '../../components/VideoTrimmer';
import { useFiles } from '../../stores/files';
import { useCompressionSettings } from '../../stores/settings';
import { FilePreviewModal, type Preview } from './FileListRow';
import { QueueFilterPanel } from './QueueFilterPanel';
import { QueueView } from './QueueView';
import { pasteKeyLabel } from '../../lib/platformNames';

const asRecords = (v: unknown): ScannedFile[] =>
  Array.isArray(v) ? v.filter((r): r is ScannedFile => !!r && typeof r === 'object' && typeof r.path === 'string') : [];

const isEditableTarget = (t: EventTarget | null) => {
  const el = t as HTMLElement | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
};

/** Closes a pop-up on a press outside the element. */
function useClickOutside(open: boolean, close: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open, close]);
  return ref;
}

export default function CompressionQueue() {
  const { files, listed, tally, addFiles, setSelectedForFiles, clearAllFiles, viewMode, setViewMode } = useFiles();
  const { settings, setSettings } = useCompressionSettings();
  const toast = useToast();
  const navigate = useNavigate();
  const [applied, setApplied] = useState<QueueFilter>(emptyFilter);
  const [edited, setEdited] = useState<QueueFilter>(emptyFilter);
  const [showFilters, setShowFilters] = useState(false);
  const [includeSubfolders, setIncludeSubfolders] = useState(true);
  const [menuOpen, setMenuOpen] = useState(false);
  const [foldersOpen, setFoldersOpen] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [dropHover, setDropHover] = useState(false);
  const [settingsFor, setSettingsFor] = useState<QueueFile | null>(null);
  const [trimFor, setTrimFor] = useState<QueueFile | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const closeFolders = useCallback(() => setFoldersOpen(false), []);
  const menuRef = useClickOutside(menuOpen, closeMenu);
  const foldersRef = useClickOutside(foldersOpen, closeFolders);

  // The handlers below are registered once and read the current flag, settings and toasts through a ref.
  const latest = useRef({ includeSubfolders, toast, settings });
  useEffect(() => {
    latest.current = { includeSubfolders, toast, settings };
  });

  const addEntries = useCallback(
    (entries: QueueFile[]) => {
      if (entries.length === 0) return;
      if (hasVideoForEngine(entries)) {
        void checkFFmpeg().then(
          (s) => {
            if (!s || s.available !== true) void ensureVideoEngine();
          },
          () => {},
        );
      }
      addFiles(entries);
      const platform = navigatorPlatformText();
      setSettings((s) => (heicNeedsJpeg(entries, s.outputFormat, platform) ? { ...s, outputFormat: 'jpeg' } : s));
    },
    [addFiles, setSettings],
  );

  const browseFiles = useCallback(async () => {
    setMenuOpen(false);
    try {
      const records = asRecords(await selectImages());
      if (records.length === 0) return;
      const sizes = await Promise.all(
        records.map((r) =>
          getFileSize(r.path).then(
            (n) => (typeof n === 'number' ? n : Number(r.size) || 0),
            () => Number(r.size) || 0,
          ),
        ),
      );
      addEntries(records.map((r, i) => entryFromScanned(r, false, sizes[i])));
    } catch (e) {
      console.error('Failed to select files:', e);
    }
  }, [addEntries]);

  const addFolder = useCallback(async () => {
    setMenuOpen(false);
    setFoldersOpen(false);
    try {
      const records = asRecords(await selectFolders(latest.current.includeSubfolders));
      addEntries(records.map((r) => entryFromScanned(r, true)));
    } catch {
      window.alert('Error selecting folders. Please try again.');
    }
  }, [addEntries]);

  const addDropped = useCallback(
    async (paths: string[]) => {
      setDragging(false);
      setDropHover(false);
      if (paths.length === 0) return;
      try {
        const records = asRecords(await scanDroppedPaths(paths, latest.current.includeSubfolders));
        if (records.length === 0) {
          latest.current.toast.warning('No supported images or videos were found in the dropped item(s).', {
            title: 'No Supported Files',
          });
          return;
        }
        addEntries(records.map((r) => entryFromScanned(r, true)));
      } catch (e) {
        console.error('Failed to scan dropped items:', e);
      }
    },
    [addEntries],
  );

  const paste = useCallback(async () => {
    setMenuOpen(false);
    const { toast: t } = latest.current;
    try {
      const contents = (await checkClipboardContents()) as { hasImage?: boolean } | null;
      if (!contents || contents.hasImage !== true) {
        t.warning('No image or files found on your clipboard. Copy an image or screenshot first!', {
          title: 'Clipboard Empty',
        });
        return;
      }
      t.info('Optimizing image from clipboard...', { title: 'Compressing Clipboard Image' });
      const s = latest.current.settings;
      const r = await compressClipboardImage({
        outputFolder: s.outputFolder,
        quality: s.quality,
        outputFormat: s.outputFormat,
      });
      if (!r || r.success !== true) return;
      t.success(
        `Clipboard image compressed (${formatBytes(Number(r.originalSize))} → ${formatBytes(Number(r.compressedSize))}). Copied back to clipboard!`,
        { title: `⚡ Saved ${r.savedPercentage}%!`, duration: 8000 },
      );
      // The answer names no written file, and an entry needs a path to take part in a batch: the queue stays.
    } catch (e) {
      const message =
        typeof e === 'string' || isCommandFailure(e) || (e && typeof e === 'object' && 'message' in e)
          ? errorText(e)
          : '';
      t.error(message || 'Failed to read clipboard', { title: 'Paste Error' });
    }
  }, []);

  // Ctrl+V or Cmd+V anywhere except while typing.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 'v' || e.altKey || e.shiftKey) return;
      if (isEditableTarget(e.target) || isEditableTarget(document.activeElement)) return;
      e.preventDefault();
      void paste();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [paste]);

  // Drops on the window arrive from the shell with absolute paths.
  useEffect(() => onWindowDragDrop((paths) => void addDropped(paths), setDragging), [addDropped]);

  const onDomDrop = (e: DragEvent) => {
    e.preventDefault();
    e.stopPropagation();
    setDragging(false);
    setDropHover(false);
    const paths: string[] = [];
    for (const f of Array.from(e.dataTransfer?.files ?? [])) {
      const own = (f as File & { path?: unknown }).path;
      const p = typeof own === 'string' && own ? own : getPathForFile(f);
      if (p) paths.push(p);
    }
    void addDropped(paths);
  };
  const dragProps = {
    onDragEnter: (e: DragEvent) => {
      e.preventDefault();
      setDragging(true);
    },
    onDragOver: (e: DragEvent) => e.preventDefault(),
    onDragLeave: (e: DragEvent) => {
      if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false);
    },
    onDrop: onDomDrop,
  };

  // Types, the filter's matches and the tip depend on names, sizes and types alone: not redone per progress update.
  const types = useMemo(() => queueTypes(listed), [listed]);
  // A type that left the queue leaves the edited filter too.
  const editedNow = useMemo(() => {
    const ext = edited.ext.filter((t) => types.includes(t));
    return ext.length === edited.ext.length ? edited : { ...edited, ext };
  }, [edited, types]);
  const filtering = isFilterActive(applied);
  const passing = useMemo(
    () => (filtering ? listed.flatMap((f, i) => (passesFilter(f, applied) ? [i] : [])) : null),
    [filtering, listed, applied],
  );
  const shown = useMemo(() => (passing ? passing.map((i) => files[i]!) : files), [passing, files]);
  const selectedCount = tally.selected;
  const selectedBytes = tally.selectedBytes;
  const allShownSelected =
    shown.length > 0 && (passing ? shown.every((f) => f.isSelected) : selectedCount === files.length);
  const recommendation = useMemo(() => getLargeImageRecommendation(listed, settings), [listed, settings]);

  const applyFilters = () => {
    setApplied(editedNow);
    setSelectedForFiles(files.filter((f) => passesFilter(f, editedNow)).map(entryKey));
  };
  const resetFilters = () => {
    setApplied(emptyFilter());
    setEdited(emptyFilter());
    setSelectedForFiles(files.map(entryKey));
  };
  const toggleAllShown = () => {
    const shownSet = new Set(shown);
    const next = allShownSelected ? false : true;
    setSelectedForFiles(files.filter((f) => (shownSet.has(f) ? next : f.isSelected)).map(entryKey));
  };
  const onOpenSettings = useCallback((f: QueueFile) => setSettingsFor(f), []);
  const onOpenTrim = useCallback((f: QueueFile) => setTrimFor(f), []);
  const applyRecommendation = () => {
    if (!recommendation) return;
    const { outputFormat, quality, mode } = recommendation.action;
    setSettings((s) => ({ ...s, outputFormat, quality, mode }));
    toast.success('Enabled WebP format (75% quality sweet spot) for 70–90% space reduction.', {
      title: 'Output Format Updated',
    });
  };

  const btn =
    'inline-flex items-center gap-1.5 rounded-lg border border-slate-200 bg-white px-3 py-1.5 text-xs font-semibold text-slate-700 hover:bg-slate-50';
  const cover = dragging && (
    <div
      data-testid="drop-cover"
      className="pointer-events-none absolute inset-0 z-20 flex flex-col items-center justify-center rounded-(--panel-radius) border-2 border-dashed border-indigo-400 bg-indigo-50/90 text-indigo-700"
    >
      <Icon name="upload" size={32} />
      <div className="mt-2 text-sm font-bold">Drop files to add to queue</div>
      <div className="text-xs">Images, Videos, GIFs, PDFs</div>
    </div>
  );

  if (files.length === 0) {
    return (
      <div data-testid="queue-panel" data-empty="true" className="relative flex h-full flex-col gap-4" {...dragProps}>
        <button
          type="button"
          onClick={() => navigate('/folder-watch')}
          className="flex items-center justify-between rounded-(--panel-radius) border border-slate-200 bg-gradient-to-r from-indigo-50 to-violet-50 px-4 py-3 text-left"
        >
          <span>
            <span className="block text-sm font-bold text-slate-800">Folder Watcher</span>
            <span className="block text-xs text-slate-500">Auto-compress watched folders</span>
          </span>
          <span className="rounded-lg bg-indigo-600 px-3 py-1.5 text-xs font-semibold text-white">Try Watcher</span>
        </button>
        <div
          data-testid="drop-area"
          data-hover={dropHover || dragging ? 'true' : 'false'}
          onClick={() => void browseFiles()}
          onDragEnter={() => setDropHover(true)}
          onDragLeave={() => setDropHover(false)}
          className={`flex flex-1 cursor-pointer flex-col items-center justify-center gap-3 rounded-(--panel-radius) border-2 border-dashed p-8 transition ${
            dropHover || dragging ? 'border-indigo-500 bg-indigo-50' : 'border-slate-300 bg-slate-50/60'
          }`}
        >
          <Icon name="upload" size={36} className="text-indigo-500" />
          <div className="text-base font-bold text-slate-800">Drag & Drop files here</div>
          <div className="text-xs text-slate-500">or</div>
          <div className="flex flex-wrap justify-center gap-2" onClick={(e) => e.stopPropagation()}>
            <button type="button" className={btn} onClick={() => void browseFiles()}>
              <Icon name="file" size={14} /> Browse Files
            </button>
            <button
              type="button"
              className={btn}
              title={`Paste Image or Files from Clipboard (${pasteKeyLabel()})`}
              onClick={() => void paste()}
            >
              <Icon name="clipboard" size={14} /> Paste ({pasteKeyLabel()})
            </button>
            <div className="relative" ref={foldersRef}>
              <button
                type="button"
                data-testid="folders-button"
                className={btn}
                onClick={() => setFoldersOpen((o) => !o)}
              >
                <Icon name="folder" size={14} /> Folders
              </button>
              {foldersOpen && (
                <div
                  data-testid="folders-popup"
                  className="absolute left-1/2 top-full z-30 mt-2 w-56 -translate-x-1/2 rounded-xl border border-slate-200 bg-white p-3 text-left shadow-xl"
                >
                  <label className="flex items-center gap-2 text-xs font-semibold text-slate-700">
                    <input
                      type="checkbox"
                      checked={includeSubfolders}
                      onChange={(e) => setIncludeSubfolders(e.target.checked)}
                    />
                    Include subfolders
                  </label>
                  <button
                    type="button"
                    className="mt-2 w-full rounded-lg bg-indigo-600 px-3 py-1.5 text-xs font-semibold text-white"
                    onClick={() => void addFolder()}
                  >
                    Select Folders
                  </button>
                </div>
              )}
            </div>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div
      data-testid="queue-panel"
      data-empty="false"
      className="relative flex h-full min-h-0 flex-col gap-3"
      {...dragProps}
    >
      <div className="flex flex-wrap items-center gap-2">
        <div className="relative" ref={menuRef}>
          <button type="button" className={btn} onClick={() => setMenuOpen((o) => !o)}>
            <Icon name="plus" size={14} /> Add Files
          </button>
          {menuOpen && (
            <div
              role="menu"
              data-testid="add-menu"
              className="absolute left-0 top-full z-30 mt-1 w-52 rounded-xl border border-slate-200 bg-white p-1 shadow-xl"
            >
              <button
                type="button"
                role="menuitem"
                className="block w-full rounded-lg px-3 py-2 text-left text-xs hover:bg-slate-100"
                onClick={() => void browseFiles()}
              >
                Browse Files...
              </button>
              <button
                type="button"
                role="menuitem"
                className="block w-full rounded-lg px-3 py-2 text-left text-xs hover:bg-slate-100"
                onClick={() => void addFolder()}
              >
                Add Folder...
              </button>
              <button
                type="button"
                role="menuitem"
                className="flex w-full justify-between rounded-lg px-3 py-2 text-left text-xs hover:bg-slate-100"
                onClick={() => void paste()}
              >
                Paste Clipboard <span className="text-slate-400">{pasteKeyLabel()}</span>
              </button>
            </div>
          )}
        </div>
        <button type="button" className={`${btn} relative`} onClick={() => setShowFilters((s) => !s)}>
          <Icon name="filter" size={14} /> {showFilters ? 'Hide Filters' : 'Filters'}
          {isFilterActive(applied) && (
            <span
              data-testid="filter-dot"
              className="absolute -right-1 -top-1 h-2.5 w-2.5 rounded-full bg-indigo-600"
            />
          )}
        </button>
        <span data-testid="selection-total" className="text-xs text-slate-500">
          {selectedBytes > 0 ? `${formatBytes(selectedBytes)} • ` : ''}
          {selectedCount} files selected
        </span>
        <span className="ml-auto flex overflow-hidden rounded-lg border border-slate-200">
          <button
            type="button"
            title="Grid View"
            aria-pressed={viewMode === 'grid'}
            className={`px-2 py-1.5 ${viewMode === 'grid' ? 'bg-slate-100 text-indigo-600' : 'text-slate-500'}`}
            onClick={() => setViewMode('grid')}
          >
            <Icon name="grid" size={14} />
          </button>
          <button
            type="button"
            title="List View"
            aria-pressed={viewMode === 'list'}
            className={`px-2 py-1.5 ${viewMode === 'list' ? 'bg-slate-100 text-indigo-600' : 'text-slate-500'}`}
            onClick={() => setViewMode('list')}
          >
            <Icon name="list" size={14} />
          </button>
        </span>
      </div>
      {showFilters && (
        <QueueFilterPanel
          filter={editedNow}
          applied={applied}
          types={types}
          onChange={setEdited}
          onApply={applyFilters}
          onReset={resetFilters}
        />
      )}
      {recommendation && (
        <div
          data-testid="large-image-banner"
          className="flex items-center gap-3 rounded-(--panel-radius) border border-amber-200 bg-amber-50 px-3 py-2 text-xs text-amber-900"
        >
          <span>💡</span>
          <span className="flex-1">{recommendation.tip}</span>
          <button
            type="button"
            className="rounded-lg bg-amber-500 px-2.5 py-1 font-semibold text-white hover:bg-amber-600"
            onClick={applyRecommendation}
          >
            ⚡ {recommendation.action.label}
          </button>
        </div>
      )}
      <div className="flex items-center gap-3 text-xs text-slate-600">
        <label className="flex items-center gap-1.5 font-semibold">
          <input type="checkbox" checked={allShownSelected} onChange={toggleAllShown} /> Select all
        </label>
        <span data-testid="shown-count">{shown.length} items</span>
        <button
          type="button"
          className="ml-auto font-semibold text-slate-500 hover:text-red-600"
          onClick={clearAllFiles}
        >
          Clear
        </button>
      </div>
      <QueueView
        shown={shown}
        viewMode={viewMode}
        onOpenSettings={onOpenSettings}
        onOpenTrim={onOpenTrim}
        onPreview={setPreview}
      />
      {cover}
      {settingsFor && <PerFileSettingsModal file={settingsFor} onClose={() => setSettingsFor(null)} />}
      {trimFor && <VideoTrimmer file={trimFor} onClose={() => setTrimFor(null)} />}
      {preview && <FilePreviewModal preview={preview} onClose={() => setPreview(null)} />}
    </div>
  );
}
