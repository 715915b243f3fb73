// The page's only way to the native side: one function per command, events, window operations,
// local-file addresses and error reporting.
import { getShell, inShell, type ShellDragDropEvent, type Unlisten } from './shell';
import { errorText } from './errors';
import { postToast } from './toastBus';

export { postToast } from './toastBus';
export type { Toast, ToastInput, ToastType } from './toastBus';

// Set by the build from the program's version.
declare const __APP_VERSION__: string;

export const APP_VERSION: string = __APP_VERSION__;

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Args = Record<string, unknown>;

export interface AuthUser {
  id?: string;
  email?: string;
  [key: string]: unknown;
}

export interface AuthStatus {
  loggedIn: boolean;
  user?: AuthUser | null;
  offline?: boolean;
  [key: string]: unknown;
}

export interface WatcherConfig {
  id: string;
  enabled?: boolean;
  [key: string]: unknown;
}

export interface VideoMetadata {
  duration: number;
  [key: string]: unknown;
}

export interface ErrorData {
  type: string;
  message: string;
  stack?: string | null;
  context?: Record<string, unknown>;
}

/** Invokes a native command; no argument object is sent when `args` is undefined. */
export function call<T = unknown>(cmd: string, args?: Args): Promise<T> {
  const shell = getShell();
  if (!shell) return Promise.reject('Desktop shell not available');
  try {
    return (args === undefined ? shell.invoke(cmd) : shell.invoke(cmd, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// ---------------------------------------------------------------- platform

export type Platform = 'win32' | 'darwin' | 'linux';

export function guessPlatform(userAgent: string, platform: string): Platform {
  const ua = userAgent.toLowerCase();
  const pf = platform.toLowerCase();
  if (ua.includes('macintosh') || ua.includes('mac os') || pf.includes('mac')) return 'darwin';
  if (ua.includes('windows') || ua.includes('win32') || ua.includes('win64') || pf.includes('win')) return 'win32';
  if (ua.includes('linux') || pf.includes('linux')) return 'linux';
  return 'darwin';
}

let nativePlatform: string | null = null;

export function getPlatform(): string {
  if (nativePlatform) return nativePlatform;
  if (typeof navigator === 'undefined') return 'darwin';
  return guessPlatform(navigator.userAgent || '', navigator.platform || '');
}

let platformRequest: Promise<void> | null = null;

/** Asks the native side once; a non-empty answer wins over the browser's guess. */
export function loadNativePlatform(): Promise<void> {
  if (!inShell()) return Promise.resolve();
  if (!platformRequest)
    platformRequest = call<unknown>('get_platform').then(
      (p) => {
        if (typeof p === 'string' && p) nativePlatform = p;
      },
      () => {},
    );
  return platformRequest;
}

if (inShell()) void loadNativePlatform();

/** For tests: forget the native answer. */
export function resetPlatformForTests(): void {
  nativePlatform = null;
  platformRequest = null;
}

// ---------------------------------------------------------------- account

export const checkLoginStatus = () => call<AuthStatus>('check_login_status');
export const sendOtp = (email: string) => call('send_otp', { email });
export const verifyOtp = (email: string, otp: string) => call('verify_otp', { email, otp });
export const logout = () => call('logout');

// ---------------------------------------------------------------- files

export const selectImages = () => call('select_images');
export const selectFolders = (includeSubfolders = true) => call('select_folders', { includeSubfolders });
export const scanDroppedPaths = (paths: string[], includeSubfolders = true) =>
  call('scan_dropped_paths', { paths, includeSubfolders });
export const selectOutputFolder = () => call<string | null>('select_output_folder');
export const checkDirectoryExists = (folderPath: string) => call<boolean>('check_directory_exists', { folderPath });
export const getFileSize = (filePath: string) => call<number>('get_file_size', { filePath });
export const getImageBase64 = (filePath: string) => call<string>('get_image_base64', { filePath });
export const copyFileToClipboard = (filePath: string) => call('copy_file_to_clipboard', { filePath });

const NO_APP_MARKERS = ['找不到应用程序', '0x800401F5', 'No application is associated', 'Class not registered'];
const NOT_FOUND_MARKERS = ['Path does not exist', 'Failed to open'];

function openFailure(kind: 'folder' | 'file', e: unknown): false {
  const text = errorText(e);
  if (NO_APP_MARKERS.some((m) => text.includes(m))) {
    postToast({
      type: 'warning',
      title: 'No App Found',
      message:
        kind === 'folder'
          ? 'No default file manager is configured on your system to open folders.'
          : 'No default application is configured on your system to open this file.',
    });
  } else if (NOT_FOUND_MARKERS.some((m) => text.includes(m))) {
    postToast(
      kind === 'folder'
        ? { type: 'warning', title: 'Folder Not Found', message: 'The output folder could not be found on your system.' }
        : {
            type: 'warning',
            title: 'File Not Found',
            message: 'The file no longer exists at this location (it may have been moved or deleted).',
          },
    );
  } else {
    console.error(kind === 'folder' ? 'Failed to open folder:' : 'Failed to open file:', e);
  }
  return false;
}

export async function openOutputFolder(folderPath: string): Promise<unknown> {
  if (!folderPath) return false;
  try {
    return await call('open_output_folder', { folderPath });
  } catch (e) {
    return openFailure('folder', e);
  }
}

export async function openFile(filePath: string): Promise<unknown> {
  if (!filePath) return false;
  try {
    return await call('open_file', { filePath });
  } catch (e) {
    return openFailure('file', e);
  }
}

export async function deleteFile(filePath: string): Promise<unknown> {
  if (!filePath) return false;
  try {
    return await call('delete_file', { filePath });
  } catch (e) {
    console.warn('Failed to delete file:', e);
    return false;
  }
}

// ---------------------------------------------------------------- compression and history

export const compressImages = (filesArray: unknown[], outputFolder: string, compressionOptions: unknown) =>
  call('compress_images', { filesArray, outputFolder, compressionOptions });
export const cancelCompression = () => call('cancel_compression');
export const getBatchCompressionHistory = (userId?: string | null) =>
  call('get_batch_compression_history', { userId: userId ? userId : null });
export const claimAnonymousBatches = (userId: string) => call('claim_anonymous_batches', { userId });
export const syncCompressionAnalytics = () => call('sync_compression_analytics');

export async function rateBatchCompression(
  batchId: string,
  rating: number,
  feedbackTag: string | null = null,
  feedbackText: string | null = null,
): Promise<unknown> {
  if (!batchId) return { success: false, message: 'No batch ID' };
  return call('rate_batch_compression', { batchId, rating, feedbackTag, feedbackText });
}

// ---------------------------------------------------------------- video

export const checkFFmpeg = () => call<{ available?: boolean; [k: string]: unknown }>('check_ffmpeg');
export const downloadFFmpeg = () => call<{ success?: boolean; [k: string]: unknown }>('download_ffmpeg');
export const generateThumbnail = (filePath: string) => call<string | null>('generate_thumbnail', { filePath });

function needsVideoEngine(text: string): boolean {
  return text.includes('FFmpeg') || text.includes('video engine');
}

async function withVideoEngine<T>(p: Promise<T>): Promise<T> {
  try {
    return await p;
  } catch (e) {
    if (needsVideoEngine(errorText(e))) void ensureVideoEngine();
    throw e;
  }
}

export const getVideoMetadata = (filePath: string) =>
  withVideoEngine(call<VideoMetadata | null>('get_video_metadata', { filePath }));
export const trimVideo = (options: { inputPath: string; startTime: number; endTime: number; [k: string]: unknown }) =>
  withVideoEngine(call('trim_video', { options }));

let videoEngineDownloading = false;

/** Checks for the video engine and downloads it when missing; one download at a time. */
export async function ensureVideoEngine(): Promise<boolean> {
  if (videoEngineDownloading) return false;
  try {
    const status = await checkFFmpeg();
    if (status && status.available === true) return true;
    if (videoEngineDownloading) return false;
    videoEngineDownloading = true;
    postToast({
      type: 'info',
      title: 'Downloading Video Engine',
      message: 'Video compression engine is missing. Downloading automatically...',
    });
    const result = await downloadFFmpeg();
    videoEngineDownloading = false;
    const ok = !!result && result.success === true;
    if (ok) postToast({ type: 'success', title: 'Video Engine Ready', message: 'Video engine downloaded and ready.' });
    return ok;
  } catch (e) {
    videoEngineDownloading = false;
    console.error('Failed to prepare the video engine:', e);
    return false;
  }
}

// ---------------------------------------------------------------- clipboard and folder watch

export const checkClipboardContents = () => call('check_clipboard_contents');
export const compressClipboardImage = (options: unknown) => call('compress_clipboard_image', { options });
export const getClipboardSettings = () => call('get_clipboard_settings');
export const updateClipboardSettings = (settings: unknown) => call('update_clipboard_settings', { settings });
export const startFolderWatch = (config: unknown) => call<WatcherConfig | null>('start_folder_watch', { config });
export const stopFolderWatch = (watcherId: string) => call('stop_folder_watch', { watcherId });
export const toggleFolderWatch = (watcherId: string, enabled: boolean) =>
  call('toggle_folder_watch', { watcherId, enabled });
export const listFolderWatchers = () => call<WatcherConfig[] | null>('list_folder_watchers');

// ---------------------------------------------------------------- system

export const getAppVersion = () => call<string>('get_app_version');
export const getProxy = () => call('get_proxy');
export const setProxy = (proxyUrl: string) => call('set_proxy', { proxyUrl });
export const getInsomniaStatus = () => call('get_insomnia_status');
export const setInsomniaEnabled = (enabled: boolean) => call('set_insomnia_enabled', { enabled });
export const getFloatingDropzoneStatus = () => call('get_floating_dropzone_status');
export const toggleFloatingDropzone = (forceState?: boolean | null) =>
  call('toggle_floating_dropzone', { forceState: forceState === undefined ? null : forceState });
export const hideFloatingDropzone = () => call('hide_floating_dropzone');
export const showMainWindow = () => call('show_main_window');
export const showNotification = (options: { title: string; body: string; [k: string]: unknown }) =>
  call('show_notification', { options });
export const checkForUpdates = () => call('check_for_updates');
export const downloadUpdate = () => call<{ success?: boolean; error?: string; [k: string]: unknown }>('download_update');
export const installUpdate = () => call('install_update');
export const logError = (errorData: ErrorData) => call('log_error', { errorData });
export const syncErrors = () => call('sync_errors');

export async function openExternalUrl(url: string): Promise<unknown> {
  if (!url) return false;
  try {
    return await call('open_external_url', { url });
  } catch (e) {
    console.warn('Failed to open link:', e);
    return false;
  }
}

export const checkCloudFiles = (filePaths: string[]) => call('check_cloud_files', { filePaths });
export const hydrateCloudFile = (filePath: string) => call('hydrate_cloud_file', { filePath });

// ---------------------------------------------------------------- events

/** Runs a subscription that completes later; the answer unsubscribes in any order, exactly once. */
function managedSubscription(start: () => Promise<Unlisten>, what: string): () => void {
  let cancelled = false;
  let unlisten: Unlisten | null = null;
  let released = false;
  const release = (fn: Unlisten) => {
    if (released) return;
    released = true;
    try {
      const r = fn();
      if (r && typeof (r as Promise<void>).then === 'function') (r as Promise<void>).then(undefined, () => {});
    } catch {
      /* stale subscriptions inside the shell throw; nothing to do */
    }
  };
  let pending: Promise<Unlisten>;
  try {
    pending = start();
  } catch (e) {
    console.error(`Failed to subscribe to ${what}:`, e);
    return () => {};
  }
  Promise.resolve(pending).then(
    (fn) => {
      if (typeof fn !== 'function') return;
      if (cancelled) release(fn);
      else unlisten = fn;
    },
    (e) => console.error(`Failed to subscribe to ${what}:`, e),
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    if (unlisten) release(unlisten);
  };
}

/** Subscribes to a native event; the handler gets the payload alone. */
export function listenChannel<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const shell = getShell();
  if (!shell) return () => {};
  return managedSubscription(() => shell.listen(event, (payload) => handler(payload as T)), `"${event}"`);
}

/** Native drag-and-drop on the current window: hover true on enter/over, false on leave and drop. */
export function onWindowDragDrop(
  onDrop: (paths: string[]) => void,
  onHover?: (hovering: boolean) => void,
): () => void {
  const shell = getShell();
  if (!shell) return () => {};
  return managedSubscription(
    () =>
      shell.onDragDrop((e: ShellDragDropEvent) => {
        if (!e) return;
        if (e.type === 'enter' || e.type === 'over') onHover?.(true);
        else if (e.type === 'leave') onHover?.(false);
        else if (e.type === 'drop') {
          onHover?.(false);
          onDrop(Array.isArray(e.paths) ? e.paths : []);
        }
      }),
    'drag-and-drop events',
  );
}

/** Resize notices of the current window. */
export function onWindowResized(handler: () => void): () => void {
  const shell = getShell();
  if (!shell) return () => {};
  return managedSubscription(() => shell.onResized(handler), 'window resize events');
}

export function getPathForFile(file: unknown): string {
  if (!file || typeof file !== 'object') return '';
  const f = file as { path?: unknown; __quorvanePath?: unknown; name?: unknown };
  if (typeof f.path === 'string' && f.path) return f.path;
  if (typeof f.__quorvanePath === 'string' && f.__quorvanePath) return f.__quorvanePath;
  if (typeof f.name === 'string' && f.name) return f.name;
  return '';
}

// ---------------------------------------------------------------- addresses

const LOADABLE_PREFIXES = [
  'asset://',
  'http://asset.localhost',
  'https://asset.localhost',
  'media://',
  'blob:',
  'data:',
  'http://',
  'https://',
];

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function stripFileScheme(text: string): string {
  return text.startsWith('file://') ? text.slice('file://'.length) : text;
}

/** A local path as an address an image, video or PDF element can load. */
export function getMediaUrl(path: string | null | undefined): string {
  if (!path) return '';
  if (LOADABLE_PREFIXES.some((p) => path.startsWith(p))) return path;
  const shell = getShell();
  if (shell) {
    try {
      return shell.convertFileSrc(safeDecode(stripFileScheme(path)));
    } catch (e) {
      console.error('[getMediaUrl] convertFileSrc error:', e);
    }
  }
  let p = safeDecode(stripFileScheme(path).replace(/\\/g, '/'));
  if (!p.startsWith('/')) p = '/' + p;
  return 'media://localhost' + encodeURI(p);
}

export const SHELL_NAME = 'Quorvane Shell';

export function getRuntimeVersions(): { label: string; value: string }[] {
  return [
    { label: 'Runtime', value: `N/A (${SHELL_NAME})` },
    { label: 'Browser Engine', value: 'WebView' },
    { label: 'Desktop Shell', value: `${SHELL_NAME} 2.x` },
    { label: 'Application', value: APP_VERSION },
  ];
}

// ---------------------------------------------------------------- window

async function windowOp(name: string, op: () => unknown): Promise<void> {
  try {
    const shell = getShell();
    if (!shell) return;
    await op();
  } catch (e) {
    console.error(`Failed to ${name} window:`, e);
  }
}

export const minimizeWindow = () => windowOp('minimize', () => getShell()?.minimize());
export const maximizeWindow = () => windowOp('maximize', () => getShell()?.toggleMaximize());
export const closeWindow = () => windowOp('close', () => getShell()?.close());

export async function isWindowMaximized(): Promise<boolean> {
  try {
    const shell = getShell();
    if (!shell || typeof shell.isMaximized !== 'function') return false;
    return (await shell.isMaximized()) === true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------- error reporting

const STALE_LISTENER_MARKERS = ['listeners[eventId].handlerId', 'unregisterListener'];

function isStaleListenerNoise(message: string): boolean {
  return STALE_LISTENER_MARKERS.some((m) => message.includes(m));
}

function report(data: ErrorData): void {
  try {
    logError(data).then(undefined, () => {});
  } catch {
    /* logging must never fail the page */
  }
}

function rejectionMessage(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string')
    return (reason as { message: string }).message;
  return String(reason);
}

function rejectionStack(reason: unknown): string | null {
  if (reason && typeof reason === 'object' && typeof (reason as { stack?: unknown }).stack === 'string')
    return (reason as { stack: string }).stack;
  return null;
}

function errorStack(e: ErrorEvent): string | null {
  const err = e.error as { stack?: unknown } | null | undefined;
  return err && typeof err.stack === 'string' ? err.stack : null;
}

let baseReportingInstalled = false;

/** The pair of handlers both windows install as soon as the main script runs. */
export function installBaseErrorReporting(target: Window = window): void {
  if (baseReportingInstalled) return;
  baseReportingInstalled = true;
  target.addEventListener('error', (e: ErrorEvent) => {
    const message = e.message || errorText(e.error);
    if (isStaleListenerNoise(message)) return;
    report({
      type: 'renderer_error',
      message,
      stack: errorStack(e),
      context: { origin: 'renderer_window_error', filename: e.filename, lineno: e.lineno },
    });
  });
  target.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    const message = rejectionMessage(e.reason);
    if (isStaleListenerNoise(message)) return;
    if (needsVideoEngine(message)) void ensureVideoEngine();
    report({
      type: 'renderer_unhandledRejection',
      message,
      stack: rejectionStack(e.reason),
      context: { origin: 'renderer_unhandledRejection' },
    });
  });
}

let rootReportingInstalled = false;

/** The main window's second pair, added when the page root mounts. */
export function installErrorReporting(target: Window = window): void {
  if (rootReportingInstalled) return;
  rootReportingInstalled = true;
  target.addEventListener('error', (e: ErrorEvent) => {
    const message = e.message || 'Unknown error';
    if (isStaleListenerNoise(message)) return;
    report({
      type: 'uncaught_frontend_error',
      message,
      stack: errorStack(e),
      context: { filename: e.filename, lineno: e.lineno, colno: e.colno },
    });
  });
  target.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    const message = rejectionMessage(e.reason);
    if (isStaleListenerNoise(message)) return;
    report({
      type: 'unhandled_frontend_rejection',
      message,
      stack: rejectionStack(e.reason),
      context: { origin: 'window_unhandledrejection' },
    });
  });
}

export interface TrackedEvent {
  action: string;
  category?: string;
  label?: string;
  [key: string]: unknown;
}

// Context fields that could carry credentials never reach the error log.
const SECRET_KEY = /token|otp|code|password|passwd|secret|apikey|api_key|authorization|cookie|session/i;

function withoutSecrets(fields: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(fields)) if (!SECRET_KEY.test(k)) out[k] = v;
  return out;
}

/** Usage tracking sends nothing; only failures reach the error log. */
export function trackEvent(event: TrackedEvent): void {
  if (!event || typeof event !== 'object') return;
  const action = String(event.action ?? '');
  const lower = action.toLowerCase();
  if (!(lower.includes('fail') || lower.includes('error') || event.category === 'Error')) return;
  const { action: _a, category, label, ...rest } = event;
  void _a;
  report({
    type: 'client_telemetry_error',
    message: label ? String(label) : action,
    context: { action, category, label, ...withoutSecrets(rest) },
  });
}
