// The program's version for the page's build: read from the top CMakeLists.txt, its one source.
import { readFileSync } from 'node:fs';

export function appVersion(): string {
  const text = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /project\(\s*quorvane\s+VERSION\s+([0-9][0-9.]*)/.exec(text);
  if (!found?.[1]) throw new Error('CMakeLists.txt names no project version');
  return found[1];
}
