// The page's only way to the native side: one function per command, grouped by command family as the
// native commands are (src/commands/), plus events, window operations, local-file addresses and error
// reporting. Screens import from here, never from the shell.
export { call, type Args, type CommandAnswer, type CommandArgs, type CommandName, type Json } from './call';
export * from './auth';
export * from './clipboard';
export * from './cloud';
export * from './compression';
export * from './file_ops';
export * from './folder_watcher';
export * from './history';
export * from './system';
export * from './video';
export * from './windows';
export { listenChannel, type EventName, type EventPayload } from './events';
export type { FfmpegDownloadProgress, UpdaterProgress } from './commandTable.gen';
export { getMediaUrl } from './media';
export { installBaseErrorReporting, installErrorReporting, trackEvent, type TrackedEvent } from './errorReporting';
export { postToast } from '../toastBus';
export type { Toast, ToastInput, ToastType } from '../toastBus';
