import { describe, expect, it } from 'vitest';
import { dragRange, nudgeStart, presetRange, trimmedName, trimmedType, trimTimeText } from './trim';

describe('the trim time text', () => {
  it.each<[unknown, string]>([
    [0, '00:00.0'],
    [3.45, '00:03.4'],
    [59.99, '00:59.9'],
    [61.5, '01:01.5'],
    [10 - 0.3, '00:09.7'],
    [4.2 - 0.3, '00:03.9'],
    [3600 + 5, '60:05.0'],
    [-1, '00:00.0'],
    [Number.NaN, '00:00.0'],
    ['12', '00:00.0'],
  ])('%s reads %s', (t, text) => expect(trimTimeText(t)).toBe(text));
});

describe('dragging the range', () => {
  const r = (start: number, end: number) => ({ start, end });
  it.each<[string, Parameters<typeof dragRange>, { start: number; end: number }]>([
    ['start moves', ['start', r(2, 8), 1.5, 10], r(3.5, 8)],
    ['start stops at 0', ['start', r(2, 8), -5, 10], r(0, 8)],
    ['start stops 0.3 s before the end', ['start', r(2, 8), 20, 10], r(7.7, 8)],
    ['end stops at the duration', ['end', r(2, 8), 5, 10], r(2, 10)],
    ['end stops 0.3 s after the start', ['end', r(2, 8), -20, 10], r(2, 2.3)],
    ['a 0.2 s video keeps a 0.2 s range', ['start', r(0, 0.2), 1, 0.2], r(0, 0.2)],
    ['the window moves whole', ['window', r(2, 5), 1, 10], r(3, 6)],
    ['the window pins to the start', ['window', r(2, 5), -4, 10], r(0, 3)],
    ['the window pins to the end, keeping its length', ['window', r(2, 5), 30, 10], r(7, 10)],
  ])('%s', (_l, args, want) => {
    const got = dragRange(...args);
    expect(got.start).toBeCloseTo(want.start, 9);
    expect(got.end).toBeCloseTo(want.end, 9);
  });
});

describe('nudges and presets', () => {
  it.each<[string, { start: number; end: number }, -1 | 1, number]>([
    ['-0.5 s', { start: 3, end: 8 }, -1, 2.5],
    ['-0.5 s stops at 0', { start: 0.2, end: 8 }, -1, 0],
    ['+0.5 s', { start: 3, end: 8 }, 1, 3.5],
    ['+0.5 s stops 0.3 s before the end', { start: 4.0, end: 4.2 }, 1, 3.9],
  ])('%s', (_l, range, dir, start) => expect(nudgeStart(range, dir)).toBeCloseTo(start, 9));

  it.each<[number | null, number, { start: number; end: number }]>([
    [15, 10, { start: 0, end: 10 }],
    [30, 10, { start: 0, end: 10 }],
    [15, 100, { start: 0, end: 15 }],
    [60, 100, { start: 0, end: 60 }],
    [null, 42.5, { start: 0, end: 42.5 }],
  ])('preset %s of a %s s video', (n, d, want) => expect(presetRange(n, d)).toEqual(want));
});

describe('trimmed names', () => {
  it.each<[string, number, number, string]>([
    ['clip.mp4', 3.4, 7.6, 'clip_trimmed_3s-8s.mp4'],
    ['my.holiday.mov', 0, 15, 'my.holiday_trimmed_0s-15s.mov'],
    ['a.mp4.mp4', 1, 2, 'a.mp4_trimmed_1s-2s.mp4'],
    ['noext', 0, 1, 'noext_trimmed_0s-1s.'],
  ])('%s %s..%s', (name, s, e, out) => expect(trimmedName(name, s, e)).toBe(out));

  it('the type is the source extension upper-cased', () => {
    expect(trimmedType('clip.mov')).toBe('MOV');
    expect(trimmedType('noext')).toBe('');
  });
});
