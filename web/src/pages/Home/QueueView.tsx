// The queue's scroll box: a grid of tiles or a list of rows, drawing only the rows near the visible
// window once the queue is large.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { FileCard } from '../../components/FileCard';
import {
  ASSUMED_BOX,
  gridColumns,
  gridWindow,
  listWindow,
  QUEUE_VIRTUALIZE_ABOVE,
  TILE_GAP_PX,
  entryKey,
  type QueueFile,
} from '../../lib/queue';
import type { ViewMode } from '../../stores/files';
import { FileListRow, type Preview } from './FileListRow';

/** The box's size from a size observer (the assumed box until the first non-zero measurement). */
export function useBoxSize(
  ref: RefObject<HTMLDivElement | null>,
  assumed: { width: number; height: number } = ASSUMED_BOX,
) {
  const [size, setSize] = useState<{ width: number; height: number }>(() => ({ ...assumed }));
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver((entries) => {
      const r = entries[0]?.contentRect;
      if (!r || r.width <= 0 || r.height <= 0) return;
      setSize((s) => (s.width === r.width && s.height === r.height ? s : { width: r.width, height: r.height }));
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return size;
}

/**
 * The scroll position, read at most once per animation frame. With `bucket`, a new position is
 * taken only when its bucket differs from the current one's (a view that depends on the drawn range
 * alone redraws when that range changes, not on every scroll step); a new `bucket` takes the
 * position afresh.
 */
export function useScrollTop(ref: RefObject<HTMLDivElement | null>, bucket?: (top: number) => string) {
  const [top, setTop] = useState(0);
  const bucketRef = useRef(bucket);
  useEffect(() => {
    bucketRef.current = bucket;
    const el = ref.current;
    if (el && bucket) {
      const now = el.scrollTop;
      setTop((t) => (bucket(t) === bucket(now) ? t : now));
    }
  }, [ref, bucket]);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = window.requestAnimationFrame(() => {
        frame = 0;
        const now = el.scrollTop;
        const b = bucketRef.current;
        setTop((t) => (b && b(t) === b(now) ? t : now));
      });
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('scroll', onScroll);
      if (frame) window.cancelAnimationFrame(frame);
    };
  }, [ref]);
  return top;
}

/**
 * One tile of the large grid at its place. Memoised on plain values: a tile that stays drawn while
 * the window slides is not drawn again, nor are its styles compared.
 */
const GridSlot = memo(function GridSlot({
  file,
  top,
  left,
  width,
  onOpenSettings,
  onOpenTrim,
}: {
  file: QueueFile;
  top: number;
  left: number;
  width: number;
  onOpenSettings: (f: QueueFile) => void;
  onOpenTrim?: (f: QueueFile) => void;
}) {
  // The tile's height follows its width (4:3) as in the flowing grid.
  const place = useMemo<CSSProperties>(() => ({ position: 'absolute', top, left, width }), [top, left, width]);
  return <FileCard file={file} onOpenSettings={onOpenSettings} onOpenTrim={onOpenTrim} place={place} />;
});

export function QueueView({
  shown,
  viewMode,
  onOpenSettings,
  onOpenTrim,
  onPreview,
}: {
  shown: QueueFile[];
  viewMode: ViewMode;
  onOpenSettings: (f: QueueFile) => void;
  onOpenTrim?: (f: QueueFile) => void;
  onPreview: (p: Preview) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const { width, height } = useBoxSize(box);
  const n = shown.length;
  const virtual = n > QUEUE_VIRTUALIZE_ABOVE;
  // What is drawn depends on the scroll position only through the drawn range (a drawn tile sits at
  // its own row's offset; the list's rows follow the first drawn one).
  const range = useCallback(
    (t: number) => {
      if (!virtual) return '';
      const w = viewMode === 'list' ? listWindow(n, t, height) : gridWindow(n, width, t, height);
      return `${w.start}:${w.end}`;
    },
    [virtual, viewMode, n, width, height],
  );
  const top = useScrollTop(box, range);

  let body;
  if (n === 0) {
    body = (
      <div className="flex h-full items-center justify-center text-sm text-slate-500">
        No files match your filter criteria.
      </div>
    );
  } else if (viewMode === 'list') {
    const win = virtual ? listWindow(n, top, height) : { start: 0, end: n, totalHeight: 0, offset: 0 };
    const rows = shown
      .slice(win.start, win.end)
      .map((f, i) => <FileListRow key={f.path || f.name || String(win.start + i)} file={f} onPreview={onPreview} />);
    body = virtual ? (
      <div style={{ height: win.totalHeight, position: 'relative' }}>
        <div style={{ transform: `translateY(${win.offset}px)` }}>{rows}</div>
      </div>
    ) : (
      rows
    );
  } else if (virtual) {
    // Each drawn tile sits at its own row's offset, so tiles that stay drawn never move within the
    // content while the window slides: scrolling paints only the rows that come into view.
    const columns = gridColumns(width);
    const win = gridWindow(n, width, top, height);
    const tileWidth = (width - (columns - 1) * TILE_GAP_PX) / columns;
    body = (
      // Contained: the tiles coming and going relayout this box alone, not the scroller around it.
      <div style={{ height: win.totalHeight, position: 'relative', contain: 'size layout style' }}>
        {shown.slice(win.start, win.end).map((f, i) => {
          const index = win.start + i;
          return (
            <GridSlot
              key={entryKey(f)}
              file={f}
              top={Math.floor(index / columns) * win.rowHeight}
              left={(index % columns) * (tileWidth + TILE_GAP_PX)}
              width={tileWidth}
              onOpenSettings={onOpenSettings}
              onOpenTrim={onOpenTrim}
            />
          );
        })}
      </div>
    );
  } else {
    const columns = gridColumns(width);
    body = (
      <div
        style={{ display: 'grid', gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`, gap: `${TILE_GAP_PX}px` }}
      >
        {shown.map((f) => (
          <FileCard key={entryKey(f)} file={f} onOpenSettings={onOpenSettings} onOpenTrim={onOpenTrim} />
        ))}
      </div>
    );
  }

  return (
    <div
      ref={box}
      data-testid="queue-box"
      data-virtual={virtual ? 'true' : 'false'}
      // An opaque scroller scrolls on the compositor: drawn tiles are not painted again on every step.
      className={`min-h-0 flex-1 overflow-y-auto bg-white [will-change:scroll-position] ${viewMode === 'list' ? '' : 'p-0.5'}`}
    >
      {body}
    </div>
  );
}
