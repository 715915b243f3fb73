import type { ErrorKind } from './bridge/commandTable.gen';

export type { ErrorKind } from './bridge/commandTable.gen';

/** How the shell rejects a command: the text users read and the kind the page decides on. */
export interface CommandFailure {
  text: string;
  kind: ErrorKind;
}

export function isCommandFailure(e: unknown): e is CommandFailure {
  return (
    !!e &&
    typeof e === 'object' &&
    typeof (e as { text?: unknown }).text === 'string' &&
    typeof (e as { kind?: unknown }).kind === 'string'
  );
}

// Command rejections carry their text; anything else is reduced to its message.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (isCommandFailure(e)) return e.text;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string')
    return (e as { message: string }).message;
  return String(e);
}

/** The kind of a command's rejection; anything that is not one is a plain failure. */
export function errorKind(e: unknown): ErrorKind {
  return isCommandFailure(e) ? e.kind : 'failed';
}
