import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';

vi.mock('../lib/pdfThumbnail', () => ({ pdfThumbnail: vi.fn(async () => null) }));
vi.mock('../lib/thumbnails', () => ({ clearThumbnailCaches: vi.fn() }));

import { clearThumbnailCaches } from '../lib/thumbnails';
import { FilesProvider, useFiles } from './files';
import { tallyOf, type QueueFile } from '../lib/queue';
import { UserProvider, useUser } from './user';
import { ConnectivityProvider } from './connectivity';
import { addWatcherEvent, FolderWatchProvider, useFolderWatch } from './folderWatch';
import type { WatcherEvent } from '../lib/watchers';
import { installFakeShell, removeFakeShell, settle, type FakeShell } from '../test/fakeShell';

let fake: FakeShell;
beforeEach(() => {
  localStorage.clear();
  fake = installFakeShell();
});
afterEach(() => {
  cleanup();
  removeFakeShell();
});

const filesWrapper = ({ children }: { children: ReactNode }) => <FilesProvider>{children}</FilesProvider>;
const entry = (name: string, path: string, extra: Partial<QueueFile> = {}): QueueFile => ({
  name,
  path,
  file: { name, path },
  status: 'pending',
  ...extra,
});

describe('files store', () => {
  it('updates every entry of a name, and removeFile drops all of them with the override', () => {
    const { result } = renderHook(() => useFiles(), { wrapper: filesWrapper });
    act(() =>
      result.current.addFiles([entry('a.jpg', '/x/a.jpg'), entry('a.jpg', '/y/a.jpg'), entry('b.png', '/x/b.png')]),
    );
    expect(result.current.files.every((f) => f.isSelected)).toBe(true);
    act(() => {
      result.current.updateFileStatus('a.jpg', 'Done');
      result.current.updateFileCompressedSize('a.jpg', 123);
      result.current.setFileOverride('a.jpg', { quality: 50 });
      result.current.setFileOverride('a.jpg', { outputFormat: 'webp' });
    });
    expect(result.current.files.filter((f) => f.name === 'a.jpg').map((f) => [f.status, f.compressedSize])).toEqual([
      ['Done', 123],
      ['Done', 123],
    ]);
    expect(result.current.files[2]!.status).toBe('pending');
    expect(result.current.fileOverrides).toEqual({ 'a.jpg': { quality: 50, outputFormat: 'webp' } });
    act(() => result.current.removeFile('a.jpg'));
    expect(result.current.files.map((f) => f.path)).toEqual(['/x/b.png']);
    expect(result.current.fileOverrides).toEqual({});
    act(() => result.current.removeFile('/x/b.png'));
    expect(result.current.files).toEqual([]);
  });

  it('keeps its counts, running entries and listed queue up to date change by change', () => {
    const { result } = renderHook(() => useFiles(), { wrapper: filesWrapper });
    const sized = (name: string, path: string, size: number, relativePath: string | null = null) => ({
      ...entry(name, path),
      size,
      relativePath,
    });
    const steps: [string, () => void, 'same' | 'new'][] = [
      [
        'add',
        () =>
          result.current.addFiles([
            sized('a.jpg', '/x/a.jpg', 100, 'a.jpg'),
            sized('a.jpg', '/y/a.jpg', 200),
            sized('b.png', '/x/b.png', 300),
          ]),
        'new',
      ],
      ['one starts', () => result.current.updateFiles([{ key: '/y/a.jpg', fields: { status: 'processing' } }]), 'same'],
      ['a name reaches two', () => result.current.updateFileStatus('a.jpg', 'compressing'), 'same'],
      [
        'done and failed',
        () =>
          result.current.updateFiles([
            { key: '/x/a.jpg', fields: { status: 'Done', compressedSize: 40 } },
            { key: '/y/a.jpg', fields: { status: 'Failed', error: 'bad' } },
            { key: '/x/b.png', fields: { status: 'processing' } },
          ]),
        'same',
      ],
      ['deselect', () => result.current.updateFileSelection('/x/a.jpg', false), 'same'],
      ['a new size', () => result.current.updateFile('/x/b.png', { size: 999 }), 'new'],
      ['reset', () => result.current.resetProcessingFiles(), 'new'],
      ['select only', () => result.current.setSelectedForFiles(['/x/b.png']), 'new'],
      ['remove', () => result.current.removeFile('/y/a.jpg'), 'new'],
      ['clear', () => result.current.clearAllFiles(), 'new'],
    ];
    for (const [what, step, listed] of steps) {
      const before = result.current.listed;
      act(step);
      const { files, tally, runningAt } = result.current;
      expect(tally, what).toEqual(tallyOf(files));
      expect(runningAt, what).toEqual(
        files.flatMap((f, i) => (f.status === 'processing' || f.status === 'compressing' ? [i] : [])),
      );
      if (listed === 'same') expect(result.current.listed, what).toBe(before);
      else expect(result.current.listed, what).toBe(files);
      expect(
        result.current.listed.map((f) => [f.name, f.path, f.size]),
        what,
      ).toEqual(files.map((f) => [f.name, f.path, f.size]));
    }
    expect(tallyOf([{ ...sized('a.jpg', '/x/a.jpg', 100, 'a.jpg'), isSelected: true }])).toMatchObject({
      selected: 1,
      selectedBytes: 100,
      selectedRelative: 1,
    });
  });

  it('a source path reaches only its own file; bursts merge in order in one pass', () => {
    const { result } = renderHook(() => useFiles(), { wrapper: filesWrapper });
    act(() => result.current.addFiles([entry('a.jpg', '/x/a.jpg'), entry('a.jpg', '/y/a.jpg')]));
    act(() => {
      result.current.updateFiles([
        { key: '/y/a.jpg', fields: { status: 'processing' } },
        { key: '/x/a.jpg', fields: { status: 'Done', compressedSize: 5, compressedPath: '/out/x/a.jpg' } },
        { key: '/y/a.jpg', fields: { status: 'error', error: 'bad' } },
      ]);
      result.current.setFileOverride('/y/a.jpg', { quality: 40 });
    });
    expect(result.current.files.map((f) => [f.status, f.compressedSize, f.error ?? null])).toEqual([
      ['Done', 5, null],
      ['error', undefined, 'bad'],
    ]);
    expect(result.current.fileOverrides).toEqual({ '/y/a.jpg': { quality: 40 } });
    const before = result.current.files;
    act(() => result.current.updateFiles([{ key: '/nowhere', fields: { status: 'Done' } }]));
    expect(result.current.files).toBe(before);
    act(() => result.current.setSelectedForFiles(['/x/a.jpg']));
    expect(result.current.files.map((f) => f.isSelected)).toEqual([true, false]);
    act(() => result.current.removeFile('/y/a.jpg'));
    expect(result.current.files.map((f) => f.path)).toEqual(['/x/a.jpg']);
    expect(result.current.fileOverrides).toEqual({});
  });

  it('replace, merge, selection and reset of running entries', () => {
    const { result } = renderHook(() => useFiles(), { wrapper: filesWrapper });
    act(() =>
      result.current.addFiles([
        entry('a', '/a', { status: 'processing', progressPercent: 40 }),
        entry('b', '/b', { status: 'compressing', progressPercent: 10 }),
        entry('c', '/c', { status: 'Done' }),
      ]),
    );
    act(() => result.current.resetProcessingFiles());
    expect(result.current.files.map((f) => [f.status, f.progressPercent ?? null])).toEqual([
      ['pending', null],
      ['pending', null],
      ['Done', null],
    ]);
    act(() => {
      result.current.updateFileSelection('a', false);
      result.current.replaceFile('c', { ...entry('c', '/c2'), isSelected: false });
      result.current.updateFileDetails('b', { error: 'x', reason: 'y' });
    });
    expect(result.current.files.map((f) => f.isSelected)).toEqual([false, true, true]);
    expect(result.current.files[2]!.path).toBe('/c2');
    expect(result.current.files[1]).toMatchObject({ error: 'x', reason: 'y', path: '/b' });
    act(() => result.current.setSelectedForFiles(['b']));
    expect(result.current.files.map((f) => f.isSelected)).toEqual([false, true, false]);
    act(() => result.current.clearFileOverride('nothing'));
  });

  it('clearAllFiles empties queue, overrides, summary and the preview caches', () => {
    const { result } = renderHook(() => useFiles(), { wrapper: filesWrapper });
    act(() => {
      result.current.addFiles([entry('a', '/a')]);
      result.current.setFileOverride('a', { quality: 1 });
      result.current.updateCompressionSummary({ total: 1 });
    });
    act(() => result.current.clearAllFiles());
    expect(result.current.files).toEqual([]);
    expect(result.current.fileOverrides).toEqual({});
    expect(result.current.compressionSummary).toBeNull();
    expect(clearThumbnailCaches).toHaveBeenCalled();
  });

  it('view mode is stored and read back; batch state starts at zero', () => {
    const first = renderHook(() => useFiles(), { wrapper: filesWrapper });
    expect(first.result.current.viewMode).toBe('grid');
    expect(first.result.current.globalTotalCount).toBe(0);
    act(() => first.result.current.setViewMode('list'));
    expect(localStorage.getItem('quorvane_view_mode')).toBe('list');
    first.unmount();
    const second = renderHook(() => useFiles(), { wrapper: filesWrapper });
    expect(second.result.current.viewMode).toBe('list');
    act(() => {
      second.result.current.setIsGlobalCompressing(true);
      second.result.current.setGlobalTotalCount(5);
    });
    expect(second.result.current.isGlobalCompressing).toBe(true);
    expect(second.result.current.globalTotalCount).toBe(5);
  });

  it('useFiles outside its provider fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useFiles())).toThrow('useFiles must be used within a FilesProvider');
  });
});

const userWrapper = ({ children }: { children: ReactNode }) => (
  <ConnectivityProvider>
    <UserProvider>{children}</UserProvider>
  </ConnectivityProvider>
);

describe('account store', () => {
  it('signed in: claims anonymous batches, then syncs analytics', async () => {
    fake.setAnswer('check_login_status', { loggedIn: true, user: { id: 'u1', email: 'a@b.c' }, offline: false });
    const { result } = renderHook(() => useUser(), { wrapper: userWrapper });
    expect(result.current.isLoading).toBe(true);
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.user).toEqual({ id: 'u1', email: 'a@b.c' });
    await waitFor(() => expect(fake.callsOf('sync_compression_analytics')).toHaveLength(1));
    expect(fake.callsOf('claim_anonymous_batches')[0]!.args).toEqual({ userId: 'u1' });
  });

  it('a failed claim skips the sync and is logged', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.setAnswer('check_login_status', { loggedIn: true, user: { id: 'u1' } });
    fake.setAnswer('claim_anonymous_batches', { __reject: 'offline' });
    const { result } = renderHook(() => useUser(), { wrapper: userWrapper });
    // The user is set before the claim starts, but React draws it later: on a busy machine the claim's
    // answer can come first.
    await waitFor(() => {
      expect(err).toHaveBeenCalledWith('Failed to claim anonymous batches:', { text: 'offline', kind: 'failed' });
      expect(result.current.user).toEqual({ id: 'u1' });
    });
    expect(fake.callsOf('sync_compression_analytics')).toHaveLength(0);
  });

  it.each([
    ['signed out offline', { loggedIn: false, offline: true }, null, true],
    ['signed in offline', { loggedIn: true, user: { email: 'x' }, offline: true }, { email: 'x' }, true],
    ['a rejection counts as signed out', { __reject: 'boom' }, null, false],
  ])('%s', async (_n, answer, user, offline) => {
    fake.setAnswer('check_login_status', answer);
    const { result } = renderHook(() => useUser(), { wrapper: userWrapper });
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.user).toEqual(user);
    expect(result.current.offlineMode).toBe(offline);
  });

  it('re-checks on a connectivity change and after logout', async () => {
    fake.setAnswer('check_login_status', { loggedIn: false });
    const { result } = renderHook(() => useUser(), { wrapper: userWrapper });
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    const before = fake.callsOf('check_login_status').length;
    act(() => {
      window.dispatchEvent(new Event('offline'));
    });
    await waitFor(() => expect(fake.callsOf('check_login_status').length).toBe(before + 1));
    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    await waitFor(() => expect(fake.callsOf('check_login_status').length).toBe(before + 2));
    expect(fake.callsOf('sync_errors')).toHaveLength(1);
    await act(() => result.current.logout());
    expect(fake.callsOf('logout')).toHaveLength(1);
    expect(fake.callsOf('check_login_status').length).toBe(before + 3);
  });

  it('a connectivity change shows loading until the new check answers', async () => {
    fake.setAnswer('check_login_status', { loggedIn: false });
    const { result } = renderHook(() => useUser(), { wrapper: userWrapper });
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    let answer: ((v: unknown) => void) | undefined;
    fake.setHandler('check_login_status', () => new Promise((r) => (answer = r)));
    act(() => {
      window.dispatchEvent(new Event('offline'));
    });
    expect(result.current.isLoading).toBe(true);
    await waitFor(() => expect(answer).toBeTypeOf('function'));
    expect(result.current.isLoading).toBe(true);
    await act(async () => answer!({ loggedIn: false, offline: true }));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.offlineMode).toBe(true);
  });

  it('useUser outside its provider fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useUser())).toThrow('useUser must be used within a UserProvider');
  });
});

describe('folder-watch store', () => {
  it('a newer event of a file drops its earlier "compressing" event; at most 50 kept', () => {
    let evs = addWatcherEvent({}, { watcherId: 'w', file: '/a', type: 'compressing' }, 1);
    evs = addWatcherEvent(evs, { watcherId: 'w', file: '/b', type: 'compressing' }, 2);
    evs = addWatcherEvent(evs, { watcherId: 'w', file: '/a', type: 'done' }, 3);
    expect(evs.w!.map((e) => [e.file, e.type])).toEqual([
      ['/a', 'done'],
      ['/b', 'compressing'],
    ]);
    expect(evs.w![0]).toMatchObject({ timestamp: 3 });
    expect(evs.w![0]!.id).toMatch(/^[0-9a-z]+$/);
    for (let i = 0; i < 60; i++)
      evs = addWatcherEvent(evs, { watcherId: 'w', file: `/f${i}`, type: 'done' } as WatcherEvent);
    expect(evs.w).toHaveLength(50);
    expect(evs.w![0]!.file).toBe('/f59');
  });

  const fwWrapper = ({ children }: { children: ReactNode }) => <FolderWatchProvider>{children}</FolderWatchProvider>;

  it('loads watchers and follows actions and events', async () => {
    fake.setAnswer('list_folder_watchers', [{ id: 'w1', enabled: true, path: '/in' }]);
    fake.setHandler('start_folder_watch', (args) => ({ ...(args!.config as object), enabled: true }));
    const { result } = renderHook(() => useFolderWatch(), { wrapper: fwWrapper });
    expect(result.current.isWatcherLoading).toBe(true);
    await waitFor(() => expect(result.current.isWatcherLoading).toBe(false));
    expect(result.current.watchers).toHaveLength(1);

    await act(() => result.current.addWatcher({ id: 'w2', path: '/in2' }));
    await act(() => result.current.updateWatcher({ id: 'w1', path: '/changed' }));
    await act(() => result.current.toggleWatcher('w2', false));
    expect(result.current.watchers).toEqual([
      { id: 'w1', path: '/changed', enabled: true },
      { id: 'w2', path: '/in2', enabled: false },
    ]);
    await act(() => result.current.removeWatcher('w1'));
    expect(result.current.watchers.map((w) => w.id)).toEqual(['w2']);
    expect(fake.callsOf('stop_folder_watch')[0]!.args).toEqual({ watcherId: 'w1' });

    await act(() => settle());
    act(() => {
      fake.emit('folder-watcher-event', { watcherId: 'w2', file: '/in2/a.jpg', type: 'compressing' });
      fake.emit('folder-watcher-event', { watcherId: 'w2', file: '/in2/a.jpg', type: 'done' });
      fake.emit('folder-watcher-stats-update', { id: 'w2', path: '/in2', enabled: false, filesProcessed: 4 });
    });
    expect(result.current.watcherEvents.w2!.map((e) => e.type)).toEqual(['done']);
    expect(result.current.watchers[0]).toMatchObject({ filesProcessed: 4 });
  });

  it('a failed listing is logged and leaves an empty list', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.setAnswer('list_folder_watchers', { __reject: 'broken' });
    const { result } = renderHook(() => useFolderWatch(), { wrapper: fwWrapper });
    await waitFor(() => expect(result.current.isWatcherLoading).toBe(false));
    expect(result.current.watchers).toEqual([]);
    expect(err).toHaveBeenCalledWith('Failed to list folder watchers:', { text: 'broken', kind: 'failed' });
  });

  it('useFolderWatch outside its provider fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useFolderWatch())).toThrow(
      'useFolderWatch must be used within a FolderWatchProvider',
    );
  });
});
