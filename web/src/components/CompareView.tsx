// One processed file before and after, one over the other with a movable split, for judging quality:
// images, PDF documents, and videos that play in step.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { getImageBase64, getMediaUrl } from '../lib/bridge';
import { formatBytes, savedPercentWhole } from '../lib/format';
import { PAGE_VIDEO_EXTENSIONS, PREVIEW_IMAGE_EXTENSIONS } from '../lib/formats.gen';
import { lowerExtension, type QueueFile } from '../lib/queue';
import { getOptimizationSuggestion } from '../lib/suggestions';
import { Icon } from './icons';

export const ZOOMS = [1, 1.5, 2, 3] as const;

export type CompareKind = 'video' | 'pdf' | 'image';

export function compareKind(sourcePath: string): CompareKind {
  const ext = lowerExtension(sourcePath);
  if (PAGE_VIDEO_EXTENSIONS.has(ext)) return 'video';
  return ext === 'pdf' ? 'pdf' : 'image';
}

/** The split position for a pointer at x over a stage starting at left, in percent. */
export function splitAt(x: number, left: number, width: number): number {
  if (!(width > 0)) return 50;
  return Math.min(100, Math.max(0, ((x - left) / width) * 100));
}

/**
 * The right inset of the original's layer (CSS, in the stage's own box) that puts the cut at `split`
 * percent of the view while the stage is panned by `panX` px and scaled by `zoom` about its centre.
 */
export function splitClipRight(split: number, panX: number, zoom: number): string {
  const z = zoom > 0 ? zoom : 1;
  if (z === 1 && panX === 0) return `${100 - split}%`;
  return `clamp(0%, calc(100% - ((${split}% - 50% - ${panX}px) / ${z} + 50%)), 100%)`;
}

/** The saving shown in the header, in whole percent (0 when none). */
export function savedPercent(before: number, after: number): number {
  return Math.max(0, savedPercentWhole(before, after));
}

/** mm:ss, "00:00" when unknown. */
export function clockText(t: number): string {
  if (!Number.isFinite(t) || t < 0) return '00:00';
  return `${String(Math.floor(t / 60)).padStart(2, '0')}:${String(Math.floor(t % 60)).padStart(2, '0')}`;
}

const isDataImage = (v: unknown): v is string => typeof v === 'string' && v.startsWith('data:image/');
const PDF_VIEW = '#toolbar=0&navpanes=0&scrollbar=0';

export function CompareView({ file, onClose }: { file: QueueFile; onClose: () => void }) {
  const sourcePath = String(file.path ?? '');
  const outputPath = typeof file.compressedPath === 'string' && file.compressedPath ? file.compressedPath : sourcePath;
  const kind = compareKind(sourcePath);
  const before = typeof file.size === 'number' ? file.size : 0;
  const after = typeof file.compressedSize === 'number' ? file.compressedSize : before;
  const saved = savedPercent(before, after);
  const suggestion = saved > 0 ? null : getOptimizationSuggestion(file);

  const [split, setSplit] = useState(50);
  const [draggingSplit, setDraggingSplit] = useState(false);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const [panning, setPanning] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [length, setLength] = useState(0);
  const [muted, setMuted] = useState(true);
  const [originalUrl, setOriginalUrl] = useState(() => getMediaUrl(sourcePath));
  const [outputUrl, setOutputUrl] = useState(() => getMediaUrl(outputPath));
  const stage = useRef<HTMLDivElement>(null);
  const viewport = useRef<HTMLDivElement>(null);
  const originalVideo = useRef<HTMLVideoElement>(null);
  const outputVideo = useRef<HTMLVideoElement>(null);
  const retried = useRef(new Set<string>());
  const panFrom = useRef<{ x: number; y: number; px: number; py: number } | null>(null);
  const frame = useRef(0);

  // Formats the web view cannot show come as data addresses from the native side.
  useEffect(() => {
    let gone = false;
    if (PREVIEW_IMAGE_EXTENSIONS.has(lowerExtension(sourcePath))) {
      void getImageBase64(sourcePath).then(
        (u) => !gone && isDataImage(u) && setOriginalUrl(u),
        () => {},
      );
    }
    if (outputPath !== sourcePath && PREVIEW_IMAGE_EXTENSIONS.has(lowerExtension(outputPath))) {
      void getImageBase64(outputPath).then(
        (u) => !gone && isDataImage(u) && setOutputUrl(u),
        () => {},
      );
    }
    return () => {
      gone = true;
    };
  }, [sourcePath, outputPath]);

  const retryImage = (path: string, set: (u: string) => void) => {
    if (retried.current.has(path)) return;
    retried.current.add(path);
    void getImageBase64(path).then(
      (u) => isDataImage(u) && set(u),
      () => {},
    );
  };

  const videos = () => [originalVideo.current, outputVideo.current].filter((v): v is HTMLVideoElement => !!v);
  const togglePlay = useCallback(() => {
    const vs = [originalVideo.current, outputVideo.current].filter((v): v is HTMLVideoElement => !!v);
    if (vs.length === 0) return;
    if (vs.some((v) => !v.paused)) {
      vs.forEach((v) => v.pause());
      setPlaying(false);
    } else {
      const t = outputVideo.current?.currentTime ?? 0;
      vs.forEach((v) => {
        v.currentTime = t;
        void v.play().catch(() => {});
      });
      setPlaying(true);
    }
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
      else if (e.key === ' ' && kind === 'video') {
        e.preventDefault();
        togglePlay();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose, kind, togglePlay]);

  useEffect(() => {
    if (!draggingSplit) return;
    const onMove = (e: MouseEvent) => {
      const x = e.clientX;
      if (frame.current) return;
      frame.current = window.requestAnimationFrame(() => {
        frame.current = 0;
        const box = viewport.current?.getBoundingClientRect();
        if (box) setSplit(splitAt(x, box.left, box.width));
      });
    };
    const onUp = () => setDraggingSplit(false);
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
      if (frame.current) window.cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [draggingSplit]);

  useEffect(() => {
    if (!panning) return;
    const onMove = (e: MouseEvent) => {
      const from = panFrom.current;
      if (from) setPan({ x: from.px + e.clientX - from.x, y: from.py + e.clientY - from.y });
    };
    const onUp = () => setPanning(false);
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
    };
  }, [panning]);

  const startPan = (e: ReactMouseEvent) => {
    if (zoom <= 1) return;
    e.preventDefault();
    panFrom.current = { x: e.clientX, y: e.clientY, px: pan.x, py: pan.y };
    setPanning(true);
  };

  const chooseZoom = (z: number) => {
    setZoom(z);
    if (z === 1) setPan({ x: 0, y: 0 });
  };

  const onDurations = () => {
    const d = Math.max(...videos().map((v) => (Number.isFinite(v.duration) ? v.duration : 0)), 0);
    setLength(d);
  };

  const layer = (url: string, label: string, isOriginal: boolean) => {
    if (kind === 'pdf')
      return (
        <iframe
          title={isOriginal ? 'Original PDF' : 'Compressed PDF'}
          src={`${url}${PDF_VIEW}`}
          className="h-full w-full bg-white"
        />
      );
    if (kind === 'video')
      return (
        <video
          ref={isOriginal ? originalVideo : outputVideo}
          src={url}
          loop
          playsInline
          muted={muted}
          onLoadedMetadata={onDurations}
          onTimeUpdate={isOriginal ? undefined : (e) => setTime(e.currentTarget.currentTime)}
          className="h-full w-full object-contain"
        />
      );
    return (
      <img
        src={url}
        alt={label}
        draggable={false}
        onError={() => retryImage(isOriginal ? sourcePath : outputPath, isOriginal ? setOriginalUrl : setOutputUrl)}
        className="h-full w-full object-contain"
      />
    );
  };

  return (
    <div
      role="dialog"
      aria-modal="true"
      data-testid="compare-view"
      className="fixed inset-0 z-[9000] flex flex-col bg-slate-950 text-white"
    >
      <div className="flex items-center gap-3 border-b border-white/10 px-4 py-3">
        <span>🔍</span>
        <span className="min-w-0 truncate font-semibold">{file.name}</span>
        <span data-testid="compare-sizes" className="text-sm text-white/70">
          Before: {formatBytes(before)} → After: {formatBytes(after)}
        </span>
        {saved > 0 ? (
          <span
            data-testid="compare-saved"
            className="rounded bg-emerald-500/20 px-2 py-0.5 text-sm font-bold text-emerald-300"
          >
            ↓{saved}% Saved
          </span>
        ) : (
          suggestion && (
            <span data-testid="compare-tip" className="text-sm text-amber-200">
              💡 {suggestion.tip}
            </span>
          )
        )}
        <div className="ml-auto flex items-center gap-1">
          {ZOOMS.map((z) => (
            <button
              key={z}
              type="button"
              aria-pressed={zoom === z}
              onClick={() => chooseZoom(z)}
              className={`rounded px-2 py-1 text-xs font-semibold ${zoom === z ? 'bg-indigo-600' : 'bg-white/10 hover:bg-white/20'}`}
            >
              {z * 100}%
            </button>
          ))}
          <button type="button" title="Close" onClick={onClose} className="ml-2 rounded p-1 hover:bg-white/10">
            <Icon name="x" size={18} />
          </button>
        </div>
      </div>

      <div ref={viewport} className="relative min-h-0 flex-1 overflow-hidden" onMouseDown={startPan}>
        <div
          ref={stage}
          data-testid="compare-stage"
          data-zoom={zoom}
          className={`relative h-full w-full ${zoom > 1 ? (panning ? 'cursor-grabbing' : 'cursor-grab') : ''}`}
          style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})`, transformOrigin: 'center center' }}
        >
          <div className="absolute inset-0">{layer(outputUrl, 'Compressed', false)}</div>
          {/* The split is a place in the view, not in the zoomed picture: the cut lands under the handle. */}
          <div className="absolute inset-0" style={{ clipPath: `inset(0 ${splitClipRight(split, pan.x, zoom)} 0 0)` }}>
            {layer(originalUrl, 'Original', true)}
          </div>
        </div>
        {/* Outside the zoomed stage, so a zoom or pan never moves them off the screen. */}
        <span className="pointer-events-none absolute left-3 top-3 rounded bg-black/60 px-2 py-0.5 text-xs font-semibold">
          Original ({formatBytes(before)})
        </span>
        <span className="pointer-events-none absolute right-3 top-3 rounded bg-black/60 px-2 py-0.5 text-xs font-semibold">
          Compressed ({formatBytes(after)})
        </span>
        <div
          data-testid="compare-handle"
          data-split={split.toFixed(1)}
          onMouseDown={(e) => {
            e.stopPropagation();
            e.preventDefault();
            setDraggingSplit(true);
          }}
          className="absolute inset-y-0 z-10 flex w-8 -translate-x-1/2 cursor-ew-resize items-center justify-center"
          style={{ left: `${split}%` }}
        >
          <div className="h-full w-0.5 bg-white" />
          <div className="absolute rounded-full bg-white px-1 text-xs font-bold text-slate-900">↔</div>
        </div>
      </div>

      {kind === 'video' && (
        <div
          className="flex items-center gap-3 border-t border-white/10 px-4 py-2"
          onMouseDown={(e) => e.stopPropagation()}
        >
          <button
            type="button"
            onClick={togglePlay}
            className="rounded bg-white/10 px-3 py-1 text-sm font-semibold hover:bg-white/20"
          >
            {playing ? 'Pause' : 'Play'}
          </button>
          <span className="font-mono text-xs">{clockText(time)}</span>
          <input
            type="range"
            min={0}
            max={length > 0 ? length : 100}
            step={0.05}
            value={time}
            onChange={(e) => {
              const t = Number(e.target.value);
              videos().forEach((v) => (v.currentTime = t));
              setTime(t);
            }}
            className="min-w-0 flex-1"
          />
          <button
            type="button"
            onClick={() => {
              setMuted((m) => !m);
            }}
            className="rounded bg-white/10 px-3 py-1 text-sm hover:bg-white/20"
          >
            {muted ? '🔇 Muted' : '🔊 Unmuted'}
          </button>
        </div>
      )}

      <div className="border-t border-white/10 px-4 py-2 text-center text-xs text-white/60">
        ↔ Drag split handle to compare visual quality • 🔍 Click zoom percentages or drag to pan • Press ESC to close
      </div>
    </div>
  );
}
