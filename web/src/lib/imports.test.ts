// @vitest-environment node
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

const web = fileURLToPath(new URL('../..', import.meta.url));
const eslint = new ESLint({ cwd: web });

/** How many of the text's imports the page's lint refuses, the text standing at `filePath`. */
async function refused(filePath: string, text: string): Promise<number> {
  const [report] = await eslint.lintText(text, { filePath });
  return report!.messages.filter((m) => m.ruleId === 'no-restricted-imports').length;
}

describe('lib imports nothing from above it', { timeout: 60_000 }, () => {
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
