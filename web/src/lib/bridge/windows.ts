// The two windows: the drop zone's commands, the main window, and the current window's own operations
// and events.
import { getShell, type ShellDragDropEvent } from '../shell';
import { call } from './call';
import { managedSubscription } from './subscription';

export const getFloatingDropzoneStatus = () => call('get_floating_dropzone_status');
export const toggleFloatingDropzone = (forceState?: boolean | null) =>
  call('toggle_floating_dropzone', { forceState: forceState === undefined ? null : forceState });
export const hideFloatingDropzone = () => call('hide_floating_dropzone');
export const setPopoverPinned = (pinned: boolean) => call('set_popover_pinned', { pinned });
export const showMainWindow = () => call('show_main_window');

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

/** Native drag-and-drop on the current window: hover true on enter/over, false on leave and drop. */
export function onWindowDragDrop(onDrop: (paths: string[]) => void, onHover?: (hovering: boolean) => void): () => void {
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
