// The page shows the program's version, which is set once: project(... VERSION ...) in CMakeLists.txt.
import { readFileSync } from 'node:fs';

// Tests under jsdom name the file by path: their import.meta.url is no file address.
export function projectVersion(cmakeFile: string | URL = new URL('../CMakeLists.txt', import.meta.url)): string {
  const cmake = readFileSync(cmakeFile, 'utf8');
  const m = /^\s*project\s*\(\s*quorvane\s+VERSION\s+(\d+(?:\.\d+)*)\b/im.exec(cmake);
  if (!m) throw new Error('CMakeLists.txt: no project(quorvane VERSION ...) line');
  return m[1]!;
}
