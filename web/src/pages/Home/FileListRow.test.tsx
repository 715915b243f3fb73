import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';

vi.mock('../../lib/pdfThumbnail', () => ({ pdfThumbnail: vi.fn(async () => null) }));

import { FileListRow } from './FileListRow';
import { FilesProvider } from '../../stores/files';
import type { QueueFile } from '../../lib/queue';
import { withTileShell } from '../../test/tileShell';

describe('the list row sizes', () => {
  withTileShell();

  // A small file read as "0.00 MB": each size takes the unit it fits in.
  it('names each size in a unit that fits it', () => {
    const file: QueueFile = {
      path: '/in/icon.png',
      name: 'icon.png',
      size: 3236,
      compressedSize: 1100,
      status: 'Done',
    };
    render(
      <FilesProvider>
        <FileListRow file={file} onPreview={() => {}} />
      </FilesProvider>,
    );
    expect(screen.getByTestId('file-row').textContent).toContain('3.16 KB');
    fireEvent.click(screen.getByText('icon.png'));
    const details = screen.getByTestId('row-details').textContent ?? '';
    expect(details).toContain('Original: 3.16 KB');
    expect(details).toContain('Compressed: 1.07 KB');
    expect(details).toContain('Saved: 2.09 KB');
    expect(details).not.toMatch(/0\.00 MB/);
  });
});
