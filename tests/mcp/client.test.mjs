// Drives the built program as a tool server through an independent protocol client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.env.QV_BINARY;
assert.ok(binary && fs.existsSync(binary), 'QV_BINARY must name the built program');

let work, home, client;

// A request's limit: the start, or a tool call on at most a one-second clip or a few small photos.
// A test's calls took up to 18 s beside eight busy processes on two cores, and the whole file three
// times as long again beside the other tests there: the client library's own minute leaves too
// little room. A server that never answers is still ended here, with its test named.
const requestLimit = { timeout: 300_000 };
const callTool = (params) => client.callTool(params, undefined, requestLimit);

function makeImage(file, size = '640x480', extra = []) {
  execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${size}`, '-frames:v', '1', ...extra, file]);
}

function decodes(file) {
  execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-']);
  return true;
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mcp-'));
  home = path.join(work, 'home');
  fs.mkdirSync(home);
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  client = new Client({ name: 'quorvane-tests', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: binary, args: ['--mcp-server'], env, stderr: 'ignore' }), requestLimit);
});

after(async () => {
  await client?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

test('lists the three tools and answers ping', async () => {
  const { tools } = await client.listTools(undefined, requestLimit);
  assert.deepEqual(tools.map((t) => t.name), ['compress_media', 'get_media_info', 'batch_compress']);
  assert.deepEqual(tools[2].inputSchema.required, ['inputDir']);
  assert.deepEqual(await client.ping(requestLimit), {});
});

test('compress_media on a JPEG and a PNG', async () => {
  const dir = path.join(work, 'single');
  const out = path.join(work, 'single-out');
  fs.mkdirSync(dir);
  const jpg = path.join(dir, 'photo.jpg');
  const png = path.join(dir, 'shot.png');
  makeImage(jpg, '640x480', ['-q:v', '1']);
  makeImage(png, '320x240');
  for (const src of [jpg, png]) {
    const before = fs.readFileSync(src);
    const result = await callTool({ name: 'compress_media', arguments: { filePath: src, outputPath: out } });
    assert.notEqual(result.isError, true, textOf(result));
    const record = JSON.parse(textOf(result));
    assert.equal(record.success, true);
    assert.deepEqual(fs.readFileSync(src), before, 'the source is untouched');
    if (record.skipped || record.copiedAsIs) continue;
    assert.ok(fs.existsSync(record.compressedFilePath), record.compressedFilePath);
    assert.ok(record.compressedFileSize < record.originalFileSize);
    assert.equal(fs.statSync(record.compressedFilePath).size, record.compressedFileSize);
    assert.ok(decodes(record.compressedFilePath));
  }
});

test('get_media_info on an image and a PDF', async () => {
  const dir = path.join(work, 'info');
  fs.mkdirSync(dir);
  const jpg = path.join(dir, 'IMG_0001.JPG');
  makeImage(jpg, '200x100');
  const pdf = path.join(dir, 'doc.pdf');
  execFileSync('/usr/bin/img2pdf', [jpg, '-o', pdf]);
  const image = JSON.parse(textOf(await callTool({ name: 'get_media_info', arguments: { filePath: jpg } })));
  assert.equal(image.extension, 'jpg');
  assert.equal(image.isMedia, true);
  assert.equal(image.mediaType, 'image');
  assert.deepEqual(image.dimensions, { height: 100, width: 200 });
  assert.equal(image.sizeBytes, fs.statSync(jpg).size);
  const doc = JSON.parse(textOf(await callTool({ name: 'get_media_info', arguments: { filePath: pdf } })));
  assert.equal(doc.mediaType, 'pdf');
  assert.equal(doc.dimensions, undefined);
});

test('get_media_info on a video of an odd size', async () => {
  const clip = path.join(work, 'info-clip.mp4');
  execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=720x404:rate=25:duration=2,scale=720:405',
    '-f', 'lavfi', '-i', 'sine=duration=2', '-shortest', '-pix_fmt', 'yuv444p', clip]);
  const result = await callTool({ name: 'get_media_info', arguments: { filePath: clip } });
  assert.notEqual(result.isError, true, textOf(result));
  const info = JSON.parse(textOf(result));
  assert.equal(info.mediaType, 'video');
  assert.equal(info.isMedia, true);
  assert.ok(Math.abs(info.durationSeconds - 2) < 0.1, String(info.durationSeconds));
  assert.ok(Number.isInteger(info.bitrateKbps) && info.bitrateKbps > 0, String(info.bitrateKbps));
  assert.deepEqual(info.dimensions, { height: 405, width: 720 });
  assert.equal(info.sizeBytes, fs.statSync(clip).size);
});

test('batch_compress with and without recursion', async () => {
  const dir = path.join(work, 'tree');
  fs.mkdirSync(path.join(dir, 'sub'), { recursive: true });
  makeImage(path.join(dir, 'photo.jpg'), '400x300', ['-q:v', '1']);
  makeImage(path.join(dir, 'sub', 'photo.jpg'), '300x200', ['-q:v', '1']);
  makeImage(path.join(dir, 'old_compressed.jpg'), '100x100');
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not media');
  const sources = ['photo.jpg', 'sub/photo.jpg', 'old_compressed.jpg'].map((f) => [f, fs.readFileSync(path.join(dir, f))]);

  const flatOut = path.join(work, 'flat-out');
  const flat = JSON.parse(textOf(await callTool({ name: 'batch_compress', arguments: { inputDir: dir, outputDir: flatOut } })));
  assert.equal(flat.success, true);
  assert.equal(flat.totalFiles, 1);
  assert.equal(flat.successful + flat.failed, 1);

  const deepOut = path.join(work, 'deep-out');
  const deep = JSON.parse(textOf(await callTool({ name: 'batch_compress', arguments: { inputDir: dir, outputDir: deepOut, recursive: true } })));
  assert.equal(deep.totalFiles, 2);
  assert.equal(deep.failed, 0, JSON.stringify(deep.results));
  assert.equal(deep.successful, 2);
  const written = deep.results.filter((r) => !r.skipped && !r.copiedAsIs).map((r) => r.compressedFilePath);
  assert.equal(new Set(written).size, written.length, 'no two outputs share a path');
  for (const entry of fs.readdirSync(deepOut, { withFileTypes: true })) assert.ok(entry.isFile(), `${entry.name} lands flat`);
  for (const [f, bytes] of sources) assert.deepEqual(fs.readFileSync(path.join(dir, f)), bytes, `${f} untouched`);
  assert.match(deep.savingsPercentage, /^\d+%$/);
});

function makeClip(file, seconds = 1) {
  execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=160x120:rate=10:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=duration=${seconds}`, '-shortest', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-qp', '0',
    '-preset', 'ultrafast', file]);
}

function durationOf(file) {
  const out = execFileSync('/usr/bin/ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]);
  return Number(String(out).trim());
}

test('compress_media on a video', async () => {
  const dir = path.join(work, 'video');
  const out = path.join(work, 'video-out');
  fs.mkdirSync(dir);
  const clip = path.join(dir, 'clip.mov');
  makeClip(clip);
  const before = fs.readFileSync(clip);
  const result = await callTool({ name: 'compress_media', arguments: { filePath: clip, outputPath: out, videoFormat: 'mp4' } });
  assert.notEqual(result.isError, true, textOf(result));
  const record = JSON.parse(textOf(result));
  assert.deepEqual(Object.keys(record), ['actualOutputFormat', 'compressedFilePath', 'compressedFileSize', 'durationMs',
    'originalFileName', 'originalFileSize', 'savedPercentage', 'skipped', 'success']);
  assert.equal(record.success, true);
  assert.equal(record.originalFileName, 'clip.mov');
  assert.equal(record.actualOutputFormat, 'mp4');
  assert.equal(record.compressedFilePath, path.join(out, 'clip.mp4'));
  assert.equal(record.originalFileSize, before.length);
  assert.equal(fs.statSync(record.compressedFilePath).size, record.compressedFileSize);
  assert.ok(Math.abs(durationOf(record.compressedFilePath) - 1) < 0.2);
  assert.deepEqual(fs.readFileSync(clip), before, 'the source is untouched');
  // An image format from the client keeps the video's container.
  const kept = JSON.parse(textOf(await callTool({ name: 'compress_media', arguments: { filePath: clip, outputPath: out, outputFormat: 'jpeg' } })));
  assert.equal(kept.actualOutputFormat, 'mov');
  // A missing file is refused before any engine runs.
  const gone = await callTool({ name: 'compress_media', arguments: { filePath: path.join(dir, 'nothing.mp4') } });
  assert.equal(gone.isError, true);
  assert.match(textOf(gone), /File does not exist/);
});

test('batch_compress with a video among images', async () => {
  const dir = path.join(work, 'mixed');
  const out = path.join(work, 'mixed-out');
  fs.mkdirSync(dir);
  makeClip(path.join(dir, 'clip.mp4'));
  makeImage(path.join(dir, 'photo.jpg'), '320x240', ['-q:v', '1']);
  const summary = JSON.parse(textOf(await callTool({ name: 'batch_compress', arguments: { inputDir: dir, outputDir: out } })));
  assert.equal(summary.success, true);
  assert.equal(summary.totalFiles, 2);
  assert.equal(summary.failed, 0, JSON.stringify(summary.results));
  assert.equal(summary.successful, 2);
  const video = summary.results.find((r) => r.originalFileName === 'clip.mp4');
  assert.ok(video, JSON.stringify(summary.results));
  assert.equal(video.success, true);
  assert.equal(video.compressedFilePath, path.join(out, 'clip.mp4'));
  assert.ok(fs.existsSync(video.compressedFilePath));
  assert.ok(video.compressedFileSize < video.originalFileSize);
  assert.match(summary.savingsPercentage, /^\d+%$/);
  // The video's own history record.
  const history = JSON.parse(fs.readFileSync(path.join(home, '.quorvane-history.json'), 'utf8'));
  assert.ok(history.some((b) => b.batchId.startsWith('batch-vid-') && b.files[0].compressedFilePath === video.compressedFilePath));
});

test('an unknown tool is an error result', async () => {
  const result = await callTool({ name: 'Compress_Media', arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(textOf(result), 'Error: Unknown tool: "Compress_Media"');
});

test('closing stdin during a long batch still answers and exits 0', async () => {
  const dir = path.join(work, 'long');
  fs.mkdirSync(dir);
  for (let i = 0; i < 6; i++) makeImage(path.join(dir, `p${i}.jpg`), '1280x960', ['-q:v', '1']);
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  const child = spawn(binary, ['mcp'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const request = { jsonrpc: '2.0', id: 9, method: 'tools/call', params: { name: 'batch_compress', arguments: { inputDir: dir, outputDir: path.join(work, 'long-out') } } };
  child.stdin.end(JSON.stringify(request) + '\n');
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0);
  const lines = out.trim().split('\n');
  assert.equal(lines.length, 1);
  const reply = JSON.parse(lines[0]);
  assert.equal(reply.id, 9);
  const summary = JSON.parse(reply.result.content[0].text);
  assert.equal(summary.totalFiles, 6);
});
