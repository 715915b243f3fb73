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
    key: object;
    start: () => void;
    distance?: () => number;
    frame: number;
  }
  const waiting = new Map<object, Entry>();
  let frame = 0;
  let scheduled = false;
  // The frame's choice, kept between frames: choosing allocates nothing while a scroll runs.
  const chosen: object[] = [];
  const chosenDistance: number[] = [];
  /**
   * Adds to `chosen` the nearest entries of one group (new since the last frame, or older), up to
   * `perFrame` in all; ties keep the order of waiting. A group is not measured when the newer one
   * fills the frame.
   */
  const choose = (isNew: boolean) => {
    const from = chosen.length;
    let count = 0;
    for (const e of waiting.values()) if ((e.frame === frame) === isNew) count++;
    if (count === 0) return;
    const measure = count > 1;
    for (const e of waiting.values()) {
      if ((e.frame === frame) !== isNew) continue;
      if (!measure) {
        chosen.push(e.key);
        chosenDistance.push(0);
        continue;
      }
      const d = e.distance?.() ?? 0;
      let at = chosen.length;
      while (at > from && chosenDistance[at - 1] > d) at--;
      if (at >= perFrame) continue;
      chosen.splice(at, 0, e.key);
      chosenDistance.splice(at, 0, d);
      if (chosen.length > perFrame) {
        chosen.length = perFrame;
        chosenDistance.length = perFrame;
      }
    }
  };
  const run = () => {
    scheduled = false;
    chosen.length = 0;
    chosenDistance.length = 0;
    choose(true);
    if (chosen.length < perFrame) choose(false);
    frame++;
    for (const k of chosen) {
      const entry = waiting.get(k);
      waiting.delete(k);
      entry?.start();
    }
    chosen.length = 0;
    if (waiting.size > 0) {
      scheduled = true;
      schedule(run);
    }
  };
  return function wait(start: () => void, distance?: () => number): () => void {
    const key = {};
    waiting.set(key, { key, start, distance, frame });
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
