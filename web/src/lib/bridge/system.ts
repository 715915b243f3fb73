// Platform and version, system settings, notifications, updates, external links and the error log.
import { inShell } from '../shell';
import { call, callWith } from './call';

// Set at build time from the project version (vite.config.ts).
declare const __APP_VERSION__: string;

export const APP_VERSION: string = __APP_VERSION__;

export interface ErrorData {
  type: string;
  message: string;
  stack?: string | null;
  context?: Record<string, unknown>;
}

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
    platformRequest = call('get_platform').then(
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

export const getAppVersion = () => call('get_app_version') as Promise<string>;
export const getProxy = () => call('get_proxy');
export const setProxy = (proxyUrl: string) => call('set_proxy', { proxyUrl });
export const getInsomniaStatus = () => call('get_insomnia_status');
export const setInsomniaEnabled = (enabled: boolean) => call('set_insomnia_enabled', { enabled });
export const showNotification = (options: { title: string; body: string; [k: string]: unknown }) =>
  call('show_notification', { options });
export const checkForUpdates = () => call('check_for_updates');
export const downloadUpdate = () =>
  call('download_update') as Promise<{ success?: boolean; error?: string; [k: string]: unknown }>;
export const installUpdate = () => call('install_update');
export const logError = (errorData: ErrorData) => call('log_error', { errorData });
export const syncErrors = () => call('sync_errors');

export const openExternalUrl = (url: string) =>
  callWith(
    url,
    (u) => call('open_external_url', { url: u }),
    (e) => {
      console.warn('Failed to open link:', e);
      return false;
    },
  );

export const SHELL_NAME = 'Quorvane Shell';

export function getRuntimeVersions(): { label: string; value: string }[] {
  return [
    { label: 'Runtime', value: `N/A (${SHELL_NAME})` },
    { label: 'Browser Engine', value: 'WebView' },
    { label: 'Desktop Shell', value: `${SHELL_NAME} 2.x` },
    { label: 'Application', value: APP_VERSION },
  ];
}
