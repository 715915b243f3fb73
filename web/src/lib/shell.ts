// The one place that knows the desktop shell's page object. Everything else goes through Bridge.

export type Unlisten = () => void | Promise<void>;

export interface ShellDragDropEvent {
  type: 'enter' | 'over' | 'leave' | 'drop';
  paths?: string[];
}

export interface QuorvaneShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  minimize(): unknown;
  toggleMaximize(): unknown;
  close(): unknown;
  isMaximized?(): Promise<boolean> | boolean;
  onResized(cb: () => void): Promise<Unlisten>;
  onDragDrop(cb: (event: ShellDragDropEvent) => void): Promise<Unlisten>;
  convertFileSrc(path: string): string;
  startDragging(): unknown;
}

declare global {
  interface Window {
    __QUORVANE__?: QuorvaneShell;
  }
}

export function getShell(): QuorvaneShell | null {
  if (typeof window === 'undefined') return null;
  return window.__QUORVANE__ ?? null;
}

export function inShell(): boolean {
  return getShell() !== null;
}

const DRAG_ATTR = 'data-window-drag';
const NO_DRAG_ATTR = 'data-no-drag';

// Elements marked with data-window-drag move the frameless window; controls inside opt out with data-no-drag.
export const dragRegion = { [DRAG_ATTR]: '' } as Record<string, string>;
export const noDrag = { [NO_DRAG_ATTR]: '' } as Record<string, string>;

let dragInstalled = false;
export function installDragRegions(): void {
  if (dragInstalled || typeof document === 'undefined') return;
  dragInstalled = true;
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    const target = e.target as Element | null;
    if (!target || typeof target.closest !== 'function') return;
    if (!target.closest(`[${DRAG_ATTR}]`) || target.closest(`[${NO_DRAG_ATTR}]`)) return;
    const shell = getShell();
    if (!shell) return;
    try {
      const r = shell.startDragging() as unknown;
      if (r && typeof (r as Promise<void>).catch === 'function') (r as Promise<void>).catch(() => {});
    } catch {
      /* the window may be gone */
    }
  });
}
