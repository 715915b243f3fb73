// The one generator of app-config/commands.json: it checks the table and writes every side of it,
// each file only when its content changes (renamed into place, since the build, the page's scripts
// and the tests may run it at the same time):
//   --native DIR      DIR/command_args.h, DIR/tool_catalogue.h, DIR/event_names.h,
//                     DIR/command_arg_types.h, DIR/command_arg_readers.h (the C++ side)
//   --page FILE       the page's command, answer and event types (web/src/lib/bridge/commandTable.gen.ts)
//   --arg-types FILE  the page's values of each argument type (web/src/lib/bridge/argTypes.gen.ts)
//   --fake-shell FILE the fake shell's command list and argument rules (tests/e2e/fake-shell-table.gen.js)
//   --table FILE      the table to read (app-config/commands.json by default)
// A broken table stops it with one line "app-config/commands.json: <what is wrong>".
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import process from 'node:process';
import { URL, fileURLToPath } from 'node:url';

// The command arguments' types, written here alone. `cpp` names the ArgType, `value` what the page
// passes, `optional` whether it may be left out (or null), `path` whether it can be a path, `check`
// how a present value is checked (the native reader and the fake shell do the same), `field` the C++
// type a command reads it as and `read` how, from the checked value `v` (a list or any JSON value is
// read in place, not copied).
const ARG_TYPES = [
  { name: 'text', cpp: 'Text', value: 'string', optional: false, path: true, check: 'string',
    field: 'std::string', read: 'v.get<std::string>()' },
  { name: 'optionalText', cpp: 'OptText', value: 'string | null', optional: true, path: true, check: 'string',
    field: 'std::optional<std::string>', read: 'v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>())' },
  { name: 'boolean', cpp: 'Bool', value: 'boolean', optional: false, path: false, check: 'boolean',
    field: 'bool', read: 'v.get<bool>()' },
  { name: 'optionalBoolean', cpp: 'OptBool', value: 'boolean | null', optional: true, path: false, check: 'boolean',
    field: 'std::optional<bool>', read: 'v.is_null() ? std::nullopt : std::optional<bool>(v.get<bool>())' },
  { name: 'textList', cpp: 'TextList', value: 'string[]', optional: false, path: true, check: 'stringList',
    field: 'std::vector<std::string>', read: 'v.get<std::vector<std::string>>()' },
  { name: 'jsonList', cpp: 'JsonList', value: 'unknown[]', optional: false, path: false, check: 'list',
    field: 'const json&', read: 'v' },
  { name: 'json', cpp: 'Json', value: 'unknown', optional: false, path: false, check: 'any',
    field: 'const json&', read: 'v' },
  { name: 'smallNumber', cpp: 'SmallNumber', value: 'number', optional: false, path: false, check: 'u8',
    field: 'std::uint8_t', read: 'v.get<std::uint8_t>()' },
];
const argType = (name) => ARG_TYPES.find((t) => t.name === name);

class TableError extends Error {}
const fail = (text) => {
  throw new TableError(text);
};

// The JSON kind of a value, named as the messages name it.
function kindOf(v) {
  if (v === null) return 'NULL';
  if (Array.isArray(v)) return 'ARRAY';
  return { string: 'STRING', number: 'NUMBER', boolean: 'BOOLEAN', object: 'OBJECT' }[typeof v];
}
const has = (o, k) => o !== null && typeof o === 'object' && !Array.isArray(o) && Object.hasOwn(o, k);

// The member `key` of `o`, of the kind `kind`.
function get(o, kind, where, key) {
  if (!has(o, key)) fail(`${where}: no ${key}`);
  if (kindOf(o[key]) !== kind) fail(`${where}: ${key} is ${kindOf(o[key])}, not ${kind}`);
  return o[key];
}
// An optional true-or-false member: false when absent.
function flag(o, where, key) {
  if (!has(o, key)) return false;
  if (typeof o[key] !== 'boolean') fail(`${where}: "${key}" must be true or false`);
  return o[key];
}
function members(o, where, allowed) {
  for (const k of Object.keys(o)) if (!allowed.includes(k)) fail(`${where}: unknown member "${k}"`);
}
// The list at `key`, empty when absent.
function list(o, where, key) {
  if (!has(o, key)) return [];
  if (!Array.isArray(o[key])) fail(`${where}: "${key}" must be a list`);
  return o[key];
}
function uniqueName(entry, what, i, seen) {
  const name = get(entry, 'STRING', `${what} ${i}`, 'name');
  if (!/^[a-z][a-z0-9_]*$/.test(name)) fail(`bad ${what} name "${name}"`);
  if (seen.has(name)) fail(`${what} ${name} listed twice`);
  seen.add(name);
  return name;
}

// ---------------------------------------------------------------- the native side

// Each command: its name, its arguments in reading order (key, type, whether it is a path, which may
// not hold a NUL byte), and whether it is answered on the calling thread.
function commandArgsHeader(table) {
  const commands = list(table, 'the table', 'commands');
  if (commands.length === 0) fail('no "commands" list');
  const seen = new Set();
  let argArrays = '';
  let rows = '';
  let asserts = '';
  commands.forEach((command, i) => {
    const name = uniqueName(command, 'command', i, seen);
    const calling = flag(command, `command ${name}`, 'onCallingThread');
    const args = list(command, `command ${name}`, 'args');
    let span = '{}';
    if (args.length > 0) {
      const items = args.map((arg, k) => {
        const key = get(arg, 'STRING', `command ${name}, argument ${k}`, 'key');
        if (!/^[A-Za-z][A-Za-z0-9]*$/.test(key)) fail(`command ${name}: bad argument key "${key}"`);
        const where = `command ${name}, argument ${key}`;
        members(arg, where, ['key', 'type', 'path']);
        const type = get(arg, 'STRING', where, 'type');
        const t = argType(type);
        if (!t) fail(`${where}: unknown type "${type}"`);
        const path = flag(arg, where, 'path');
        if (path && !t.path) fail(`${where}: only a text or a list of texts can be a path`);
        return `{"${key}", ArgType::${t.cpp}, ${path}}`;
      });
      argArrays += `inline constexpr Arg ${name}_args[] = {${items.join(', ')}};\n`;
      span = `${name}_args`;
    }
    rows += `    {"${name}", ${span}, ${calling}},\n`;
    asserts +=
      `  static_assert(count_handlers(handlers, "${name}") == 1,\n` +
      `                "command ${name} of app-config/commands.json needs exactly one handler");\n`;
  });
  return `// Generated from app-config/commands.json by cmake/tools/command_table_gen.mjs.
#pragma once
#include <span>
#include <string_view>

#include "commands/command.h"
#include "core/named_handlers.h"

namespace qv::commands_json {

struct Arg {
  std::string_view key;
  ArgType type;
  bool path;
};

struct Command {
  std::string_view name;
  std::span<const Arg> args;
  bool on_calling_thread;
};

${argArrays}
inline constexpr Command commands[] = {
${rows}};

// Asserted where the handlers are listed.
template <const auto& handlers>
consteval bool every_command_has_one_handler() {
${asserts}  return true;
}

}  // namespace qv::commands_json
`;
}

// The JSON text of a value in the layout the earlier generator gave it (members in byte order,
// " : " after a name, an object or a list of objects on lines of their own, two-space indent), so
// the generated header keeps its bytes.
function styledJson(root) {
  let out = '';
  let indent = '';
  let indented = true;
  const quote = (s) => JSON.stringify(s).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  const scalar = (v) => (typeof v === 'string' ? quote(v) : JSON.stringify(v));
  const newline = () => {
    out += `\n${indent}`;
  };
  const withIndent = (text) => {
    if (!indented) newline();
    out += text;
    indented = false;
  };
  const write = (v) => {
    if (Array.isArray(v)) {
      if (v.length === 0) return void (out += '[]');
      const flat = v.every((e) => e === null || typeof e !== 'object' || Object.keys(e).length === 0);
      const texts = flat ? v.map((e) => (e !== null && typeof e === 'object' ? (Array.isArray(e) ? '[]' : '{}') : scalar(e))) : [];
      const width = 4 + (v.length - 1) * 2 + texts.reduce((n, t) => n + t.length, 0);
      if (flat && v.length * 3 < 74 && width < 74) return void (out += `[ ${texts.join(', ')} ]`);
      withIndent('[');
      indent += '  ';
      v.forEach((e, i) => {
        if (!indented) newline();
        indented = true;
        write(e);
        indented = false;
        if (i < v.length - 1) out += ',';
      });
      indent = indent.slice(2);
      withIndent(']');
      return;
    }
    if (v !== null && typeof v === 'object') {
      const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
      if (keys.length === 0) return void (out += '{}');
      withIndent('{');
      indent += '  ';
      keys.forEach((k, i) => {
        withIndent(quote(k));
        out += ' : ';
        write(v[k]);
        if (i < keys.length - 1) out += ',';
      });
      indent = indent.slice(2);
      withIndent('}');
      return;
    }
    out += scalar(v);
  };
  write(root);
  return out;
}

// Each tool: its name, the definition tools/list shows (built from the declared arguments) and the
// rules the server checks before its handler runs (the required arguments, the paths that may not
// hold a NUL byte).
function toolCatalogueHeader(table) {
  const tools = list(table, 'the table', 'tools');
  if (tools.length === 0) fail('no "tools" list');
  const seen = new Set();
  let rows = '';
  let asserts = '';
  let argArrays = '';
  tools.forEach((tool, i) => {
    const name = uniqueName(tool, 'tool', i, seen);
    members(tool, `tool ${name}`, ['name', 'description', 'args']);
    get(tool, 'STRING', `tool ${name}`, 'description');
    const args = list(tool, `tool ${name}`, 'args');
    const properties = {};
    const required = [];
    const rules = [];
    args.forEach((arg, k) => {
      const key = get(arg, 'STRING', `tool ${name}, argument ${k}`, 'key');
      if (!/^[A-Za-z][A-Za-z0-9]*$/.test(key)) fail(`tool ${name}: bad argument key "${key}"`);
      const where = `tool ${name}, argument ${key}`;
      members(arg, where, ['key', 'type', 'description', 'required', 'path']);
      const type = get(arg, 'STRING', where, 'type');
      if (!/^(string|number|boolean)$/.test(type)) fail(`${where}: unknown type "${type}"`);
      get(arg, 'STRING', where, 'description');
      const isRequired = flag(arg, where, 'required');
      const isPath = flag(arg, where, 'path');
      if (isPath && type !== 'string') fail(`${where}: only a string can be a path`);
      if (isRequired && type !== 'string') fail(`${where}: only a string can be required`);
      if (isRequired || isPath) rules.push(`{"${key}", ${isRequired}, ${isPath}}`);
      // The schema of the argument is its entry without the members the schema does not carry.
      const { key: _key, required: _required, path: _path, ...schema } = arg;
      properties[key] = schema;
      if (isRequired) required.push(key);
    });
    const { args: _args, ...rest } = tool;
    const definition = styledJson({ ...rest, inputSchema: { type: 'object', properties, required } });
    if (definition.includes(')json"')) fail(`tool ${name}: the text )json" cannot be embedded`);
    let span = '{}';
    if (rules.length) {
      argArrays += `inline constexpr ToolArg ${name}_args[] = {${rules.join(', ')}};\n`;
      span = `${name}_args`;
    }
    rows += `    {"${name}", R"json(${definition})json", ${span}},\n`;
    asserts +=
      `  static_assert(count_handlers(handlers, "${name}") == 1,\n` +
      `                "tool ${name} of app-config/commands.json needs exactly one handler");\n`;
  });
  return `// Generated from app-config/commands.json by cmake/tools/command_table_gen.mjs.
#pragma once
#include <span>
#include <string_view>

#include "core/named_handlers.h"

namespace qv::commands_json {

// An argument the server checks: whether it must be a string that is present, whether it is a path.
struct ToolArg {
  std::string_view key;
  bool required;
  bool path;
};

struct Tool {
  std::string_view name;
  std::string_view definition;  // the JSON text tools/list shows for it
  std::span<const ToolArg> args;
};

${argArrays}
inline constexpr Tool tools[] = {
${rows}};

// Asserted where the handlers are listed.
template <const auto& handlers>
consteval bool every_tool_has_one_handler() {
${asserts}  return true;
}

}  // namespace qv::commands_json
`;
}

// The argument types for the C++ side: the enum command_args.h names, each type's name in the table
// and which may be left out.
function argTypesHeader() {
  return `// Generated by cmake/tools/command_table_gen.mjs.
#pragma once
#include <string_view>

namespace qv {

enum class ArgType { ${ARG_TYPES.map((t) => t.cpp).join(', ')} };

// The type's name in app-config/commands.json.
constexpr std::string_view arg_type_name(ArgType t) {
  switch (t) {
${ARG_TYPES.map((t) => `    case ArgType::${t.cpp}: return "${t.name}";`).join('\n')}
  }
  return {};
}

// Whether an argument of the type may be left out, or be null.
constexpr bool optional_arg_type(ArgType t) {
  return ${ARG_TYPES.filter((t) => t.optional).map((t) => `t == ArgType::${t.cpp}`).join(' || ')};
}

}  // namespace qv
`;
}

// Each command's declared arguments as one struct of typed fields, read from the request in one
// place, so a command names its arguments by field and a misspelt one does not compile.
const fieldName = (key) => key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const structName = (command) => command.replace(/(^|_)([a-z0-9])/g, (_m, _u, c) => c.toUpperCase());

function commandArgReadersHeader(table) {
  let structs = '';
  for (const command of table.commands) {
    const args = command.args ?? [];
    if (args.length === 0) continue;
    const name = structName(command.name);
    const fields = args.map((a) => `  ${argType(a.type).field} ${fieldName(a.key)};\n`).join('');
    const reads = args.map((a) => `read_arg<ArgType::${argType(a.type).cpp}>(req, "${a.key}")`);
    structs += `// ${command.name}
struct ${name} {
${fields}
  static ${name} from(const CommandRequest& req) {
    return {${reads.join(',\n            ')}};
  }
};

`;
  }
  const readers = ARG_TYPES.map(
    (t) => `template <>
struct ArgValue<ArgType::${t.cpp}> {
  static ${t.field} read(const json& v) { return ${t.read}; }
};
`,
  ).join('');
  return `// Generated from app-config/commands.json by cmake/tools/command_table_gen.mjs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"

namespace qv::cmd_args {

// A value the bridge has checked against its type, as the field a command reads.
template <ArgType T>
struct ArgValue;
${readers}
// The argument \`key\` of a request the bridge has read (an absent optional one is null).
template <ArgType T>
decltype(auto) read_arg(const CommandRequest& req, const char* key) {
  static const json absent;
  auto it = req.args.find(key);
  return ArgValue<T>::read(it == req.args.end() ? absent : *it);
}

${structs}}  // namespace qv::cmd_args
`;
}

function eventNames(table) {
  const events = list(table, 'the table', 'events');
  if (events.length === 0) fail('no "events" list');
  const seen = new Set();
  const lines = events.map((e, i) => {
    const name = get(e, 'STRING', `event ${i}`, 'name');
    if (!/^[a-z][a-z0-9-]*$/.test(name)) fail(`bad event name "${name}"`);
    if (seen.has(name)) fail(`event ${name} listed twice`);
    seen.add(name);
    return `inline constexpr const char* ${name.replaceAll('-', '_')} = "${name}";\n`;
  });
  return `// Generated from app-config/commands.json by cmake/tools/command_table_gen.mjs.
#pragma once

namespace qv::event {
${lines.join('')}}  // namespace qv::event
`;
}

// ---------------------------------------------------------------- the page's side

// Answer and payload types: a primitive, the name of an entry of "types", {"list": T}, {"oneOf": [T, ...]}
// {"record": {key: T}} ("key?" may be absent; "...": "json" lets further keys through) or {"enum": [name, ...]}
// (one of these texts). The members only the native side reads (an argument's "path", a command's
// "onCallingThread", the tool server's "tools") give the page nothing.
const PRIMITIVES = { text: 'string', number: 'number', boolean: 'boolean', null: 'null', json: 'unknown' };

function typeText(t, types, where) {
  if (typeof t === 'string') {
    if (Object.hasOwn(PRIMITIVES, t)) return PRIMITIVES[t];
    if (/^[A-Z][A-Za-z0-9]*$/.test(t) && Object.hasOwn(types, t)) return t;
    fail(`${where}: unknown type ${JSON.stringify(t)}`);
  }
  if (t && typeof t === 'object' && !Array.isArray(t)) {
    const keys = Object.keys(t);
    if (keys.length === 1 && keys[0] === 'list') {
      const inner = typeText(t.list, types, where);
      return /[ |]/.test(inner) ? `(${inner})[]` : `${inner}[]`;
    }
    if (keys.length === 1 && keys[0] === 'oneOf' && Array.isArray(t.oneOf) && t.oneOf.length > 1)
      return t.oneOf.map((u) => typeText(u, types, where)).join(' | ');
    if (keys.length === 1 && keys[0] === 'enum' && Array.isArray(t.enum) && t.enum.length > 0) {
      for (const v of t.enum)
        if (typeof v !== 'string' || !/^[a-z][A-Za-z0-9]*$/.test(v)) fail(`${where}: bad enum name ${JSON.stringify(v)}`);
      return t.enum.map((v) => `'${v}'`).join(' | ');
    }
    if (keys.length === 1 && keys[0] === 'record' && t.record && typeof t.record === 'object') {
      const fields = Object.entries(t.record).map(([key, value]) => {
        if (key === '...') {
          if (value !== 'json') fail(`${where}: "..." must be "json"`);
          return '[key: string]: unknown';
        }
        const m = /^([A-Za-z_][A-Za-z0-9_]*)(\??)$/.exec(key);
        if (!m) fail(`${where}: bad key ${JSON.stringify(key)}`);
        return `${m[1]}${m[2]}: ${typeText(value, types, `${where}.${m[1]}`)}`;
      });
      return fields.length ? `{ ${fields.join('; ')} }` : 'Record<never, never>';
    }
  }
  fail(`${where}: bad type ${JSON.stringify(t)}`);
}

function pageTypes(table) {
  const types = table.types && typeof table.types === 'object' ? table.types : {};
  const lines = ['// Generated by scripts/command-types.mjs from app-config/commands.json; not kept in git.', ''];
  for (const [name, t] of Object.entries(types)) {
    if (!/^[A-Z][A-Za-z0-9]*$/.test(name)) fail(`bad type name ${JSON.stringify(name)}`);
    const body = typeText(t, types, name);
    lines.push(t && typeof t === 'object' && 'record' in t ? `export interface ${name} ${body}` : `export type ${name} = ${body};`);
  }
  lines.push('', '/** Every native command with the type descriptor of each argument key. */', 'export interface CommandTable {');
  const answers = [];
  for (const c of table.commands) {
    const args = (c.args ?? []).map((a) => `${a.key}: '${a.type}'`);
    lines.push(`  ${c.name}: ${args.length ? `{ ${args.join('; ')} }` : 'Record<never, never>'};`);
    if (!('answer' in c)) fail(`command ${c.name}: no answer type`);
    answers.push(`  ${c.name}: ${typeText(c.answer, types, `command ${c.name}`)};`);
  }
  lines.push('}', '', '/** What each command resolves with. */', 'export interface CommandAnswers {', ...answers, '}', '');
  lines.push('/** Every native event the page may listen to, with its payload. */', 'export interface EventPayloads {');
  for (const e of table.events) lines.push(`  '${e.name}': ${typeText(e.payload, types, `event ${e.name}`)};`);
  lines.push('}', '');
  return lines.join('\n');
}

function pageArgTypes() {
  return [
    '// Generated by cmake/tools/command_table_gen.mjs; not kept in git.',
    '',
    '/** What each argument type of the command table accepts. */',
    'export interface ArgValue {',
    ...ARG_TYPES.map((t) => `  ${t.name}: ${t.value};`),
    '}',
    '',
    '/** The argument types that may also be left out. */',
    `export type OptionalArgType = ${ARG_TYPES.filter((t) => t.optional).map((t) => `'${t.name}'`).join(' | ')};`,
    '',
  ].join('\n');
}

// The fake shell's table: each command's arguments, and how each argument type is checked.
function fakeShellTable(table) {
  const commands = table.commands.map((c) => ({ name: c.name, args: (c.args ?? []).map((a) => ({ key: a.key, type: a.type })) }));
  const argTypes = Object.fromEntries(ARG_TYPES.map((t) => [t.name, { optional: t.optional, check: t.check }]));
  return `// Generated by cmake/tools/command_table_gen.mjs from app-config/commands.json; not kept in git.
(function (global) {
  global.quorvaneFakeShellTable = ${JSON.stringify({ argTypes, commands })};
})(typeof globalThis !== 'undefined' ? globalThis : window);
`;
}

// ---------------------------------------------------------------- writing

function writeIfChanged(file, text) {
  if (existsSync(file) && readFileSync(file, 'utf8') === text) return;
  const temp = `${file}.${process.pid}.tmp`;
  writeFileSync(temp, text);
  renameSync(temp, file);
}

function main(argv) {
  const opts = { table: fileURLToPath(new URL('../../app-config/commands.json', import.meta.url)) };
  for (let i = 0; i < argv.length; i += 2) {
    const m = /^--(table|native|page|arg-types|fake-shell)$/.exec(argv[i]);
    if (!m || i + 1 >= argv.length) throw new Error(`usage: command_table_gen.mjs [--table FILE] [--native DIR] [--page FILE] [--arg-types FILE] [--fake-shell FILE]`);
    opts[m[1]] = argv[i + 1];
  }
  let outputs;
  try {
    let table;
    try {
      table = JSON.parse(readFileSync(opts.table, 'utf8'));
    } catch (e) {
      fail(e.message);
    }
    if (kindOf(table) !== 'OBJECT') fail('the table is no object');
    // Every side is checked before any is written.
    outputs = [
      ['native', 'command_args.h', commandArgsHeader(table)],
      ['native', 'tool_catalogue.h', toolCatalogueHeader(table)],
      ['native', 'event_names.h', eventNames(table)],
      ['native', 'command_arg_types.h', argTypesHeader()],
      ['native', 'command_arg_readers.h', commandArgReadersHeader(table)],
      ['page', null, pageTypes(table)],
      ['arg-types', null, pageArgTypes()],
      ['fake-shell', null, fakeShellTable(table)],
    ];
  } catch (e) {
    if (!(e instanceof TableError)) throw e;
    process.stderr.write(`app-config/commands.json: ${e.message}\n`);
    process.exit(1);
  }
  for (const [side, name, text] of outputs) if (opts[side]) writeIfChanged(name ? join(opts[side], name) : opts[side], text);
}

main(process.argv.slice(2));
