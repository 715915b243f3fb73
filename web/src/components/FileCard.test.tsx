import { describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';

vi.mock('../lib/pdfThumbnail', () => ({ pdfThumbnail: vi.fn(async () => null) }));

import { FileCard } from './FileCard';
import { FilesProvider } from '../stores/files';
import type { QueueFile } from '../lib/queue';
import { withTileShell } from '../test/tileShell';
import { fieldsOfPayload, fieldsOfResult, type BatchFileResult } from '../lib/batch';
import { ResultListRow } from '../pages/Home/ResultListRow';
import { ToastProvider } from './toast/ToastProvider';

const frames = () => act(async () => new Promise((r) => setTimeout(r, 120)));

// A finished file as its result tile and its result row, both rendered.
async function renderTileAndRow(entry: QueueFile) {
  const view = render(
    <FilesProvider>
      <ToastProvider>
        <FileCard file={entry} isSuccessView />
        <ResultListRow
          file={entry}
          selected={false}
          busy={false}
          minHeight={60}
          onToggleSelect={() => {}}
          onCompare={() => {}}
          onRecompress={() => {}}
          onOneClickOptimize={() => {}}
        />
      </ToastProvider>
    </FilesProvider>,
  );
  await frames();
  return view;
}

// Each of the lines `ids` shows `shown` in its text and title; none of them is there when it is null.
function expectLines(view: ReturnType<typeof render>, ids: string[], shown: string | null) {
  for (const id of ids) {
    const line = view.queryByTestId(id);
    if (shown === null) expect(line, id).toBeNull();
    else {
      expect(line?.textContent, id).toContain(shown);
      expect(line?.getAttribute('title'), id).toBe(shown);
    }
  }
}

describe('the tile picture', () => {
  withTileShell();

  it('asks the media scheme for a small picture, and keeps it when the batch starts', async () => {
    const file: QueueFile = { path: '/photos/big shot.jpg', name: 'big shot.jpg', size: 12_000_000, isSelected: true };
    const card = (f: QueueFile) => (
      <FilesProvider>
        <FileCard file={f} />
      </FilesProvider>
    );
    const view = render(card(file));
    await frames();
    const img = view.container.querySelector('img')!;
    expect(img).not.toBeNull();
    expect(img.getAttribute('src')).toMatch(/^media:\/\/localhost\/photos\/big%20shot\.jpg\?thumbnail=\d+$/);
    const src = img.getAttribute('src');

    // The batch starts and runs: the same element with the same address, so nothing loads or decodes again.
    view.rerender(card({ ...file, status: 'processing' }));
    await frames();
    view.rerender(card({ ...file, status: 'processing', progressPercent: 40 }));
    await frames();
    expect(view.container.querySelector('img')).toBe(img);
    expect(img.getAttribute('src')).toBe(src);
  });

  it('draws GIF and SVG files from the file itself', async () => {
    for (const name of ['moving.gif', 'logo.svg']) {
      const view = render(
        <FilesProvider>
          <FileCard file={{ path: `/p/${name}`, name, size: 1000, isSelected: true }} />
        </FilesProvider>,
      );
      await frames();
      expect(view.container.querySelector('img')?.getAttribute('src')).toBe(`media://localhost/p/${name}`);
      view.unmount();
    }
  });
});

describe('the result tile names the format written', () => {
  withTileShell();

  // What the engine answers, WebP asked for, for a file it kept as it was (a copy of the source) and for a WebP it wrote.
  const copy = (name: string, format: string) => ({
    originalFileName: name,
    sourcePath: `/in/${name}`,
    compressedFilePath: `/out/${name}`,
    compressedFileSize: 5000,
    originalFileSize: 5000,
    skipped: true,
    copiedAsIs: true,
    reason: 'File is already well compressed or output would be larger.',
    originalFormat: format,
    actualOutputFormat: format,
  });

  it.each<[string, BatchFileResult, string]>([
    ['a JPEG copied as it was', copy('rotated.jpeg', 'jpeg'), 'JPEG'],
    // One format, one name: a .jpg kept as it was reads as the JPEG the encoder writes.
    ['a .jpg copied as it was', copy('lowq.jpg', 'jpg'), 'JPEG'],
    [
      'a .jpg written as JPEG',
      {
        ...copy('big.jpg', 'jpg'),
        compressedFileSize: 4000,
        skipped: false,
        copiedAsIs: undefined,
        actualOutputFormat: 'jpeg',
      },
      'JPEG',
    ],
    [
      'an animated GIF copied as it was',
      { ...copy('moving.gif', 'gif'), reason: 'Animated or multi-page files are kept unchanged.' },
      'GIF',
    ],
    ['a PNG copied as it was', copy('flat.png', 'png'), 'PNG'],
    [
      'a WebP written',
      {
        ...copy('shot.png', 'png'),
        compressedFilePath: '/out/shot.webp',
        compressedFileSize: 4990,
        skipped: false,
        copiedAsIs: undefined,
        actualOutputFormat: 'webp',
      },
      'WEBP',
    ],
  ])('%s: the tile names the format written and no other', async (_label, result, written) => {
    const name = String(result.originalFileName);
    const entry: QueueFile = {
      name,
      path: `/in/${name}`,
      size: 5000,
      status: 'Done',
      ...fieldsOfResult(result),
    };
    const view = render(
      <FilesProvider>
        <FileCard file={entry} isSuccessView onOneClickOptimize={() => {}} />
      </FilesProvider>,
    );
    await frames();
    // Each piece of text the tile shows; a format named on its own reads as the file's, an offer says "Try".
    const texts: string[] = [];
    const walk = document.createTreeWalker(view.container, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) texts.push(n.textContent ?? '');
    const named = texts.flatMap((t) =>
      [...t.matchAll(/(Try )?\b(JPEG|JPG|PNG|WEBP|WebP|GIF|AVIF)\b/g)]
        .filter((m) => !m[1])
        .map((m) => m[2]!.toUpperCase()),
    );
    expect(named).toContain(written);
    expect(new Set(named)).toEqual(new Set([written]));
  });
});

describe('the result tile and row say what a video output could not keep', () => {
  withTileShell();

  // A video job's answer as the batch passes it on.
  const video = (note?: string) => ({
    success: true,
    originalFileName: 'talk.mkv',
    sourcePath: '/in/talk.mkv',
    compressedFilePath: '/out/talk.flv',
    originalFileSize: 9000,
    compressedFileSize: 4000,
    actualOutputFormat: 'flv',
    ...(note === undefined ? {} : { note }),
  });
  const note = 'FLV holds one sound track: the first of 2 is kept';

  it.each<[string, BatchFileResult, string | null]>([
    ['a dropped sound track', video(note), note],
    ['every track kept', video(), null],
    ['an empty note', video(''), null],
  ])('%s', async (_label, result, shown) => {
    const entry: QueueFile = {
      name: 'talk.mkv',
      path: '/in/talk.mkv',
      size: 9000,
      status: 'Done',
      ...fieldsOfResult(result),
    };
    const view = await renderTileAndRow(entry);
    expectLines(view, ['card-note', 'result-note'], shown);
  });
});

describe('the result tile and row say that an output is over the target size', () => {
  withTileShell();

  const reason = 'Target size of 50 KB could not be reached: the smallest result is 61.2 KB at 100 × 75.';
  // An image's answer as the batch passes it on.
  const image = (more: Record<string, unknown>) => ({
    success: true,
    originalFileName: 'wall.jpg',
    sourcePath: '/in/wall.jpg',
    compressedFilePath: '/out/wall.jpg',
    originalFileSize: 900000,
    compressedFileSize: 62669,
    actualOutputFormat: 'jpeg',
    skipped: false,
    ...more,
  });
  // The same file as its "Done" progress payload.
  const payload = (more: Record<string, unknown>) => ({
    status: 'Done',
    originalFileName: 'wall.jpg',
    sourcePath: '/in/wall.jpg',
    compressedFilePath: '/out/wall.jpg',
    compressedFileSize: 62669,
    actualOutputFormat: 'jpeg',
    skipped: false,
    reason: '',
    ...more,
  });

  it.each<[string, Partial<QueueFile>, string | null]>([
    ['a missed target in the answer', fieldsOfResult(image({ targetSizeMissed: true, reason })), reason],
    ['a missed target in the progress payload', fieldsOfPayload(payload({ targetSizeMissed: true, reason })), reason],
    ['a target met', fieldsOfResult(image({})), null],
    ['a payload of a target met', fieldsOfPayload(payload({})), null],
    ['a reason without the mark', fieldsOfResult(image({ reason: 'Image already optimized' })), null],
  ])('%s', async (_label, fields, shown) => {
    const entry: QueueFile = { name: 'wall.jpg', path: '/in/wall.jpg', size: 900000, status: 'Done', ...fields };
    const view = await renderTileAndRow(entry);
    expectLines(view, ['card-target', 'result-target'], shown);
  });

  it('a later answer of a target met clears the mark of an earlier run', () => {
    const earlier = fieldsOfResult(image({ targetSizeMissed: true, reason }));
    const later = { ...earlier, ...fieldsOfPayload(payload({})), ...fieldsOfResult(image({})) };
    expect(later.targetSizeMissed).toBe(false);
  });
});
