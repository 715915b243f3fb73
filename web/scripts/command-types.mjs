// Writes the page's command types, the values of each argument type and the fake shell's command list
// from app-config/commands.json, with the generator that writes the native side too, so that a command
// name, argument key, answer or event the table lacks is a type error.
import { execFileSync } from 'node:child_process';
import process from 'node:process';
import { URL, fileURLToPath } from 'node:url';

const path = (rel) => fileURLToPath(new URL(rel, import.meta.url));

try {
  execFileSync(
    process.execPath,
    [
      path('../../cmake/tools/command_table_gen.mjs'),
      '--page',
      path('../src/lib/bridge/commandTable.gen.ts'),
      '--arg-types',
      path('../src/lib/bridge/argTypes.gen.ts'),
      '--fake-shell',
      path('../../tests/e2e/fake-shell-table.gen.js'),
    ],
    { stdio: 'inherit' },
  );
} catch {
  process.exit(1);
}
