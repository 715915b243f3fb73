// The dialog that cuts a queued video to a time range: a player, a timeline with two handles, quick
// ranges and nudges, and the trim itself, whose output replaces the entry or joins the queue.
import {
  useEffect,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
} from 'react';
import {
  checkFFmpeg,
  downloadFFmpeg,
  getFileSize,
  getMediaUrl,
  getVideoMetadata,
  listenChannel,
  trackEvent,
  trimVideo,
} from '../lib/bridge';
import { errorText } from '../lib/errors';
import { formatBytes } from '../lib/format';
import {
  dragRange,
  nudgeStart,
  presetRange,
  TRIM_PRESETS_S,
  TRIM_TICKS,
  trimmedName,
  trimmedType,
  trimTimeText,
  type TrimHandle,
  type TrimRange,
} from '../lib/trim';
import { useFilesActions } from '../stores/files';
import type { QueueFile } from '../lib/queue';
import { Icon } from './icons';
import { Modal } from './Modal';
import { useToast } from './toast/ToastProvider';

const ENGINE_REQUIRED = 'FFmpeg video engine is required for trimming. Please download it in Settings or try again.';

class TrimFailure extends Error {}

export function VideoTrimmer({ file, onClose }: { file: QueueFile; onClose: () => void }) {
  const { replaceFile, addFiles } = useFilesActions();
  const toast = useToast();
  const source = String(file.path ?? '');
  const video = useRef<HTMLVideoElement>(null);
  const timeline = useRef<HTMLDivElement>(null);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);
  const [range, setRange] = useState<TrimRange>({ start: 0, end: 0 });
  const [playing, setPlaying] = useState(false);
  const [trimming, setTrimming] = useState(false);
  const [progress, setProgress] = useState(0);
  const drag = useRef<{ handle: TrimHandle; x: number; began: TrimRange } | null>(null);
  const dragged = useRef(false);
  const latest = useRef({ range, duration });
  useEffect(() => {
    latest.current = { range, duration };
  });

  useEffect(() => {
    let gone = false;
    getVideoMetadata(source).then(
      (m) => {
        const d = Number(m?.duration);
        if (gone || !(d > 0)) return;
        setDuration(d);
        setRange((r) => ({ ...r, end: d }));
      },
      (e) => {
        if (!gone) console.warn('Native video metadata unavailable, relying on video element:', e);
      },
    );
    return () => {
      gone = true;
    };
  }, [source]);

  useEffect(() => {
    if (!trimming) return;
    return listenChannel('trim-video-progress', (p) => {
      if (p && typeof p.percent === 'number') setProgress(p.percent);
    });
  }, [trimming]);

  const seek = (t: number) => {
    setPosition(t);
    if (video.current) video.current.currentTime = t;
  };

  const onLoadedMetadata = () => {
    const d = video.current?.duration;
    if (typeof d !== 'number' || !Number.isFinite(d) || !(d > 0)) return;
    setDuration(d);
    setRange((r) => (r.end === 0 || r.end > d ? { ...r, end: d } : r));
  };

  const togglePlay = () => {
    const v = video.current;
    if (!v) return;
    if (!v.paused) {
      v.pause();
      return;
    }
    const { start, end } = latest.current.range;
    if (v.currentTime < start || v.currentTime >= end) v.currentTime = start;
    void v.play().catch(() => {});
  };

  const onTimeUpdate = () => {
    const v = video.current;
    if (!v) return;
    const { start, end } = latest.current.range;
    if (!v.paused && end > 0 && v.currentTime >= end) {
      v.pause();
      v.currentTime = start;
    }
    setPosition(v.currentTime);
  };

  const startDrag = (handle: TrimHandle, e: ReactPointerEvent<HTMLElement>) => {
    e.stopPropagation();
    e.preventDefault();
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    drag.current = { handle, x: e.clientX, began: { ...latest.current.range } };
    dragged.current = false;
  };
  const moveDrag = (e: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    const el = timeline.current;
    if (!d || !el) return;
    const width = el.getBoundingClientRect().width || 1;
    const shift = ((e.clientX - d.x) / width) * latest.current.duration;
    if (shift !== 0) dragged.current = true;
    const next = dragRange(d.handle, d.began, shift, latest.current.duration);
    setRange(next);
    seek(d.handle === 'end' ? next.end : next.start);
  };
  const endDrag = () => {
    drag.current = null;
  };
  const clickTimeline = (e: ReactMouseEvent<HTMLDivElement>) => {
    if (dragged.current) {
      dragged.current = false;
      return;
    }
    const el = timeline.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    const t = ((e.clientX - box.left) / (box.width || 1)) * duration;
    seek(Math.min(duration, Math.max(0, t)));
  };

  const applyRange = (r: TrimRange, at: number) => {
    setRange(r);
    seek(at);
  };

  const trim = async (replace: boolean) => {
    const { start, end } = latest.current.range;
    if (end <= start) {
      toast.warning('End time must be after start time.', { title: 'Invalid Range' });
      return;
    }
    setTrimming(true);
    setProgress(0);
    try {
      const status = await checkFFmpeg().catch(() => null);
      if (!status || status.available !== true) {
        toast.info('Downloading required video compression engine...', { title: 'Preparing Engine' });
        const got = (await downloadFFmpeg().catch((e: unknown) => ({ success: false, error: errorText(e) }))) as {
          success?: unknown;
          error?: unknown;
        } | null;
        if (!got || got.success !== true)
          throw new TrimFailure(typeof got?.error === 'string' && got.error ? got.error : ENGINE_REQUIRED);
      }
      const name = trimmedName(file.name, start, end);
      const answer = await trimVideo({ inputPath: source, startTime: start, endTime: end });
      const outputPath =
        answer && answer.success === true && typeof answer.outputPath === 'string' ? answer.outputPath : '';
      if (!outputPath)
        throw new TrimFailure(typeof answer?.error === 'string' && answer.error ? answer.error : 'Trimming failed');
      const size =
        typeof answer?.outputSize === 'number' ? answer.outputSize : await getFileSize(outputPath).catch(() => 0);
      // The entry's name follows the file the trim actually wrote.
      const written = outputPath.split(/[\\/]/).pop() || name;
      const entry: QueueFile = {
        file: { path: outputPath, name: written },
        name: written,
        size: typeof size === 'number' ? size : 0,
        path: outputPath,
        compressedSize: null,
        status: 'pending',
        type: trimmedType(file.name),
        isSelected: true,
        relativePath: file.relativePath ?? null,
        sourceFolder: file.sourceFolder ?? null,
        fullSourcePath: file.fullSourcePath ?? null,
      };
      if (replace) {
        replaceFile(file.name, entry);
        toast.success(`Trimmed to ${trimTimeText(end - start)}. Replaced in queue.`, { title: 'Video Trimmed' });
      } else {
        addFiles([entry]);
        toast.success(`Created "${written}" and added to queue.`, { title: 'Trimmed Video Added' });
      }
      // A track or subtitle the cut could not keep, or a cut larger than its source, is said.
      if (typeof answer.note === 'string' && answer.note)
        toast.warning(answer.note, { title: 'About the Trimmed Copy', duration: 7000 });
      onClose();
    } catch (e) {
      const message = errorText(e) || 'Could not trim video';
      toast.error(message, { title: 'Trim Failed' });
      trackEvent({ action: 'video_trim_fail', category: 'VideoTrimmer', label: message });
    } finally {
      setTrimming(false);
    }
  };

  const pct = (t: number) => (duration > 0 ? (t / duration) * 100 : 0);
  const small =
    'rounded-md border border-slate-200 px-2 py-1 text-xs font-semibold text-slate-700 hover:bg-slate-50 disabled:opacity-50';
  return (
    <Modal onClose={trimming ? undefined : onClose} labelledBy="trim-title" testId="video-trimmer" width="max-w-3xl">
      <div className="flex items-start gap-3 border-b border-slate-200 p-4">
        <Icon name="scissors" size={20} className="mt-0.5 text-indigo-600" />
        <div className="min-w-0 flex-1">
          <h2 id="trim-title" className="text-base font-bold text-slate-900">
            Trim Video
          </h2>
          <div className="truncate text-xs text-slate-500">
            {file.name} • {formatBytes(typeof file.size === 'number' ? file.size : 0)}
          </div>
        </div>
        <button
          type="button"
          title="Close"
          disabled={trimming}
          onClick={onClose}
          className="rounded p-1 text-slate-500 hover:bg-slate-100 disabled:opacity-40"
        >
          <Icon name="x" size={16} />
        </button>
      </div>

      <div className="space-y-3 p-4">
        <div className="relative overflow-hidden rounded-lg bg-black">
          <video
            ref={video}
            data-testid="trim-video"
            src={getMediaUrl(source)}
            className="mx-auto max-h-72 w-full cursor-pointer"
            playsInline
            preload="metadata"
            onClick={togglePlay}
            onLoadedMetadata={onLoadedMetadata}
            onTimeUpdate={onTimeUpdate}
            onPlay={() => setPlaying(true)}
            onPause={() => setPlaying(false)}
          />
        </div>
        <div className="flex items-center gap-3">
          <button type="button" onClick={togglePlay} className={small}>
            {playing ? 'Pause' : 'Play'}
          </button>
          <span data-testid="trim-clock" className="font-mono text-xs text-slate-600">
            {trimTimeText(position)} / {trimTimeText(duration)}
          </span>
        </div>

        {duration > 0 && (
          <div
            ref={timeline}
            data-testid="trim-timeline"
            onClick={clickTimeline}
            onPointerMove={moveDrag}
            onPointerUp={endDrag}
            onPointerCancel={endDrag}
            className="relative h-12 select-none rounded-md bg-slate-200"
          >
            {Array.from({ length: TRIM_TICKS }, (_, i) => (
              <span
                key={i}
                className="absolute bottom-0 h-2 w-px bg-slate-400"
                style={{ left: `${(i / (TRIM_TICKS - 1)) * 100}%` }}
              />
            ))}
            <div className="absolute inset-y-0 left-0 bg-slate-900/40" style={{ width: `${pct(range.start)}%` }} />
            <div className="absolute inset-y-0 right-0 bg-slate-900/40" style={{ width: `${100 - pct(range.end)}%` }} />
            <div
              data-testid="trim-window"
              onPointerDown={(e) => startDrag('window', e)}
              onPointerMove={moveDrag}
              onPointerUp={endDrag}
              className="absolute inset-y-0 cursor-grab border-y-2 border-indigo-500"
              style={{ left: `${pct(range.start)}%`, width: `${pct(range.end) - pct(range.start)}%` }}
            >
              <span
                data-testid="trim-start-handle"
                title="Drag to adjust start time"
                onPointerDown={(e) => startDrag('start', e)}
                onPointerMove={moveDrag}
                onPointerUp={endDrag}
                className="absolute inset-y-0 -left-1.5 w-3 cursor-ew-resize rounded bg-indigo-600"
              />
              <span
                data-testid="trim-end-handle"
                title="Drag to adjust end time"
                onPointerDown={(e) => startDrag('end', e)}
                onPointerMove={moveDrag}
                onPointerUp={endDrag}
                className="absolute inset-y-0 -right-1.5 w-3 cursor-ew-resize rounded bg-indigo-600"
              />
            </div>
            <div
              className="pointer-events-none absolute inset-y-0 w-0.5 bg-amber-400"
              style={{ left: `${pct(position)}%` }}
            />
          </div>
        )}

        <div className="flex flex-wrap gap-4 font-mono text-xs text-slate-700">
          <span data-testid="trim-start">Start: {trimTimeText(range.start)}</span>
          <span data-testid="trim-length">Trimmed: {trimTimeText(Math.max(0, range.end - range.start))}</span>
          <span data-testid="trim-end">End: {trimTimeText(range.end)}</span>
        </div>

        <div className="flex flex-wrap items-center gap-2">
          <span className="text-xs font-semibold text-slate-500">Presets:</span>
          {TRIM_PRESETS_S.map((n) => (
            <button
              key={n}
              type="button"
              className={small}
              disabled={trimming}
              onClick={() => applyRange(presetRange(n, duration), 0)}
            >
              {n}s
            </button>
          ))}
          <button
            type="button"
            className={small}
            disabled={trimming}
            onClick={() => applyRange(presetRange(null, duration), 0)}
          >
            Full
          </button>
          <span className="mx-1 h-4 w-px bg-slate-200" />
          <button
            type="button"
            title="Shift Start -0.5s"
            className={small}
            disabled={trimming}
            onClick={() => {
              const start = nudgeStart(latest.current.range, -1);
              applyRange({ ...latest.current.range, start }, start);
            }}
          >
            -0.5s
          </button>
          <button
            type="button"
            title="Shift Start +0.5s"
            className={small}
            disabled={trimming}
            onClick={() => {
              const start = nudgeStart(latest.current.range, 1);
              applyRange({ ...latest.current.range, start }, start);
            }}
          >
            +0.5s
          </button>
        </div>

        {trimming && (
          <div data-testid="trim-busy" className="space-y-1">
            <div className="flex justify-between text-xs text-slate-600">
              <span>Trimming video with lossless stream copy...</span>
              <span>{Math.round(progress)}%</span>
            </div>
            {/* No native event reports a trim's progress yet: the bar runs indeterminate. */}
            <div className="h-1.5 overflow-hidden rounded-full bg-slate-200">
              <div className="h-full w-1/3 animate-pulse rounded-full bg-indigo-500" />
            </div>
          </div>
        )}
      </div>

      <div className="flex justify-end gap-2 border-t border-slate-200 p-4">
        <button
          type="button"
          disabled={trimming}
          onClick={onClose}
          className="mr-auto rounded-lg px-3 py-2 text-sm font-semibold text-slate-600 hover:bg-slate-100 disabled:opacity-50"
        >
          Cancel
        </button>
        <button
          type="button"
          disabled={trimming}
          onClick={() => void trim(false)}
          className="rounded-lg border border-indigo-200 px-3 py-2 text-sm font-semibold text-indigo-700 hover:bg-indigo-50 disabled:opacity-50"
        >
          Trim as New Copy
        </button>
        <button
          type="button"
          disabled={trimming}
          onClick={() => void trim(true)}
          className="rounded-lg bg-indigo-600 px-3 py-2 text-sm font-semibold text-white hover:bg-indigo-700 disabled:opacity-50"
        >
          Trim &amp; Replace
        </button>
      </div>
    </Modal>
  );
}
