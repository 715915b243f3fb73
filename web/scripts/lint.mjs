// The page's lint in one process: the generated modules, ESLint with no warning allowed, then the
// type check of tsconfig.json. One Node start-up and one load of TypeScript serve both checkers
// (ESLint's TypeScript parser takes the same module).
import console from 'node:console';
import process from 'node:process';
import { URL, fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import ts from 'typescript';
import writeFormatsModule from './formats-module.mjs';

const web = fileURLToPath(new URL('..', import.meta.url));
process.chdir(web);

await import('./command-types.mjs');
writeFormatsModule();

let failed = false;

const eslint = new ESLint({ cwd: web });
const results = await eslint.lintFiles(['.']);
const formatter = await eslint.loadFormatter('stylish');
const report = await formatter.format(results);
if (report) process.stdout.write(report.endsWith('\n') ? report : `${report}\n`);
const errors = results.reduce((n, r) => n + r.errorCount + r.fatalErrorCount, 0);
const warnings = results.reduce((n, r) => n + r.warningCount, 0);
if (errors > 0) failed = true;
if (warnings > 0) {
  console.log(`ESLint found too many warnings (maximum: 0).`);
  failed = true;
}

// The check starts from what the page build's own type check recorded (tsconfig.json's build info),
// so files unchanged since then are not checked twice; an unreadable record means a full check.
const configFile = ts.findConfigFile(web, ts.sys.fileExists, 'tsconfig.json');
const read = ts.readConfigFile(configFile, ts.sys.readFile);
const diagnostics = [];
if (read.error) diagnostics.push(read.error);
else {
  const parsed = ts.parseJsonConfigFileContent(read.config, ts.sys, web, undefined, configFile);
  const options = { ...parsed.options, noEmit: true };
  const host = ts.createIncrementalCompilerHost(options);
  let recorded;
  try {
    recorded = ts.readBuilderProgram(options, host);
  } catch {
    recorded = undefined;
  }
  const program = ts.createEmitAndSemanticDiagnosticsBuilderProgram(
    parsed.fileNames,
    options,
    host,
    recorded,
    parsed.errors,
    parsed.projectReferences,
  );
  diagnostics.push(
    ...program.getConfigFileParsingDiagnostics(),
    ...program.getOptionsDiagnostics(),
    ...program.getGlobalDiagnostics(),
    ...program.getSyntacticDiagnostics(),
    ...program.getSemanticDiagnostics(),
  );
}
if (diagnostics.length > 0) {
  const host = { getCanonicalFileName: (f) => f, getCurrentDirectory: () => web, getNewLine: () => '\n' };
  const format = process.stdout.isTTY ? ts.formatDiagnosticsWithColorAndContext : ts.formatDiagnostics;
  process.stdout.write(format(diagnostics, host));
  console.log(`\nFound ${diagnostics.length} type error${diagnostics.length === 1 ? '' : 's'}.`);
  failed = true;
}

process.exitCode = failed ? 1 : 0;
