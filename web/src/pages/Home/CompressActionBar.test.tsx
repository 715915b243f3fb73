import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useEffect, useLayoutEffect } from 'react';

import CompressActionBar from './CompressActionBar';
import { ToastProvider } from '../../components/toast/ToastProvider';
import { FilesProvider, useFiles } from '../../stores/files';
import { CompressionSettingsProvider } from '../../stores/settings';
import { installFakeShell, removeFakeShell, settle } from '../../test/fakeShell';

// The queue's photos, all selected: two local ones unless a test puts others.
const LOCAL = ['/in/a.jpg', '/in/b.jpg'];
let queuePaths = LOCAL;
function Queue() {
  const { addFiles } = useFiles();
  useEffect(() => {
    addFiles(
      queuePaths.map((path) => ({
        path,
        name: path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1),
        size: 1000,
        type: 'image/jpeg',
        isSelected: true,
        status: 'pending',
      })),
    );
  }, [addFiles]);
  return null;
}

// Stands in for the progress overlay, which the Home page draws while a batch runs; with
// `cancelAtOnce` its Cancel is pressed as soon as it shows: in the commit that draws it, so the
// cancel is in before any frame, however late the machine's timers run.
let cancelAtOnce = false;
function Overlay() {
  const { isGlobalCompressing, setIsGlobalCompressing } = useFiles();
  useLayoutEffect(() => {
    if (isGlobalCompressing && cancelAtOnce) setIsGlobalCompressing(false);
  }, [isGlobalCompressing, setIsGlobalCompressing]);
  return isGlobalCompressing ? <div data-testid="overlay-probe" /> : null;
}

const mount = () =>
  render(
    <ToastProvider>
      <FilesProvider>
        <CompressionSettingsProvider>
          <Queue />
          <Overlay />
          <CompressActionBar />
        </CompressionSettingsProvider>
      </FilesProvider>
    </ToastProvider>,
  );

/** A command held until the test lets it answer. */
function held() {
  let release: (v: unknown) => void = () => {};
  const answer = new Promise((r) => (release = r));
  return { answer, release: (v: unknown) => release(v) };
}

describe('the compress button', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('lastCompressionSettings', JSON.stringify({ outputMode: 'folder', outputFolder: '/out' }));
  });
  afterEach(() => {
    cancelAtOnce = false;
    queuePaths = LOCAL;
    cleanup();
    removeFakeShell();
  });

  // The checks before a batch may wait on a busy machine: the click shows at once, in the click's own
  // render, and they run behind it.
  it.each([
    ['the folder check', 'check_directory_exists'],
    ['the cloud check', 'check_cloud_files'],
  ])('reads "Compressing..." while %s runs', async (_what, held_command) => {
    queuePaths = ['/home/me/Dropbox/a.jpg', '/home/me/OneDrive/b.jpg'];
    const gate = held();
    const started: string[] = [];
    const asked: string[] = [];
    installFakeShell({
      handlers: {
        check_directory_exists: () => {
          asked.push('check_directory_exists');
          return held_command === 'check_directory_exists' ? gate.answer : true;
        },
        check_cloud_files: () => {
          asked.push('check_cloud_files');
          return held_command === 'check_cloud_files' ? gate.answer : { cloudPaths: [] };
        },
        compress_images: () => {
          started.push('compress_images');
          return new Promise(() => {});
        },
      },
    });
    mount();
    await act(() => settle());
    const button = screen.getByTestId('compress-button');
    expect(button.textContent).toContain('Compress (2)');
    act(() => {
      fireEvent.click(button);
    });
    expect(button.textContent).toContain('Compressing...');
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await act(() => settle());
    expect(button.textContent).toContain('Compressing...');
    expect(started).toEqual([]);
    // Both checks are asked at the click, side by side, whichever answers last.
    expect(asked.sort()).toEqual(['check_cloud_files', 'check_directory_exists']);
    gate.release(held_command === 'check_directory_exists' ? true : { cloudPaths: [] });
    await act(() => settle());
    await waitFor(() => expect(started).toEqual(['compress_images']), { timeout: 5000 });
    expect(button.textContent).toContain('Compressing...');
    // The batch goes on with the answer of the check asked at the click: the queue is checked once.
    expect(asked.filter((c) => c === 'check_cloud_files')).toEqual(['check_cloud_files']);
  });

  // Handing a large queue to the shell takes a while: the overlay is on the page before it starts.
  it('draws the overlay before the files are handed to the shell', async () => {
    const overlayAtSend: boolean[] = [];
    installFakeShell({
      handlers: {
        check_directory_exists: () => true,
        check_cloud_files: () => ({ cloudPaths: [] }),
        compress_images: () => {
          overlayAtSend.push(screen.queryByTestId('overlay-probe') !== null);
          return new Promise(() => {});
        },
      },
    });
    mount();
    await act(() => settle());
    fireEvent.click(screen.getByTestId('compress-button'));
    await act(() => settle());
    await waitFor(() => expect(overlayAtSend).toEqual([true]), { timeout: 5000 });
  });

  it('a batch cancelled before its files were handed over is never started', async () => {
    cancelAtOnce = true;
    const started: string[] = [];
    installFakeShell({
      handlers: {
        check_directory_exists: () => true,
        check_cloud_files: () => ({ cloudPaths: [] }),
        compress_images: () => {
          started.push('compress_images');
          return new Promise(() => {});
        },
      },
    });
    mount();
    await act(() => settle());
    fireEvent.click(screen.getByTestId('compress-button'));
    await waitFor(() => expect(screen.getByText('Compression was stopped.')).toBeTruthy(), { timeout: 5000 });
    expect(started).toEqual([]);
    expect(screen.getByTestId('compress-button').textContent).toContain('Compress (2)');
  });

  it('a missing output folder opens the folder dialog and the button reads as before', async () => {
    installFakeShell({ handlers: { check_directory_exists: () => false } });
    mount();
    await act(() => settle());
    fireEvent.click(screen.getByTestId('compress-button'));
    await act(() => settle());
    expect(screen.getByText('Select Output Folder')).toBeTruthy();
    expect(screen.getByTestId('compress-button').textContent).toContain('Compress (2)');
  });

  // Only a path in a cloud-storage folder can hold a cloud-only file: the others are not sent to be
  // checked, so a queue of many thousands of local files is not shipped to the core before the overlay.
  describe('the cloud check', () => {
    const CLOUD = [
      '/home/me/Dropbox/c.jpg',
      'C:\\Users\\me\\OneDrive\\D.jpg',
      '/Users/me/Library/Mobile Documents/e.jpg',
    ];

    function shell(cloudPaths: string[]) {
      const sent: string[][] = [];
      const started: string[][] = [];
      installFakeShell({
        handlers: {
          check_directory_exists: () => true,
          check_cloud_files: (args) => {
            const filePaths = args?.filePaths as string[];
            sent.push(filePaths);
            return { cloudPaths: cloudPaths.filter((p) => filePaths.includes(p)) };
          },
          compress_images: (args) => {
            started.push((args?.filesArray as { path: string }[]).map((f) => f.path));
            return new Promise(() => {});
          },
        },
      });
      return { sent, started };
    }

    it('a queue of local photos is not sent: the batch starts with every file', async () => {
      queuePaths = Array.from({ length: 5000 }, (_, i) => `/home/me/Pictures/box/IMG_${i}.jpg`);
      const { sent, started } = shell([]);
      mount();
      await act(() => settle());
      fireEvent.click(screen.getByTestId('compress-button'));
      await waitFor(() => expect(started.length).toBe(1), { timeout: 5000 });
      expect(sent).toEqual([]);
      expect(started[0]).toEqual(queuePaths);
    });

    it('only the paths in a cloud folder are sent, and a cloud-only one still gets its dialog first', async () => {
      queuePaths = ['/in/a.jpg', CLOUD[0]!, '/in/b.jpg', CLOUD[1]!, CLOUD[2]!];
      const { sent, started } = shell([CLOUD[1]!]);
      mount();
      await act(() => settle());
      fireEvent.click(screen.getByTestId('compress-button'));
      await waitFor(() => expect(screen.getByTestId('cloud-dialog')).toBeTruthy(), { timeout: 5000 });
      expect(sent).toEqual([CLOUD]);
      expect(screen.getByText(/^1 video file is stored in the cloud/)).toBeTruthy();
      // The dialog comes before the overlay and the batch.
      expect(screen.queryByTestId('overlay-probe')).toBeNull();
      expect(started).toEqual([]);
      fireEvent.click(screen.getByText('Skip cloud files, compress the rest'));
      await waitFor(() => expect(started.length).toBe(1), { timeout: 5000 });
      expect(started[0]).toEqual(queuePaths.filter((p) => p !== CLOUD[1]));
    });
  });
});
