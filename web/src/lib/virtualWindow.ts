// The window of a long list of equal rows that a virtual view draws: the rows that meet the visible
// stretch, widened by some rows above and below. The queue's and the results' grids and the queue's
// list are all this one window (a list is a grid of one column).

export interface VirtualWindow {
  /** First and one-past-last item index drawn. */
  start: number;
  end: number;
  /** Height of the whole content and the offset of the first drawn item. */
  totalHeight: number;
  offset: number;
}

/**
 * `count` items laid out `columns` to a row of `rowHeight` px, scrolled to `top` in a box `height`
 * px tall; `overscanRows` rows more are drawn on each side.
 */
export function rowsWindow(
  count: number,
  columns: number,
  rowHeight: number,
  top: number,
  height: number,
  overscanRows: number,
): VirtualWindow {
  const rows = Math.ceil(count / columns);
  const first = Math.max(0, Math.floor(top / rowHeight) - overscanRows);
  const last = Math.min(rows, Math.ceil((top + height) / rowHeight) + overscanRows);
  return {
    start: Math.min(count, first * columns),
    end: Math.min(count, Math.max(first, last) * columns),
    totalHeight: rows * rowHeight,
    offset: first * rowHeight,
  };
}
