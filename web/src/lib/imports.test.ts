// @vitest-environment node
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { beforeAll, describe, expect, it } from 'vitest';

const web = fileURLToPath(new URL('../..', import.meta.url));
const eslint = new ESLint({ cwd: web });

/** How many of the text's imports the page's lint refuses, the text standing at `filePath`. */
async function refused(filePath: string, text: string): Promise<number> {
  const [report] = await eslint.lintText(text, { filePath });
  return report!.messages.filter((m) => m.ruleId === 'no-restricted-imports').length;
}

describe('lib imports nothing from above it', { timeout: 60_000 }, () => {
  // The first lint builds TypeScript's program of the whole page for the typed rules: 10 s alone,
  // 30 to 55 s in whole runs of the test command on four and eight cores. It runs here, with a limit
  // of its own; each case after it lints one line.
  beforeAll(async () => {
    await eslint.lintText('export {};\n', { filePath: 'src/lib/probe.ts' });
  }, 300_000);
  it.each([
    [
      'a store type',
      'src/lib/probe.ts',
      "import type { FilesValue } from '../stores/files';\nexport type T = FilesValue;",
      1,
    ],
    [
      'a store from a folder of lib',
      'src/lib/bridge/probe.ts',
      "import { useFiles } from '../../stores/files';\nexport const f = useFiles;",
      1,
    ],
    ['a component', 'src/lib/probe.ts', "import { Icon } from '../components/icons';\nexport const i = Icon;", 1],
    ['a page', 'src/lib/probe.ts', "import Home from '../pages/Home';\nexport const h = Home;", 1],
    ['lib itself', 'src/lib/probe.ts', "import { entryKey } from './queue';\nexport const k = entryKey;", 0],
    [
      'a page taking a store',
      'src/pages/probe.ts',
      "import { useFiles } from '../stores/files';\nexport const f = useFiles;",
      0,
    ],
  ])('%s', async (_what, filePath, text, n) => {
    expect(await refused(filePath, `${text}\n`)).toBe(n);
  });
});
