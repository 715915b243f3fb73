import { describe, expect, it } from 'vitest';
import { gridWindow, listWindow } from './queue';
import { resultsGridWindow } from './results';
import { rowsWindow } from './virtualWindow';

describe('rowsWindow', () => {
  it.each([
    // count, columns, row height, top, height, overscan -> start, end, total, offset
    ['the top of a list', 500, 1, 72, 0, 450, 16, 0, 23, 36000, 0],
    ['the middle of a list', 500, 1, 72, 7200, 450, 16, 84, 123, 36000, 84 * 72],
    ['the end of a list', 500, 1, 72, 36000 - 450, 450, 16, 477, 500, 36000, 477 * 72],
    ['past the end of a list', 500, 1, 72, 50000, 450, 16, 500, 500, 36000, 678 * 72],
    ['a grid row cut by the box', 10, 3, 100, 0, 150, 0, 0, 6, 400, 0],
    ['a last grid row part full', 10, 3, 100, 300, 100, 0, 9, 10, 400, 300],
    ['a grid scrolled by rows', 300, 4, 50, 1000, 200, 2, 72, 104, 3750, 900],
    ['nothing to draw', 0, 3, 100, 0, 500, 6, 0, 0, 0, 0],
  ])('%s', (_name, count, columns, rowHeight, top, height, overscan, start, end, totalHeight, offset) => {
    expect(rowsWindow(count, columns, rowHeight, top, height, overscan)).toEqual({ start, end, totalHeight, offset });
  });

  it('never draws more than the items nor less than the visible rows', () => {
    for (const top of [0, 13, 999, 5000, 20000]) {
      const w = rowsWindow(1000, 3, 157, top, 450, 8);
      expect(w.start).toBeGreaterThanOrEqual(0);
      expect(w.end).toBeLessThanOrEqual(1000);
      expect(w.start % 3).toBe(0);
      const firstVisible = Math.min(1000, Math.floor(top / 157) * 3);
      const lastVisible = Math.min(1000, Math.ceil((top + 450) / 157) * 3);
      expect(w.start).toBeLessThanOrEqual(firstVisible);
      expect(w.end).toBeGreaterThanOrEqual(lastVisible);
      expect(w.offset).toBe((w.start / 3) * 157);
    }
  });

  it('is the window of the queue grid, the queue list and the results grid', () => {
    const q = gridWindow(1000, 600, 3000, 450);
    expect(q).toMatchObject(rowsWindow(1000, 3, q.rowHeight, 3000, 450, 8));
    expect(listWindow(500, 7200, 450)).toEqual(rowsWindow(500, 1, 72, 7200, 450, 16));
    const r = resultsGridWindow(300, 800, 2070, 500);
    expect(r).toMatchObject(rowsWindow(300, r.columns, r.rowHeight, 2070, 500, 6));
  });
});
