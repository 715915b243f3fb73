// Builds the page and the harness when their output is missing or older than the sources.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

function newest(path) {
  if (!existsSync(path)) return 0;
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  let t = st.mtimeMs;
  for (const e of readdirSync(path)) if (e !== 'node_modules') t = Math.max(t, newest(join(path, e)));
  return t;
}

export function ensureBuilt(repo) {
  // The test run built it first; a source changed since is not built by each test at once.
  if (process.env.QV_PAGE_BUILT) return;
  const web = join(repo, 'web');
  const sources = Math.max(
    ...['src', 'harness', 'scripts', 'index.html', 'vite.config.ts', 'vite.harness.config.ts', 'projectVersion.ts', 'package-lock.json'].map(
      (p) => newest(join(web, p)),
    ),
    // The project version and the command table feed the page too.
    newest(join(repo, 'CMakeLists.txt')),
    newest(join(repo, 'app-config', 'commands.json')),
  );
  const targets = [
    ['build', join(repo, 'out', 'renderer', 'index.html')],
    ['build:harness', join(repo, 'out', 'e2e-harness', 'thumbnail.html')],
  ];
  for (const [script, output] of targets) {
    if (existsSync(output) && statSync(output).mtimeMs >= sources) continue;
    execFileSync('npm', ['run', script], { cwd: web, stdio: ['ignore', 'ignore', 'inherit'] });
  }
}

// Run as a program, before the browser tests: they find the page built, and none builds it while
// another reads it.
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  ensureBuilt(resolve(dirname(fileURLToPath(import.meta.url)), '..', '..'));
}
