import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';

vi.mock('../lib/pdfThumbnail', () => ({ pdfThumbnail: vi.fn(async () => null) }));

import { FileCard } from './FileCard';
import { FilesProvider, type QueueFile } from '../stores/files';
import { clearThumbnailCaches } from '../lib/thumbnails';
import { installFakeShell, removeFakeShell } from '../test/fakeShell';

const frames = () => act(async () => new Promise((r) => setTimeout(r, 120)));

describe('the tile picture', () => {
  beforeEach(() => {
    installFakeShell({ fileBase: 'media://localhost' });
    clearThumbnailCaches();
  });
  afterEach(() => {
    cleanup();
    removeFakeShell();
  });

  it('asks the media scheme for a small picture, and keeps it when the batch starts', async () => {
    const file: QueueFile = { path: '/photos/big shot.jpg', name: 'big shot.jpg', size: 12_000_000, isSelected: true };
    const card = (f: QueueFile) => (
      <FilesProvider>
        <FileCard file={f} />
      </FilesProvider>
    );
    const view = render(card(file));
    await frames();
    const img = view.container.querySelector('img')!;
    expect(img).not.toBeNull();
    expect(img.getAttribute('src')).toMatch(/^media:\/\/localhost\/photos\/big%20shot\.jpg\?thumbnail=\d+$/);
    const src = img.getAttribute('src');

    // The batch starts and runs: the same element with the same address, so nothing loads or decodes again.
    view.rerender(card({ ...file, status: 'processing' }));
    await frames();
    view.rerender(card({ ...file, status: 'processing', progressPercent: 40 }));
    await frames();
    expect(view.container.querySelector('img')).toBe(img);
    expect(img.getAttribute('src')).toBe(src);
  });

  it('draws GIF and SVG files from the file itself', async () => {
    for (const name of ['moving.gif', 'logo.svg']) {
      const view = render(
        <FilesProvider>
          <FileCard file={{ path: `/p/${name}`, name, size: 1000, isSelected: true }} />
        </FilesProvider>,
      );
      await frames();
      expect(view.container.querySelector('img')?.getAttribute('src')).toBe(`media://localhost/p/${name}`);
      view.unmount();
    }
  });
});
