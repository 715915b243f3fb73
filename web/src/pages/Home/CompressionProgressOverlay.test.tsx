import { describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { useEffect } from 'react';

vi.mock('../../lib/pdfThumbnail', () => ({ pdfThumbnail: vi.fn(async () => null) }));

import CompressionProgressOverlay from './CompressionProgressOverlay';
import { FileCard } from '../../components/FileCard';
import { useFiles, FilesProvider } from '../../stores/files';
import type { FileUpdate, QueueFile } from '../../lib/queue';
import { withTileShell } from '../../test/tileShell';

// The Home page's two views of a running batch, side by side over one store.
function Batch({ entries, updates }: { entries: QueueFile[]; updates: FileUpdate[] }) {
  const { files, addFiles, updateFiles, setIsGlobalCompressing, setGlobalTotalCount } = useFiles();
  useEffect(() => {
    addFiles(entries);
    setIsGlobalCompressing(true);
    setGlobalTotalCount(entries.length);
    updateFiles(updates);
  }, [entries, updates, addFiles, updateFiles, setIsGlobalCompressing, setGlobalTotalCount]);
  return (
    <>
      {files.map((f) => (
        <FileCard key={f.path} file={f} />
      ))}
      <CompressionProgressOverlay />
    </>
  );
}

describe('the progress overlay and the tiles at the start of a batch', () => {
  withTileShell();

  const entries: QueueFile[] = Array.from({ length: 11 }, (_, i) => ({
    name: `photo${i}.jpg`,
    path: `/in/photo${i}.jpg`,
    size: 1000,
  }));
  const started = (n: number): FileUpdate[] =>
    entries.slice(0, n).map((e) => ({ key: e.path!, fields: { status: 'processing' } }));
  const finished = (from: number, n: number): FileUpdate[] =>
    entries.slice(from, from + n).map((e) => ({ key: e.path!, fields: { status: 'Done', compressedSize: 400 } }));

  it.each<[string, FileUpdate[], { running: number; done: number; queued: number }]>([
    ['eight files started by the pool', started(8), { running: 8, done: 0, queued: 3 }],
    ['one started', started(1), { running: 1, done: 0, queued: 10 }],
    ['two of the eight finished', [...started(8), ...finished(0, 2)], { running: 6, done: 2, queued: 3 }],
  ])('%s: the chips count what the tiles show', async (_label, updates, want) => {
    const view = render(
      <FilesProvider>
        <Batch entries={entries} updates={updates} />
      </FilesProvider>,
    );
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    const statuses = [...view.container.querySelectorAll('[data-testid=card-status]')].map((s) => s.textContent ?? '');
    expect(statuses).toHaveLength(11);
    const tilesRunning = statuses.filter((s) => s.startsWith('Optimizing')).length;
    const tilesDone = statuses.filter((s) => s.includes('→')).length;
    expect([tilesRunning, tilesDone]).toEqual([want.running, want.done]);

    const card = view.container.querySelector('[data-testid=progress-card]')?.textContent ?? '';
    const figure = (pattern: RegExp) => Number(pattern.exec(card)?.[1] ?? 0);
    expect(figure(/(\d+) active/)).toBe(tilesRunning);
    expect(figure(/(\d+) done/)).toBe(tilesDone);
    expect(figure(/⏳ (\d+) queued/)).toBe(want.queued);
    expect(want.running + want.done + want.queued).toBe(11);
    // One row for each running tile, under the name its tile shows.
    const rows = [...view.container.querySelectorAll('[data-testid=active-name]')].map((r) => r.textContent);
    const runningTiles = [...view.container.querySelectorAll('[data-testid=card-status]')]
      .filter((s) => (s.textContent ?? '').startsWith('Optimizing'))
      .map((s) => s.closest('[data-testid=file-card]')?.querySelector('[data-testid=card-name]')?.textContent);
    expect(rows).toEqual(runningTiles);
  });

  it.each<[string, string | undefined, string]>([
    ['photo.jpg', undefined, 'JPEG'],
    ['photo.JPG', 'JPG', 'JPEG'],
    ['scan.tif', undefined, 'TIFF'],
    ['clip.mp4', 'MP4', 'MP4'],
    ['art.png', 'PNG', 'PNG'],
  ])('%s (type %s): the overlay names the format as its tile does', async (name, type, label) => {
    const one: QueueFile[] = [{ name, path: `/in/${name}`, size: 1000, ...(type ? { type } : {}) }];
    const view = render(
      <FilesProvider>
        <Batch entries={one} updates={[{ key: one[0]!.path!, fields: { status: 'processing' } }]} />
      </FilesProvider>,
    );
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(view.container.querySelector('[data-testid=active-format]')?.textContent).toBe(label);
    expect(view.container.querySelector('[data-testid=card-format]')?.textContent).toBe(label);
  });
});
