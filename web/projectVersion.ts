// The page shows the program's version, which is set once: project(... VERSION ...) in CMakeLists.txt.
import { readFileSync } from 'node:fs';

export function projectVersion(): string {
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const m = /^\s*project\s*\(\s*quorvane\s+VERSION\s+(\d+(?:\.\d+)*)\b/im.exec(cmake);
  if (!m) throw new Error('CMakeLists.txt: no project(quorvane VERSION ...) line');
  return m[1]!;
}
