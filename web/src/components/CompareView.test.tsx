import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';

import { CompareView, splitClipRight } from './CompareView';
import { withTileShell } from '../test/tileShell';

// The stage-box position (px, in a stage `width` wide) where the clip of splitClipRight puts the cut.
function cutAt(split: number, panX: number, zoom: number, width: number): number {
  const css = splitClipRight(split, panX, zoom);
  const js = css
    .replace(/^clamp\(0%, calc\((.*)\), 100%\)$/, '$1')
    .replace(/(-?\d+(?:\.\d+)?)%/g, `($1*${width}/100)`)
    .replace(/(-?\d+(?:\.\d+)?)px/g, '($1)');
  const right = Number(new Function(`return ${js}`)());
  return width - Math.min(width, Math.max(0, right));
}

describe('the compare view zoomed in', () => {
  withTileShell();

  it.each([
    [50, 0, 1],
    [50, 0, 3],
    [30, 60, 3],
    [80, -120, 2],
  ])('split %i%%, pan %ipx, zoom %i: the cut lands under the handle', (split, panX, zoom) => {
    const width = 900;
    // Where the stage point at the cut is drawn: scaled about the centre, then moved by the pan.
    const drawn = (cutAt(split, panX, zoom, width) - width / 2) * zoom + width / 2 + panX;
    expect(drawn).toBeCloseTo((split / 100) * width, 6);
  });

  it('at 300% the handle and both labels stay outside the zoomed stage', () => {
    render(
      <CompareView
        file={{ name: 'a.jpg', path: '/in/a.jpg', compressedPath: '/out/a.jpg', size: 2000, compressedSize: 500 }}
        onClose={() => {}}
      />,
    );
    fireEvent.click(screen.getByText('300%'));
    const stage = screen.getByTestId('compare-stage');
    expect(stage.getAttribute('style')).toMatch(/scale\(3\)/);
    for (const el of [
      screen.getByTestId('compare-handle'),
      screen.getByText(/^Original \(/),
      screen.getByText(/^Compressed \(/),
    ])
      expect(stage.contains(el)).toBe(false);
  });
});
