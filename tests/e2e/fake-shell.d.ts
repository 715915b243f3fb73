export interface FakeCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
  hasArgs: boolean;
  rejected?: string;
}

/** How the shell rejects a call: the text users read and the kind the page decides on. */
export interface FakeFailure {
  text: string;
  kind: string;
}

export interface FakeShellOptions {
  commands?: unknown;
  answers?: Record<string, unknown>;
  handlers?: Record<string, (args: Record<string, unknown> | undefined) => unknown>;
  fileBase?: string;
  label?: string;
  dragRegions?: boolean;
}

export interface FakeShell {
  shell: import('../../web/src/lib/shell').RawShell;
  calls: FakeCall[];
  windowOps: string[];
  validateCall(cmd: string, raw: unknown): string | null;
  setAnswer(cmd: string, value: unknown): void;
  setHandler(cmd: string, fn: (args: Record<string, unknown> | undefined) => unknown): void;
  emit(event: string, payload: unknown): void;
  dragDrop(type: string, paths?: string[]): void;
  setMaximized(v: boolean): void;
  listenerCount(event: string): number;
  unlistenCount(): number;
  callsOf(cmd: string): FakeCall[];
}

declare global {
  // eslint-disable-next-line no-var
  var createFakeQuorvaneShell: (options: FakeShellOptions) => FakeShell;
  // eslint-disable-next-line no-var
  var validateQuorvaneCall: (table: unknown, cmd: string, raw: unknown) => string | null;
}

export {};
