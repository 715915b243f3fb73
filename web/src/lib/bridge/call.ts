// The one way to invoke a native command; its name, arguments and answer are typed from the command table.
import { getShell } from '../shell';
import type { ArgValue, OptionalArgType } from './argTypes.gen';
import type { CommandAnswers, CommandTable } from './commandTable.gen';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Args = Record<string, unknown>;

export type CommandName = keyof CommandTable;
/** What a command resolves with, as the table states it. */
export type CommandAnswer<C extends CommandName> = CommandAnswers[C];

type Spec<C extends CommandName> = CommandTable[C];
type OptionalKeys<C extends CommandName> = {
  [K in keyof Spec<C>]: Spec<C>[K] extends OptionalArgType ? K : never;
}[keyof Spec<C>];

export type CommandArgs<C extends CommandName> = {
  [K in Exclude<keyof Spec<C>, OptionalKeys<C>>]: ArgValue[Spec<C>[K] & keyof ArgValue];
} & {
  [K in OptionalKeys<C>]?: ArgValue[Spec<C>[K] & keyof ArgValue];
};

/** No argument object for a command without arguments; an optional one when every key may be left out. */
type ArgsParam<C extends CommandName> = [keyof Spec<C>] extends [never]
  ? []
  : [Exclude<keyof Spec<C>, OptionalKeys<C>>] extends [never]
    ? [args?: CommandArgs<C>]
    : [args: CommandArgs<C>];

/** Invokes a native command; no argument object is sent when none is given. */
export function call<C extends CommandName>(cmd: C, ...rest: ArgsParam<C>): Promise<CommandAnswer<C>> {
  const shell = getShell();
  if (!shell) return Promise.reject('Desktop shell not available');
  const args = rest[0] as Args | undefined;
  try {
    // The native side answers in the table's form (checked there against the same file).
    return (args === undefined ? shell.invoke(cmd) : shell.invoke(cmd, args)) as Promise<CommandAnswer<C>>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Calls only with a non-empty argument (else answers false) and hands a rejection to `onFailure`. */
export async function callWith(
  value: string,
  run: (value: string) => Promise<unknown>,
  onFailure: (e: unknown) => unknown,
): Promise<unknown> {
  if (!value) return false;
  try {
    return await run(value);
  } catch (e) {
    return onFailure(e);
  }
}
