// Runs the page's unit tests (`vitest run`, arguments passed on). Vitest gives each worker a fixed
// minute to start and set up its document, which is not a setting; on a loaded machine a worker can
// miss it, and then the files it was given are not run at all, though every test that ran passed.
// Those files, and only when nothing else failed, are run once more with one worker, at most twice.
import { spawn } from 'node:child_process';
import console from 'node:console';
import process from 'node:process';
import { URL, fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));
const vitest = fileURLToPath(new URL('../node_modules/vitest/vitest.mjs', import.meta.url));
const unstarted = /\[vitest-pool\]: Failed to start \w+ worker for test files (.+?)\.\s*$/gm;

/** One run: its exit status and its whole output, which is shown as it comes. */
function run(args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [vitest, 'run', ...args], { cwd: web, stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '';
    const keep = (to) => (chunk) => {
      text += chunk;
      to.write(chunk);
    };
    child.stdout.on('data', keep(process.stdout));
    child.stderr.on('data', keep(process.stderr));
    child.on('close', (code, signal) => resolve({ code: code ?? (signal ? 1 : 0), text }));
  });
}

/** The files no worker started, when that is the run's only fault; else null. */
function onlyUnstarted(text) {
  const plain = text.replace(new RegExp(`${String.fromCharCode(27)}\\[[0-9;]*m`, 'g'), '');
  const matches = [...plain.matchAll(unstarted)];
  const errors = Number(/^\s*Errors\s+(\d+) errors?/m.exec(plain)?.[1] ?? 0);
  const failed = /^\s*(Test Files|Tests)\s+.*\bfailed\b/m.test(plain);
  return matches.length > 0 && errors === matches.length && !failed ? matches.flatMap((m) => m[1].split(', ')) : null;
}

let result = await run(process.argv.slice(2));
for (let attempt = 1; result.code !== 0 && attempt <= 2; ++attempt) {
  const files = onlyUnstarted(result.text);
  if (!files) break;
  console.log(`\nNo worker started for ${files.length} file(s) within Vitest's minute; running them again:`);
  result = await run([...files, '--maxWorkers=1']);
}
process.exit(result.code);
