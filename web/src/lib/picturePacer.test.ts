// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { createPicturePacer } from './picturePacer';

/** A pacer on a hand-driven frame clock; `frame()` runs one frame and answers what started in it. */
function pacer(perFrame: number) {
  let pending: (() => void) | null = null;
  const wait = createPicturePacer(perFrame, (run) => {
    pending = run;
  });
  const started: string[] = [];
  const add = (name: string, distance?: number) =>
    wait(() => started.push(name), distance === undefined ? undefined : () => distance);
  const frame = () => {
    const run = pending;
    pending = null;
    const before = started.length;
    run?.();
    return started.slice(before);
  };
  return { add, frame, idle: () => pending === null };
}

describe('picture pacer', () => {
  it.each([
    {
      name: 'nothing starts before a frame, then at most the limit a frame, in the order of waiting',
      perFrame: 2,
      steps: [{ add: [['a'], ['b'], ['c'], ['d'], ['e']], frames: [['a', 'b'], ['c', 'd'], ['e'], []] }],
    },
    {
      name: 'nearest the view first, ties in the order of waiting',
      perFrame: 2,
      steps: [
        {
          add: [
            ['far', 900],
            ['in', 0],
            ['near', 40],
            ['in2', 0],
          ],
          frames: [
            ['in', 'in2'],
            ['near', 'far'],
          ],
        },
      ],
    },
    {
      // A scroll: each frame mounts a row ahead of the view; the new row goes before the older
      // rows still waiting, which start once no new ones come (nearest first).
      name: 'pictures new since the last frame go before older ones',
      perFrame: 1,
      steps: [
        {
          add: [
            ['r1a', 300],
            ['r1b', 300],
          ],
          frames: [['r1a']],
        },
        {
          add: [
            ['r2a', 500],
            ['r2b', 500],
          ],
          frames: [['r2a']],
        },
        { add: [], frames: [['r1b'], ['r2b'], []] },
      ],
    },
  ])('$name', ({ perFrame, steps }) => {
    const p = pacer(perFrame);
    for (const step of steps) {
      for (const [name, distance] of step.add) p.add(name as string, distance as number | undefined);
      for (const expected of step.frames) expect(p.frame()).toEqual(expected);
    }
    expect(p.idle()).toBe(true);
  });

  it('a picture that leaves the line never starts, and leaving twice or after the start is harmless', () => {
    const p = pacer(1);
    const leaveA = p.add('a');
    const leaveB = p.add('b');
    p.add('c');
    leaveA();
    leaveA();
    expect(p.frame()).toEqual(['b']);
    leaveB();
    expect(p.frame()).toEqual(['c']);
    expect(p.idle()).toBe(true);
    // Waiting again after the line emptied asks for a new frame.
    p.add('d');
    expect(p.idle()).toBe(false);
    expect(p.frame()).toEqual(['d']);
  });
});
