// The grid tile of one file, shared by the queue and the results view.
import {
  memo,
  useEffect,
  useRef,
  useState,
  type CSSProperties,
  type MouseEvent,
  type ReactNode,
  type RefObject,
} from 'react';
import { copyFileToClipboard, getImageBase64, getMediaUrl, openFile } from '../lib/bridge';
import { formatBytes, formatLabel, savedPercentWhole } from '../lib/format';
import { targetMissedText } from '../lib/results';
import {
  getCachedVideoMetadata,
  getThumbnail,
  pdfThumbnail,
  peekThumbnail,
  tilePictureSide,
  tilePictureUrl,
} from '../lib/thumbnails';
import { getOptimizationSuggestion, type SuggestionAction } from '../lib/suggestions';
import { distanceFromView, waitForPictureTurn } from '../lib/picturePacer';
import {
  isFailedStatus,
  isFinishedStatus,
  isRunningStatus,
  lowerExtension,
  entryKey,
  type QueueFile,
} from '../lib/queue';
import { useFileOverrides, useFilesActions } from '../stores/files';
import { CARD_VIDEO_EXTENSIONS } from '../lib/formats.gen';
import { Icon } from './icons';

// The card compares upper-cased types.
const CARD_VIDEO_TYPES = new Set([...CARD_VIDEO_EXTENSIONS].map((e) => e.toUpperCase()));
const COPIED_MS = 1500;

export interface FileCardProps {
  file: QueueFile;
  onOpenSettings?: (file: QueueFile) => void;
  onOpenTrim?: (file: QueueFile) => void;
  onOpenCompare?: (file: QueueFile) => void;
  isSuccessView?: boolean;
  isSelected?: boolean;
  onToggleSelect?: (file: QueueFile) => void;
  onRecompress?: (file: QueueFile) => void;
  onOneClickOptimize?: (file: QueueFile, action: SuggestionAction) => void;
  /** The tile's place in a virtual grid (its size and offset there), in place of the grid's flow. */
  place?: CSSProperties;
}

/** The source type (upper-cased), and the output type the results view shows. */
export function cardTypes(f: QueueFile): { source: string; output: string; isVideo: boolean } {
  const type = (typeof f.type === 'string' && f.type ? f.type : lowerExtension(f.name)).toUpperCase();
  const output = formatLabel(
    (typeof f.actualOutputFormat === 'string' && f.actualOutputFormat) ||
      lowerExtension(typeof f.compressedPath === 'string' ? f.compressedPath : '') ||
      type,
  );
  return { source: formatLabel(type), output, isVideo: CARD_VIDEO_TYPES.has(type) };
}

function videoDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

const isDataImage = (v: unknown): v is string => typeof v === 'string' && v.startsWith('data:image/');

/**
 * The card's picture: the cached address at once when there is one, else the shared preview
 * service's answer for the path (then for the source); null when nothing comes back.
 */
function usePicture(picturePath: string, sourcePath: string, isVideo: boolean, refresh: string) {
  const key = `${picturePath}\n${sourcePath}\n${isVideo}\n${refresh}`;
  const peeked = peekThumbnail(picturePath);
  const [found, setFound] = useState<{ key: string; url: string | null }>({ key: '', url: null });
  useEffect(() => {
    if (peeked) return;
    let gone = false;
    const cancelled = () => gone;
    void (async () => {
      let url = await getThumbnail(picturePath, isVideo, cancelled);
      if (!url && sourcePath && sourcePath !== picturePath) url = await getThumbnail(sourcePath, isVideo, cancelled);
      if (!gone) setFound({ key, url });
    })();
    return () => {
      gone = true;
    };
  }, [key, peeked, picturePath, sourcePath, isVideo]);
  return { key, url: peeked ?? (found.key === key ? found.url : null), loading: !peeked && found.key !== key };
}

/** The address once its turn to load has come (null until then), tiles nearest the view first. */
function usePacedAddress(url: string | null, tile: RefObject<HTMLDivElement | null>): string | null {
  const [started, setStarted] = useState<string | null>(null);
  useEffect(() => {
    if (!url) return;
    return waitForPictureTurn(
      () => setStarted(url),
      () => distanceFromView(tile.current),
    );
  }, [url, tile]);
  return url && started === url ? url : null;
}

function FileCardInner({
  file,
  onOpenSettings,
  onOpenTrim,
  onOpenCompare,
  isSuccessView = false,
  isSelected,
  onToggleSelect,
  onRecompress,
  onOneClickOptimize,
  place,
}: FileCardProps) {
  const { updateFileSelection, removeFile } = useFilesActions();
  const fileOverrides = useFileOverrides();
  const key = entryKey(file);
  const source = String(file.path ?? '');
  const output = typeof file.compressedPath === 'string' ? file.compressedPath : '';
  const types = cardTypes(file);
  const showsOutput = isSuccessView && !!output && !file.skipped;
  const picturePath = showsOutput ? output : source;
  const selected = isSelected ?? !!file.isSelected;
  const picture = usePicture(picturePath, source, types.isVideo, `${file.compressedSize ?? ''}|${file.status ?? ''}`);
  // A replacement after the picture failed to load, for the picture it replaces.
  const [replaced, setReplaced] = useState<{ key: string; url: string | null } | null>(null);
  const [duration, setDuration] = useState(0);
  const [copied, setCopied] = useState(false);
  // The action buttons show only under the pointer; drawn only then, a tile that scrolls past
  // costs no more nodes than it shows.
  const [pointed, setPointed] = useState(false);
  const failedOnce = useRef<Set<string> | null>(null);

  useEffect(() => {
    if (!types.isVideo || !source) return;
    let gone = false;
    void getCachedVideoMetadata(source).then((info) => {
      if (!gone) setDuration(Number(info?.duration) || 0);
    });
    return () => {
      gone = true;
    };
  }, [types.isVideo, source]);

  useEffect(() => {
    if (!copied) return;
    const t = window.setTimeout(() => setCopied(false), COPIED_MS);
    return () => window.clearTimeout(t);
  }, [copied]);

  const shownUrl = replaced && replaced.key === picture.key ? replaced.url : picture.url;
  const tile = useRef<HTMLDivElement>(null);
  const drawnUrl = usePacedAddress(shownUrl, tile);
  // Chosen once per tile: a later window size does not load its picture again.
  const [pictureSide] = useState(() => tilePictureSide(window.innerWidth, window.devicePixelRatio));

  // A picture that fails to load: a PDF is rendered by the page, anything else asked for natively;
  // the icon when neither works (videos go straight to the icon).
  const onPictureError = async () => {
    const forKey = picture.key;
    const tries = types.isVideo ? [] : [...new Set([picturePath, source].filter(Boolean))];
    const failed = (failedOnce.current ??= new Set());
    for (const p of tries) {
      if (failed.has(p)) continue;
      failed.add(p);
      try {
        const url =
          lowerExtension(p) === 'pdf' ? await pdfThumbnail(getMediaUrl(p)) : await getImageBase64(p).catch(() => null);
        if (isDataImage(url)) {
          setReplaced({ key: forKey, url });
          return;
        }
      } catch {
        /* the next path */
      }
    }
    setReplaced({ key: forKey, url: null });
  };

  const finished = isFinishedStatus(file.status) && typeof file.compressedSize === 'number';
  const suggestion = isSuccessView ? getOptimizationSuggestion(file) : null;
  const size = typeof file.size === 'number' ? file.size : 0;
  const savedPct = finished && size > 0 ? savedPercentWhole(size, file.compressedSize as number) : 0;
  const hasOverrides = !!fileOverrides[key];
  const note = finished && typeof file.note === 'string' && file.note ? file.note : '';
  const overTarget = finished ? targetMissedText(file) : '';

  const toggle = () => {
    if (isSuccessView && onToggleSelect) onToggleSelect(file);
    else updateFileSelection(key, !selected);
  };
  const onCardClick = () => {
    if (isSuccessView) void openFile(output || source);
    else updateFileSelection(key, !selected);
  };
  const stop = (fn: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    fn();
  };

  let status: ReactNode;
  if (finished) {
    let tail: ReactNode = <span>Optimal</span>;
    if (savedPct > 0) tail = <b className="text-emerald-300">↓{savedPct}%</b>;
    else if (isSuccessView && suggestion && onOneClickOptimize)
      tail = (
        <button
          type="button"
          title={suggestion.tip}
          className="rounded bg-indigo-500/80 px-1.5 py-0.5 text-[10px] font-bold text-white hover:bg-indigo-500"
          onClick={stop(() => onOneClickOptimize(file, suggestion.primaryAction))}
        >
          {/* An offer ("Try WebP"), never a bare format name: the tile's label names the format written. */}
          {suggestion.badgeText || `Try ${suggestion.primaryAction.shortLabel || 'WebP'}`}
        </button>
      );
    status = (
      <>
        <span data-testid="card-savings" className="min-w-0 truncate">
          {formatBytes(size)} → {formatBytes(file.compressedSize as number)}
        </span>
        <span className="shrink-0">{tail}</span>
      </>
    );
  } else if (isRunningStatus(file.status)) {
    status = (
      <span className="text-sky-200">
        Optimizing{typeof file.progressPercent === 'number' ? ` ${Math.round(file.progressPercent)}%` : ''}
      </span>
    );
  } else if (isFailedStatus(file.status)) {
    status = <span className="text-red-300">Failed</span>;
  } else {
    status = (
      <span>
        {types.isVideo && duration > 0 ? `${formatBytes(size)} • ${videoDuration(duration)}` : formatBytes(size)}
      </span>
    );
  }

  const btn = 'flex h-7 w-7 items-center justify-center rounded-lg bg-black/55 text-white hover:bg-black/75';
  return (
    <div
      ref={tile}
      data-testid="file-card"
      data-key={key}
      data-status={String(file.status ?? '')}
      data-selected={selected ? 'true' : 'false'}
      style={place}
      onClick={onCardClick}
      onMouseEnter={() => setPointed(true)}
      onMouseLeave={() => setPointed(false)}
      // Plain fills only (no shadows, gradients, opacity or transitions): a large queue redraws
      // many tiles while it scrolls.
      className={`group relative [contain:layout_style] aspect-[4/3] w-full cursor-pointer select-none overflow-hidden rounded-(--panel-radius) bg-slate-800 ring-2 ${
        selected ? 'ring-indigo-500' : 'ring-slate-300'
      }`}
    >
      {drawnUrl ? (
        <img
          src={tilePictureUrl(drawnUrl, pictureSide)}
          alt=""
          draggable={false}
          loading="lazy"
          decoding="async"
          onError={() => void onPictureError()}
          className="absolute inset-0 h-full w-full object-cover"
        />
      ) : shownUrl ? null : picture.loading ? (
        <div className="absolute inset-0 flex items-center justify-center">
          <div className="h-6 w-6 animate-spin rounded-full border-2 border-white/20 border-t-white/80" />
        </div>
      ) : (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-1 text-white/50">
          <Icon name={types.isVideo ? 'video' : 'image'} size={28} />
          <span className="text-[10px] font-bold">{isSuccessView ? types.output : types.source}</span>
        </div>
      )}

      <button
        type="button"
        title={selected ? 'Deselect file' : 'Select file'}
        onClick={stop(toggle)}
        className={`absolute left-2 top-2 flex h-5 w-5 items-center justify-center rounded-full border-2 ${
          selected ? 'tile-tick border-indigo-400 bg-indigo-500 text-white' : 'border-white/80 bg-black/30'
        }`}
      />
      <span
        data-testid="card-format"
        className="absolute left-9 top-2 rounded bg-black/55 px-1.5 py-0.5 text-[10px] font-bold text-white"
      >
        {isSuccessView ? types.output : types.source}
      </span>
      {hasOverrides && (
        <span title="Custom Settings Active" className="absolute left-2 top-9 h-2.5 w-2.5 rounded-full bg-amber-400" />
      )}

      {pointed && (
        <div className="absolute right-2 top-2 hidden gap-1 group-hover:flex">
          {isSuccessView ? (
            <>
              <button
                type="button"
                title="Compare Before & After"
                className={btn}
                onClick={stop(() => onOpenCompare?.(file))}
              >
                <Icon name="search" size={14} />
                <span className="sr-only">Compare</span>
              </button>
              {suggestion && onOneClickOptimize && (
                <button
                  type="button"
                  title={`${suggestion.tip} (${suggestion.reason})`}
                  className={`${btn} w-auto px-2 text-[10px] font-bold`}
                  onClick={stop(() => onOneClickOptimize(file, suggestion.primaryAction))}
                >
                  {suggestion.primaryAction.shortLabel || 'WebP'}
                </button>
              )}
              <button
                type="button"
                title={copied ? 'Copied to Clipboard!' : 'Copy File to Clipboard'}
                className={btn}
                onClick={stop(() => {
                  void copyFileToClipboard(output || source).then(
                    (r) => {
                      if (r && typeof r === 'object' && (r as { success?: unknown }).success === true) setCopied(true);
                    },
                    () => {},
                  );
                })}
              >
                <Icon name={copied ? 'check' : 'copy'} size={14} />
              </button>
              <button
                type="button"
                title="Open File in Default App"
                className={btn}
                onClick={stop(() => void openFile(output || source))}
              >
                <Icon name="external" size={14} />
              </button>
              <button
                type="button"
                title="Re-compress with adjusted settings"
                className={btn}
                onClick={stop(() => onRecompress?.(file))}
              >
                <Icon name="refresh" size={14} />
              </button>
            </>
          ) : (
            <>
              {types.isVideo && onOpenTrim && (
                <button type="button" title="Trim Video" className={btn} onClick={stop(() => onOpenTrim(file))}>
                  <Icon name="scissors" size={14} />
                </button>
              )}
              <button
                type="button"
                title={types.isVideo ? 'Edit Video Settings' : 'Edit Image Settings'}
                className={btn}
                onClick={stop(() => onOpenSettings?.(file))}
              >
                <Icon name="sliders" size={14} />
              </button>
              <button type="button" title="Remove from Queue" className={btn} onClick={stop(() => removeFile(key))}>
                <Icon name="trash" size={14} />
              </button>
            </>
          )}
        </div>
      )}

      <div className="absolute inset-x-0 bottom-0 bg-black/65 px-2.5 pb-1.5 pt-1 text-white">
        <div data-testid="card-name" className="truncate text-xs font-semibold" title={file.name}>
          {file.name}
        </div>
        <div className="flex items-center gap-1 whitespace-nowrap text-[11px] text-white/75" data-testid="card-status">
          {status}
        </div>
        {note && (
          // What the output could not keep (a sound track, subtitles); in full under the pointer.
          <div data-testid="card-note" title={note} className="flex items-center gap-1 text-[10px] text-amber-200">
            <Icon name="info" size={11} className="shrink-0" />
            <span className="min-w-0 truncate">{note}</span>
          </div>
        )}
        {overTarget && (
          // Over the size the user asked for; in full under the pointer.
          <div
            data-testid="card-target"
            title={overTarget}
            className="flex items-center gap-1 text-[10px] text-red-300"
          >
            <Icon name="alert" size={11} className="shrink-0" />
            <span className="min-w-0 truncate">{overTarget}</span>
          </div>
        )}
      </div>
    </div>
  );
}

/** Memoised: an update of one entry redraws only its own tile. */
export const FileCard = memo(FileCardInner);
