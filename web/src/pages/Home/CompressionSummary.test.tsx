import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useEffect } from 'react';
import { MemoryRouter } from 'react-router';

vi.mock('../../lib/pdfThumbnail', () => ({ pdfThumbnail: vi.fn(async () => null) }));

import CompressionSummary from './CompressionSummary';
import { ToastProvider } from '../../components/toast/ToastProvider';
import { FilesProvider, useFiles } from '../../stores/files';
import { CompressionSettingsProvider } from '../../stores/settings';
import { installFakeShell, removeFakeShell, settle } from '../../test/fakeShell';

// Two photos done by the last batch, whose progress ended at 100%; `copied` were kept unchanged,
// copied to the output folder beside their source.
function Done({ copied = [] }: { copied?: string[] }) {
  const { addFiles } = useFiles();
  useEffect(() => {
    addFiles(
      ['/in/a.jpg', '/in/b.jpg'].map((path) => {
        const name = path.slice(4);
        const copy = copied.includes(name);
        return {
          path,
          name,
          size: 10000,
          compressedPath: copy ? path.replace('.jpg', '_compressed.jpg') : path.replace('/in/', '/out/'),
          compressedSize: copy ? 10000 : 6000,
          skipped: copy,
          status: 'Done',
          progressPercent: 100,
          isSelected: true,
        };
      }),
    );
  }, [addFiles, copied]);
  return null;
}

describe('re-compressing from the results', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('lastCompressionSettings', JSON.stringify({ outputMode: 'folder', outputFolder: '/out' }));
  });
  afterEach(() => {
    cleanup();
    removeFakeShell();
  });

  const mountSummary = (copied: string[] = []) =>
    render(
      <MemoryRouter>
        <ToastProvider>
          <FilesProvider>
            <CompressionSettingsProvider>
              <Done copied={copied} />
              <CompressionSummary />
            </CompressionSettingsProvider>
          </FilesProvider>
        </ToastProvider>
      </MemoryRouter>,
    );
  // A re-compress of the mounted results whose batch runs until the test ends.
  const startRecompressThatRuns = async () => {
    const fake = installFakeShell({ handlers: { compress_images: () => new Promise(() => {}) } });
    mountSummary();
    await act(() => settle());
    fireEvent.click(screen.getByTitle('Open settings to re-compress files'));
    fireEvent.click(screen.getByTestId('recompress-run'));
    await act(() => settle());
    return fake;
  };
  const tileOf = (name: string) => screen.getByText(name).closest('[data-testid="file-card"]') as HTMLElement;

  it("each tile shows its own file's progress while the button shows the batch's", async () => {
    const fake = await startRecompressThatRuns();
    const file = (name: string) => ({ originalFileName: name, sourcePath: `/in/${name}` });
    act(() => fake.emit('compression-progress', { ...file('a.jpg'), status: 'processing' }));
    act(() => fake.emit('compression-progress', { ...file('b.jpg'), status: 'processing' }));
    act(() => fake.emit('compression-progress', { ...file('b.jpg'), status: 'processing', percent: 40 }));
    act(() =>
      fake.emit('compression-progress', {
        ...file('a.jpg'),
        status: 'Done',
        percent: 100,
        completed: 1,
        total: 2,
        compressedFileSize: 5000,
        compressedFilePath: '/out/a.jpg',
      }),
    );
    await act(() => settle());
    expect(screen.getByTestId('recompress-run').textContent).toContain('Re-compressing (50%)');
    const optimizing = (name: string) => within(tileOf(name)).getByText(/^Optimizing/).textContent;
    expect([optimizing('a.jpg'), optimizing('b.jpg')]).toEqual(['Optimizing 100%', 'Optimizing 40%']);
    // The batch's own end carries a percent but names no file: no tile moves.
    act(() => fake.emit('compression-progress', { status: 'cancelled', percent: 0, completed: 1, total: 2 }));
    await act(() => settle());
    expect(optimizing('b.jpg')).toBe('Optimizing 40%');
  });

  it('the tiles do not read as finished while the re-compress runs', async () => {
    const fake = await startRecompressThatRuns();
    act(() => fake.emit('compression-progress', { completed: 0, total: 2, status: 'processing' }));
    await act(() => settle());
    expect(screen.getByTestId('recompress-run').textContent).toContain('Re-compressing (0%)');
    const optimizing = screen.getAllByText(/^Optimizing/).map((e) => e.textContent);
    expect(optimizing).toHaveLength(2);
    for (const text of optimizing) expect(text).not.toContain('100%');
  });

  it('a copy kept unchanged is the previous output its re-compress replaces', async () => {
    const copied = ['a.jpg'];
    const fake = installFakeShell({
      handlers: {
        delete_file: () => true,
        compress_images: () => ({
          success: true,
          batchId: 'b2',
          results: [
            {
              originalFileName: 'a.jpg',
              sourcePath: '/in/a.jpg',
              compressedFilePath: '/in/a_compressed (1).jpg',
              compressedFileSize: 4000,
            },
            {
              originalFileName: 'b.jpg',
              sourcePath: '/in/b.jpg',
              compressedFilePath: '/out/b.jpg',
              compressedFileSize: 5000,
            },
          ],
        }),
      },
    });
    mountSummary(copied);
    await act(() => settle());
    fireEvent.click(screen.getByTitle('Open settings to re-compress files'));
    fireEvent.click(screen.getByTestId('recompress-run'));
    await act(() => settle(6));
    // The copy goes; b's output was replaced under its own name, and no source is touched.
    expect(fake.callsOf('delete_file').map((c) => c.args)).toEqual([{ filePath: '/in/a_compressed.jpg' }]);
  });
});
