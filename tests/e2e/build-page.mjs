// Builds the page and the harness when their output is missing or older than the sources.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

function newest(path) {
  if (!existsSync(path)) return 0;
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  let t = st.mtimeMs;
  for (const e of readdirSync(path)) if (e !== 'node_modules') t = Math.max(t, newest(join(path, e)));
  return t;
}

export function ensureBuilt(repo) {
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
