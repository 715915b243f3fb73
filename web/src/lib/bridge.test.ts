import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as B from './bridge';
import { APP_TOAST_EVENT } from './toastBus';
import { resolve } from 'node:path';
import { projectVersion } from '../../projectVersion';
import { commands, installFakeShell, removeFakeShell, settle, type FakeShell } from '../test/fakeShell';

type Case = [name: string, run: () => Promise<unknown>, cmd: string, args: Record<string, unknown> | undefined];

// Every bridge function: the command it sends and the exact argument object (undefined: no object).
const CASES: Case[] = [
  ['checkLoginStatus', () => B.checkLoginStatus(), 'check_login_status', undefined],
  ['sendOtp', () => B.sendOtp('a@b.c'), 'send_otp', { email: 'a@b.c' }],
  ['verifyOtp', () => B.verifyOtp('a@b.c', '123456'), 'verify_otp', { email: 'a@b.c', otp: '123456' }],
  ['logout', () => B.logout(), 'logout', undefined],
  ['selectImages', () => B.selectImages(), 'select_images', undefined],
  ['selectFolders default', () => B.selectFolders(), 'select_folders', { includeSubfolders: true }],
  ['selectFolders false', () => B.selectFolders(false), 'select_folders', { includeSubfolders: false }],
  [
    'scanDroppedPaths',
    () => B.scanDroppedPaths(['/a']),
    'scan_dropped_paths',
    { paths: ['/a'], includeSubfolders: true },
  ],
  ['selectOutputFolder', () => B.selectOutputFolder(), 'select_output_folder', undefined],
  ['checkDirectoryExists', () => B.checkDirectoryExists('/d'), 'check_directory_exists', { folderPath: '/d' }],
  ['getFileSize', () => B.getFileSize('/f'), 'get_file_size', { filePath: '/f' }],
  ['getImageBase64', () => B.getImageBase64('/f'), 'get_image_base64', { filePath: '/f' }],
  ['copyFileToClipboard', () => B.copyFileToClipboard('/f'), 'copy_file_to_clipboard', { filePath: '/f' }],
  ['openOutputFolder', () => B.openOutputFolder('/d'), 'open_output_folder', { folderPath: '/d' }],
  ['openFile', () => B.openFile('/f'), 'open_file', { filePath: '/f' }],
  ['deleteFile', () => B.deleteFile('/f'), 'delete_file', { filePath: '/f' }],
  [
    'compressImages',
    () => B.compressImages([{ name: 'a', type: 'JPG', path: '/a', size: 1 }], '/out', { quality: 75 }),
    'compress_images',
    {
      filesArray: [{ name: 'a', type: 'JPG', path: '/a', size: 1 }],
      outputFolder: '/out',
      compressionOptions: { quality: 75 },
    },
  ],
  ['cancelCompression', () => B.cancelCompression(), 'cancel_compression', undefined],
  [
    'getBatchCompressionHistory id',
    () => B.getBatchCompressionHistory('u1'),
    'get_batch_compression_history',
    { userId: 'u1' },
  ],
  [
    'getBatchCompressionHistory empty',
    () => B.getBatchCompressionHistory(''),
    'get_batch_compression_history',
    { userId: null },
  ],
  ['claimAnonymousBatches', () => B.claimAnonymousBatches('u1'), 'claim_anonymous_batches', { userId: 'u1' }],
  ['syncCompressionAnalytics', () => B.syncCompressionAnalytics(), 'sync_compression_analytics', undefined],
  ['checkFFmpeg', () => B.checkFFmpeg(), 'check_ffmpeg', undefined],
  ['downloadFFmpeg', () => B.downloadFFmpeg(), 'download_ffmpeg', undefined],
  ['generateThumbnail', () => B.generateThumbnail('/v.mp4'), 'generate_thumbnail', { filePath: '/v.mp4' }],
  ['getVideoMetadata', () => B.getVideoMetadata('/v.mp4'), 'get_video_metadata', { filePath: '/v.mp4' }],
  [
    'trimVideo',
    () => B.trimVideo({ inputPath: '/v.mp4', startTime: 1, endTime: 2 }),
    'trim_video',
    { options: { inputPath: '/v.mp4', startTime: 1, endTime: 2 } },
  ],
  ['checkClipboardContents', () => B.checkClipboardContents(), 'check_clipboard_contents', undefined],
  [
    'compressClipboardImage',
    () => B.compressClipboardImage({ quality: 80 }),
    'compress_clipboard_image',
    { options: { quality: 80 } },
  ],
  ['getClipboardSettings', () => B.getClipboardSettings(), 'get_clipboard_settings', undefined],
  [
    'updateClipboardSettings',
    () => B.updateClipboardSettings({ a: 1 }),
    'update_clipboard_settings',
    { settings: { a: 1 } },
  ],
  ['startFolderWatch', () => B.startFolderWatch({ id: 'w' }), 'start_folder_watch', { config: { id: 'w' } }],
  ['stopFolderWatch', () => B.stopFolderWatch('w'), 'stop_folder_watch', { watcherId: 'w' }],
  [
    'toggleFolderWatch',
    () => B.toggleFolderWatch('w', false),
    'toggle_folder_watch',
    { watcherId: 'w', enabled: false },
  ],
  ['listFolderWatchers', () => B.listFolderWatchers(), 'list_folder_watchers', undefined],
  ['getAppVersion', () => B.getAppVersion(), 'get_app_version', undefined],
  ['getProxy', () => B.getProxy(), 'get_proxy', undefined],
  ['setProxy', () => B.setProxy('http://p:1'), 'set_proxy', { proxyUrl: 'http://p:1' }],
  ['getInsomniaStatus', () => B.getInsomniaStatus(), 'get_insomnia_status', undefined],
  ['setInsomniaEnabled', () => B.setInsomniaEnabled(true), 'set_insomnia_enabled', { enabled: true }],
  ['getFloatingDropzoneStatus', () => B.getFloatingDropzoneStatus(), 'get_floating_dropzone_status', undefined],
  ['toggleFloatingDropzone()', () => B.toggleFloatingDropzone(), 'toggle_floating_dropzone', { forceState: null }],
  [
    'toggleFloatingDropzone(false)',
    () => B.toggleFloatingDropzone(false),
    'toggle_floating_dropzone',
    { forceState: false },
  ],
  ['hideFloatingDropzone', () => B.hideFloatingDropzone(), 'hide_floating_dropzone', undefined],
  ['showMainWindow', () => B.showMainWindow(), 'show_main_window', undefined],
  [
    'showNotification',
    () => B.showNotification({ title: 't', body: 'b' }),
    'show_notification',
    { options: { title: 't', body: 'b' } },
  ],
  ['checkForUpdates', () => B.checkForUpdates(), 'check_for_updates', undefined],
  ['downloadUpdate', () => B.downloadUpdate(), 'download_update', undefined],
  ['installUpdate', () => B.installUpdate(), 'install_update', undefined],
  [
    'logError',
    () => B.logError({ type: 't', message: 'm', stack: null, context: {} }),
    'log_error',
    { errorData: { type: 't', message: 'm', stack: null, context: {} } },
  ],
  ['syncErrors', () => B.syncErrors(), 'sync_errors', undefined],
  [
    'rateBatchCompression defaults',
    () => B.rateBatchCompression('b1', 5),
    'rate_batch_compression',
    { batchId: 'b1', rating: 5, feedbackTag: null, feedbackText: null },
  ],
  [
    'rateBatchCompression full',
    () => B.rateBatchCompression('b1', 2, 'slow', 'too slow'),
    'rate_batch_compression',
    { batchId: 'b1', rating: 2, feedbackTag: 'slow', feedbackText: 'too slow' },
  ],
  ['openExternalUrl', () => B.openExternalUrl('https://x.y'), 'open_external_url', { url: 'https://x.y' }],
  ['checkCloudFiles', () => B.checkCloudFiles(['/a', '/b']), 'check_cloud_files', { filePaths: ['/a', '/b'] }],
  ['hydrateCloudFile', () => B.hydrateCloudFile('/a'), 'hydrate_cloud_file', { filePath: '/a' }],
];

let fake: FakeShell;

beforeEach(() => {
  fake = installFakeShell();
});

afterEach(() => {
  removeFakeShell();
});

describe('bridge functions and the command table', () => {
  it.each(CASES)('%s sends its command and argument object', async (_name, run, cmd, args) => {
    fake.calls.length = 0;
    await run();
    expect(fake.calls).toHaveLength(1);
    const call = fake.calls[0]!;
    expect(call.cmd).toBe(cmd);
    expect(call.hasArgs).toBe(args !== undefined);
    expect(call.args).toEqual(args);
    expect(call.rejected).toBeUndefined();
  });

  it('sends only argument keys the table declares, and all of them', () => {
    const table = commands as { commands: { name: string; args: { key: string }[] }[] };
    for (const [name, , cmd, args] of CASES) {
      const def = table.commands.find((c) => c.name === cmd);
      expect(def, `${name}: ${cmd}`).toBeDefined();
      expect(Object.keys(args ?? {}).sort(), name).toEqual(def!.args.map((a) => a.key).sort());
    }
  });

  it('get_platform is in the table and asked once when the shell is present', async () => {
    B.resetPlatformForTests();
    fake.setAnswer('get_platform', 'linux');
    await Promise.all([B.loadNativePlatform(), B.loadNativePlatform()]);
    expect(fake.callsOf('get_platform')).toHaveLength(1);
    expect(B.getPlatform()).toBe('linux');
    B.resetPlatformForTests();
  });

  it('passes command rejections through unchanged, the kind beside the text', async () => {
    fake.setAnswer('get_file_size', { __reject: 'No such file or directory (os error 2)' });
    await expect(B.getFileSize('/missing')).rejects.toEqual({
      text: 'No such file or directory (os error 2)',
      kind: 'failed',
    });
    fake.setAnswer('open_file', { __reject: { text: 'Path does not exist: /x', kind: 'cannotOpen' } });
    await expect(B.call('open_file', { filePath: '/x' })).rejects.toEqual({
      text: 'Path does not exist: /x',
      kind: 'cannotOpen',
    });
  });

  it('the fake shell rejects like the native bridge', async () => {
    const failed = (text: string) => ({ text, kind: 'failed' });
    // @ts-expect-error a name the command table lacks does not compile
    await expect(B.call('no_such_command')).rejects.toEqual(failed('Command no_such_command not found'));
    // @ts-expect-error nor does a missing argument
    await expect(B.call('get_file_size')).rejects.toEqual(
      failed(
        'invalid args `filePath` for command `get_file_size`: command get_file_size missing required key filePath',
      ),
    );
    // @ts-expect-error nor an argument of the wrong type
    await expect(B.call('get_file_size', { filePath: 3 })).rejects.toEqual(
      failed('invalid args `filePath` for command `get_file_size`: invalid type: integer `3`, expected a string'),
    );
    await expect(B.call('rate_batch_compression', { batchId: 'b', rating: 300 })).rejects.toEqual(
      failed('invalid args `rating` for command `rate_batch_compression`: invalid value: integer `300`, expected u8'),
    );
  });

  it('rejects outside the shell', async () => {
    removeFakeShell();
    await expect(B.checkLoginStatus()).rejects.toBeTypeOf('string');
  });
});

describe('guards that answer without a call', () => {
  it.each([
    ['openFile', () => B.openFile(''), false],
    ['openOutputFolder', () => B.openOutputFolder(''), false],
    ['deleteFile', () => B.deleteFile(''), false],
    ['openExternalUrl', () => B.openExternalUrl(''), false],
    ['rateBatchCompression', () => B.rateBatchCompression('', 5), { success: false, message: 'No batch ID' }],
  ] as const)('%s with an empty argument', async (_n, run, expected) => {
    expect(await run()).toEqual(expected);
    expect(fake.calls).toHaveLength(0);
  });

  it('deleteFile and openExternalUrl turn rejections into false', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.setAnswer('delete_file', { __reject: 'denied' });
    fake.setAnswer('open_external_url', { __reject: 'denied' });
    expect(await B.deleteFile('/a')).toBe(false);
    expect(await B.openExternalUrl('https://a')).toBe(false);
  });
});

describe('open failures become toasts', () => {
  const toasts: unknown[] = [];
  const onToast = (e: Event) => toasts.push((e as CustomEvent).detail);
  beforeEach(() => {
    toasts.length = 0;
    window.addEventListener(APP_TOAST_EVENT, onToast);
  });
  afterEach(() => window.removeEventListener(APP_TOAST_EVENT, onToast));

  // The page decides by the kind alone: the same words under another kind take the other way.
  it.each([
    [
      'file',
      'noHandler',
      'Failed to open /x: No application is associated with this file (none)',
      'No App Found',
      'No default application is configured on your system to open this file.',
    ],
    [
      'folder',
      'noHandler',
      'Failed to open /x: anything',
      'No App Found',
      'No default file manager is configured on your system to open folders.',
    ],
    [
      'folder',
      'cannotOpen',
      'Path does not exist: /x',
      'Folder Not Found',
      'The output folder could not be found on your system.',
    ],
    [
      'file',
      'cannotOpen',
      'Failed to open /x: no desktop session',
      'File Not Found',
      'The file no longer exists at this location (it may have been moved or deleted).',
    ],
    ['file', 'failed', 'Failed to open /x: No application is associated with this file', null, null],
    ['folder', 'failed', 'Path does not exist: /x', null, null],
  ])('%s: %s "%s" -> %s', async (kind, errorKind, text, title, message) => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.setAnswer(kind === 'file' ? 'open_file' : 'open_output_folder', { __reject: { text, kind: errorKind } });
    const r = kind === 'file' ? await B.openFile('/x') : await B.openOutputFolder('/x');
    expect(r).toBe(false);
    expect(toasts).toEqual(title ? [{ type: 'warning', title, message }] : []);
    expect(err).toHaveBeenCalledTimes(title ? 0 : 1);
  });

  it('any other failure only reaches the console', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.setAnswer('open_file', { __reject: 'something else' });
    expect(await B.openFile('/x')).toBe(false);
    expect(toasts).toEqual([]);
    expect(err).toHaveBeenCalled();
  });
});

describe('getMediaUrl', () => {
  it.each([
    ['', ''],
    ['data:image/png;base64,AAA', 'data:image/png;base64,AAA'],
    ['blob:http://x/1', 'blob:http://x/1'],
    ['asset://localhost/a', 'asset://localhost/a'],
    ['https://asset.localhost/a', 'https://asset.localhost/a'],
    ['media://localhost/a', 'media://localhost/a'],
    ['https://example.org/a.png', 'https://example.org/a.png'],
  ])('%s is returned unchanged', (input, out) => {
    expect(B.getMediaUrl(input)).toBe(out);
  });

  it('outside the shell uses the media scheme', () => {
    removeFakeShell();
    expect(B.getMediaUrl('C:\\Users\\Me\\My Photos\\a.jpg')).toBe('media://localhost/C:/Users/Me/My%20Photos/a.jpg');
    expect(B.getMediaUrl('file:///home/me/a%20b.png')).toBe('media://localhost/home/me/a%20b.png');
    expect(B.getMediaUrl('/home/me/100%.png')).toBe('media://localhost/home/me/100%25.png');
  });

  it('in the shell uses its conversion on the decoded path', () => {
    expect(B.getMediaUrl('file:///home/me/a%20b.png')).toBe('http://127.0.0.1/fs/home/me/a%20b.png');
  });

  it('falls back when the conversion throws', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.shell.convertFileSrc = () => {
      throw new Error('nope');
    };
    expect(B.getMediaUrl('/a b.png')).toBe('media://localhost/a%20b.png');
  });
});

describe('getPlatform before the native answer', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'MacIntel', 'darwin'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Win32', 'win32'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Linux x86_64', 'linux'],
    ['Something', 'Unknown', 'darwin'],
  ])('%s / %s -> %s', (ua, pf, expected) => {
    expect(B.guessPlatform(ua, pf)).toBe(expected);
  });
});

describe('ensureVideoEngine', () => {
  it('answers true without a download when the engine is there', async () => {
    fake.setAnswer('check_ffmpeg', { available: true });
    expect(await B.ensureVideoEngine()).toBe(true);
    expect(fake.callsOf('download_ffmpeg')).toHaveLength(0);
  });

  it('runs one download at a time; others get false meanwhile', async () => {
    fake.setAnswer('check_ffmpeg', { available: false });
    let finish!: (v: unknown) => void;
    fake.setHandler('download_ffmpeg', () => new Promise((r) => (finish = r)));
    const toasts: { title?: string }[] = [];
    const onToast = (e: Event) => toasts.push((e as CustomEvent).detail);
    window.addEventListener(APP_TOAST_EVENT, onToast);
    const first = B.ensureVideoEngine();
    const second = B.ensureVideoEngine();
    await settle();
    expect(await B.ensureVideoEngine()).toBe(false);
    expect(await second).toBe(false);
    finish({ success: true });
    expect(await first).toBe(true);
    expect(fake.callsOf('download_ffmpeg')).toHaveLength(1);
    expect(toasts.map((t) => t.title)).toEqual(['Downloading Video Engine', 'Video Engine Ready']);
    window.removeEventListener(APP_TOAST_EVENT, onToast);
  });

  it('a failure clears the mark and answers false', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.setAnswer('check_ffmpeg', { available: false });
    fake.setAnswer('download_ffmpeg', { __reject: 'network down' });
    expect(await B.ensureVideoEngine()).toBe(false);
    fake.setAnswer('download_ffmpeg', {});
    expect(await B.ensureVideoEngine()).toBe(false);
    expect(fake.callsOf('download_ffmpeg')).toHaveLength(2);
  });

  it.each([
    ['the video engine missing starts it', 'noVideoEngine', 1],
    ['another failure naming FFmpeg does not', 'failed', 0],
  ] as const)('a video rejection: %s, and passes the error on', async (_n, kind, checks) => {
    const failure = { text: 'FFmpeg video engine not available. Auto-download failed: offline', kind };
    fake.setAnswer('get_video_metadata', { __reject: failure });
    fake.setAnswer('trim_video', { __reject: failure });
    fake.setAnswer('check_ffmpeg', { available: true });
    await expect(B.getVideoMetadata('/v.mp4')).rejects.toEqual(failure);
    await settle();
    expect(fake.callsOf('check_ffmpeg')).toHaveLength(checks);
    await expect(B.trimVideo({ inputPath: '/v.mp4', startTime: 0, endTime: 1 })).rejects.toEqual(failure);
    await settle();
    expect(fake.callsOf('check_ffmpeg')).toHaveLength(2 * checks);
  });
});

describe('listenChannel', () => {
  it('delivers the payload alone and stops after unsubscribe', async () => {
    const got: unknown[] = [];
    const off = B.listenChannel('compression-progress', (p) => got.push(p));
    await settle();
    fake.emit('compression-progress', { completed: 1, total: 2 });
    off();
    fake.emit('compression-progress', { completed: 2, total: 2 });
    expect(got).toEqual([{ completed: 1, total: 2 }]);
    off();
    expect(fake.unlistenCount()).toBe(1);
  });

  it('unsubscribing before the subscription completed leaves nothing live', async () => {
    const got: unknown[] = [];
    const off = B.listenChannel('updater-status', (p) => got.push(p));
    off();
    await settle();
    expect(fake.listenerCount('updater-status')).toBe(0);
    fake.emit('updater-status', { status: 'error' });
    expect(got).toEqual([]);
    expect(fake.unlistenCount()).toBe(1);
  });

  it('swallows unlisten errors, immediate or later, and runs it once', async () => {
    let runs = 0;
    fake.shell.listen = () =>
      Promise.resolve(() => {
        runs++;
        throw new Error('listeners[eventId].handlerId is undefined');
      });
    const off = B.listenChannel('compression-progress', () => {});
    await settle();
    expect(() => off()).not.toThrow();
    off();
    fake.shell.listen = () => Promise.resolve(() => Promise.reject(new Error('unregisterListener')));
    const off2 = B.listenChannel('updater-status', () => {});
    off2();
    await settle();
    expect(runs).toBe(1);
  });

  it('a failed subscription is logged and gives a no-op', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.shell.listen = () => Promise.reject(new Error('denied'));
    const off = B.listenChannel('updater-progress', () => {});
    await settle();
    expect(err).toHaveBeenCalled();
    expect(() => off()).not.toThrow();
  });

  it('is a no-op outside the shell', () => {
    removeFakeShell();
    const off = B.listenChannel('updater-progress', () => {});
    expect(() => off()).not.toThrow();
  });
});

describe('onWindowDragDrop', () => {
  it('maps enter, over, leave and drop', async () => {
    const hover: boolean[] = [];
    const drops: string[][] = [];
    const off = B.onWindowDragDrop(
      (p) => drops.push(p),
      (h) => hover.push(h),
    );
    await settle();
    fake.dragDrop('enter');
    fake.dragDrop('over');
    fake.dragDrop('leave');
    fake.dragDrop('drop', ['/a.png', '/b.jpg']);
    fake.dragDrop('drop');
    off();
    fake.dragDrop('drop', ['/c']);
    expect(hover).toEqual([true, true, false, false, false]);
    expect(drops).toEqual([['/a.png', '/b.jpg'], []]);
  });
});

describe('window operations', () => {
  it('call the shell and never throw', async () => {
    await B.minimizeWindow();
    await B.maximizeWindow();
    await B.closeWindow();
    expect(fake.windowOps).toEqual(['minimize', 'toggleMaximize', 'close']);
    expect(await B.isWindowMaximized()).toBe(true);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.shell.window.close = () => {
      throw new Error('gone');
    };
    await expect(B.closeWindow()).resolves.toBeUndefined();
  });
});

describe('getPathForFile and versions', () => {
  it.each([
    [{ path: '/a/b.png', name: 'b.png' }, '/a/b.png'],
    [{ __quorvanePath: '/c/d.png', name: 'd.png' }, '/c/d.png'],
    [{ name: 'e.png' }, 'e.png'],
    [{}, ''],
    [null, ''],
  ])('%o -> %s', (file, out) => {
    expect(B.getPathForFile(file)).toBe(out);
  });

  it('carries the build version', () => {
    // The tests run in web/.
    const version = projectVersion(resolve('../CMakeLists.txt'));
    expect(B.APP_VERSION).toBe(version);
    expect(B.getRuntimeVersions().map((v) => v.value)).toContain(version);
  });
});

describe('error reporting', () => {
  function reported(): { type: string; message: string; context?: Record<string, unknown> }[] {
    return fake.callsOf('log_error').map((c) => (c.args as { errorData: never }).errorData);
  }

  it('logs an uncaught error under both types and a rejection under both', async () => {
    B.installBaseErrorReporting();
    B.installErrorReporting();
    window.dispatchEvent(
      new ErrorEvent('error', { message: 'boom', filename: 'x.js', lineno: 3, colno: 4, error: new Error('boom') }),
    );
    const reason = new Error('bad promise');
    const ev = new Event('unhandledrejection') as PromiseRejectionEvent;
    Object.defineProperty(ev, 'reason', { value: reason });
    window.dispatchEvent(ev);
    const stale = new Event('unhandledrejection') as PromiseRejectionEvent;
    Object.defineProperty(stale, 'reason', { value: new Error('Cannot read listeners[eventId].handlerId') });
    window.dispatchEvent(stale);
    await settle();
    const r = reported();
    expect(r.map((e) => e.type)).toEqual([
      'renderer_error',
      'uncaught_frontend_error',
      'renderer_unhandledRejection',
      'unhandled_frontend_rejection',
    ]);
    expect(r[0]!.context).toEqual({ origin: 'renderer_window_error', filename: 'x.js', lineno: 3 });
    expect(r[1]!.context).toEqual({ filename: 'x.js', lineno: 3, colno: 4 });
    expect(r[2]!.context).toEqual({ origin: 'renderer_unhandledRejection' });
    expect(r[3]!.context).toEqual({ origin: 'window_unhandledrejection' });
    expect(r[2]!.message).toBe('bad promise');
  });

  it('trackEvent logs only failures, without secret fields', async () => {
    B.trackEvent({ action: 'page_view', category: 'Nav', label: 'home' });
    B.trackEvent({
      action: 'login_failed',
      category: 'Auth',
      label: 'otp rejected',
      otp: '123456',
      token: 'abc',
      step: 2,
    });
    B.trackEvent({ action: 'x', category: 'Error' });
    // The words count as written: "Failed" and "Error" alone do not make a failure.
    B.trackEvent({ action: 'Upload_Failed', category: 'Sync' });
    B.trackEvent({ action: 'Video_Error', category: 'Video' });
    B.trackEvent({ action: 'download_ffmpeg_error', category: 'Settings' });
    await settle();
    const r = reported();
    expect(r).toHaveLength(3);
    expect(r[2]!.message).toBe('download_ffmpeg_error');
    expect(r[0]).toEqual({
      type: 'client_telemetry_error',
      message: 'otp rejected',
      context: { action: 'login_failed', category: 'Auth', label: 'otp rejected', step: 2 },
    });
    expect(r[1]!.message).toBe('x');
  });
});

// Checked by the type check (page_lint), never run: every line under @ts-expect-error must fail to
// compile, so names and fields outside app-config/commands.json stay type errors.
export function bridgeTypingChecks(): void {
  // @ts-expect-error an event the table lacks
  B.listenChannel('compression-progres', () => {});
  B.listenChannel('floating-dropzone-status-changed', (p) => {
    const visible: boolean = p.visible;
    // @ts-expect-error a payload field the table lacks
    void p.shown;
    void visible;
  });
  void B.getFloatingDropzoneStatus().then((s) => {
    const pinned: boolean = s.pinned;
    // @ts-expect-error an answer field the table lacks
    void s.shown;
    void pinned;
  });
  void B.call('get_file_size', { filePath: '/a' }).then((n) => {
    // @ts-expect-error a number answer is no text
    const text: string = n;
    void text;
  });
}

describe('typed bridge', () => {
  it('has its checks in the type check', () => {
    expect(typeof bridgeTypingChecks).toBe('function');
  });
});
