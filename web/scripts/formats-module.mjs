// Writes the page's extension sets (src/lib/formats.gen.ts) from the program's formats table
// (src/engine/formats.h), and its cloud-folder names from src/engine/cloud_folders.h, through the
// table's own generator, so the page keeps no list of its own.
// The build passes the generator it made in QV_PAGE_FORMATS_GEN; run alone, this compiles it with
// the system's C++ compiler (CXX, else c++) when the module is older than the table. The page's
// unit tests run it as their global set-up, so Vitest alone finds the module too.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import process from 'node:process';
import { URL, fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../../', import.meta.url));
const generator = join(repo, 'cmake/tools/page_formats_gen.cpp');
const sources = [join(repo, 'src/engine/formats.h'), join(repo, 'src/engine/cloud_folders.h'), generator];
const outFile = fileURLToPath(new URL('../src/lib/formats.gen.ts', import.meta.url));

const mtime = (file) => statSync(file).mtimeMs;

export default function writeFormatsModule() {
  const given = process.env.QV_PAGE_FORMATS_GEN;
  if (!given && existsSync(outFile) && sources.every((s) => mtime(s) <= mtime(outFile))) return;
  // Every file of this run is private to it: the test, lint and build commands may run at once.
  const work = mkdtempSync(join(tmpdir(), 'qv-page-formats-'));
  try {
    let tool = given;
    if (!tool) {
      tool = join(work, 'page_formats_gen');
      const cxx = process.env.CXX || 'c++';
      execFileSync(cxx, ['-std=c++20', '-O0', '-I', join(repo, 'src'), generator, '-o', tool], { stdio: 'inherit' });
    }
    const made = join(work, 'formats.gen.ts');
    execFileSync(tool, [made], { stdio: 'inherit' });
    const text = readFileSync(made, 'utf8');
    // Rewritten only on a change, so builds that compare times do not run again for nothing.
    if (!existsSync(outFile) || readFileSync(outFile, 'utf8') !== text) {
      const temp = `${outFile}.${process.pid}.tmp`;
      writeFileSync(temp, text);
      renameSync(temp, outFile);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) writeFormatsModule();
