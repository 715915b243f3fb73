// The one place that knows the desktop shell's page object (window.__QUORVANE__).
// Everything else goes through Bridge, which sees the normalised form below.

export type Unlisten = () => void | Promise<void>;

export interface ShellDragDropEvent {
  type: 'enter' | 'over' | 'leave' | 'drop';
  paths?: string[];
  position?: { x: number; y: number };
}

/** The object the shell injects into both windows. */
export interface RawShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<Unlisten>;
  unlisten?(event: string, handler: unknown): void;
  window: {
    label?: string;
    minimize(): Promise<void> | void;
    toggleMaximize(): Promise<void> | void;
    close(): Promise<void> | void;
    isMaximized(): Promise<boolean> | boolean;
    startDragging(): Promise<void> | void;
    onResized(handler: (size: unknown) => void): Promise<Unlisten>;
    onDragDropEvent(handler: (event: ShellDragDropEvent) => void): Promise<Unlisten>;
  };
  convertFileSrc(path: string): string;
  openUrl?(url: string): Promise<void>;
}

/** What the bridge uses. */
export interface QuorvaneShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  minimize(): unknown;
  toggleMaximize(): unknown;
  close(): unknown;
  isMaximized(): Promise<boolean> | boolean;
  onResized(cb: () => void): Promise<Unlisten>;
  onDragDrop(cb: (event: ShellDragDropEvent) => void): Promise<Unlisten>;
  convertFileSrc(path: string): string;
  startDragging(): unknown;
}

declare global {
  interface Window {
    __QUORVANE__?: RawShell;
  }
}

function adapt(raw: RawShell): QuorvaneShell {
  return {
    invoke: (cmd, args) => raw.invoke(cmd, args),
    listen: (event, handler) => raw.listen(event, (e) => handler(e && typeof e === 'object' ? e.payload : e)),
    minimize: () => raw.window.minimize(),
    toggleMaximize: () => raw.window.toggleMaximize(),
    close: () => raw.window.close(),
    isMaximized: () => raw.window.isMaximized(),
    onResized: (cb) => raw.window.onResized(() => cb()),
    onDragDrop: (cb) => raw.window.onDragDropEvent(cb),
    convertFileSrc: (path) => raw.convertFileSrc(path),
    startDragging: () => raw.window.startDragging(),
  };
}

const adapted = new WeakMap<RawShell, QuorvaneShell>();

export function getShell(): QuorvaneShell | null {
  if (typeof window === 'undefined') return null;
  const raw = window.__QUORVANE__;
  if (!raw || typeof raw.invoke !== 'function') return null;
  let shell = adapted.get(raw);
  if (!shell) {
    shell = adapt(raw);
    adapted.set(raw, shell);
  }
  return shell;
}

export function inShell(): boolean {
  return getShell() !== null;
}

// A left-button press on an element that itself carries this attribute moves the frameless window
// (the shell watches for it); its children are not drag areas unless they carry it too.
export const dragRegion = { 'data-quorvane-drag-region': '' } as Record<string, string>;
