import commands from '../../../app-config/commands.json';
import '../../../tests/e2e/fake-shell-table.gen.js';
import '../../../tests/e2e/fake-shell.js';
import type { FakeShell, FakeShellOptions } from '../../../tests/e2e/fake-shell';

export type { FakeShell } from '../../../tests/e2e/fake-shell';
export { commands };

export function installFakeShell(options: Omit<FakeShellOptions, 'commands'> = {}): FakeShell {
  const fake = globalThis.createFakeQuorvaneShell(options);
  window.__QUORVANE__ = fake.shell;
  return fake;
}

export function removeFakeShell(): void {
  delete window.__QUORVANE__;
}

/** Lets pending timers of zero delay and promise chains run. */
export async function settle(rounds = 3): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
