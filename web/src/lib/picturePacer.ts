// The grids' pictures start a few per animation frame. Every picture costs the page's main thread
// its fetch, its data and a repaint of its tile; a fast scroll through a large queue mounts a row
// of tiles each frame, and starting all their pictures at once leaves no room for the frame itself.

/** New pictures started in one animation frame. */
export const PICTURES_PER_FRAME = 2;

type Schedule = (run: () => void) => void;

const nextFrame: Schedule = (run) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => run());
  else setTimeout(run, 16);
};

/**
 * A line of pictures waiting to start: `wait(start, distance)` calls `start` in a later frame, at
 * most `perFrame` of them a frame. Pictures that began waiting since the last frame go first (while
 * a scroll mounts rows ahead of the view, the newest rows are the ones still to come into it), the
 * others after them; each group nearest first by `distance` (how far its tile is from the view),
 * else in the order of waiting. It answers a function that leaves the line: a tile that goes away
 * before its turn never starts its picture.
 */
export function createPicturePacer(perFrame: number = PICTURES_PER_FRAME, schedule: Schedule = nextFrame) {
  interface Entry {
    start: () => void;
    distance?: () => number;
    frame: number;
  }
  const waiting = new Map<object, Entry>();
  let frame = 0;
  let scheduled = false;
  const run = () => {
    scheduled = false;
    let chosen = [...waiting.keys()];
    if (chosen.length > 1) {
      const rank = new Map(
        chosen.map((k) => {
          const e = waiting.get(k) as Entry;
          return [k, [e.frame === frame ? 0 : 1, e.distance?.() ?? 0]] as const;
        }),
      );
      const order = (a: object, b: object) => {
        const [fa, da] = rank.get(a) as readonly [number, number];
        const [fb, db] = rank.get(b) as readonly [number, number];
        return fa - fb || da - db;
      };
      chosen = chosen.sort(order).slice(0, perFrame);
    }
    frame++;
    for (const k of chosen) {
      const entry = waiting.get(k);
      waiting.delete(k);
      entry?.start();
    }
    if (waiting.size > 0) {
      scheduled = true;
      schedule(run);
    }
  };
  return function wait(start: () => void, distance?: () => number): () => void {
    const key = {};
    waiting.set(key, { start, distance, frame });
    if (!scheduled) {
      scheduled = true;
      schedule(run);
    }
    return () => {
      waiting.delete(key);
    };
  };
}

/** How far an element lies outside the window's view, in pixels (0 when in view). */
export function distanceFromView(el: Element | null): number {
  if (!el || !el.isConnected) return Number.MAX_SAFE_INTEGER;
  const r = el.getBoundingClientRect();
  const h = window.innerHeight || document.documentElement.clientHeight;
  return r.bottom < 0 ? -r.bottom : r.top > h ? r.top - h : 0;
}

/** The pacer of the page's grids. */
export const waitForPictureTurn = createPicturePacer();
