import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { VideoTrimmer } from './VideoTrimmer';
import { ToastProvider } from './toast/ToastProvider';
import { FilesProvider } from '../stores/files';
import { installFakeShell, removeFakeShell, settle, type FakeShell } from '../test/fakeShell';

describe('a trim that could not keep every track, or came out larger, says so', () => {
  let fake: FakeShell;
  beforeEach(() => {
    fake = installFakeShell({
      fileBase: 'media://localhost',
      answers: {
        check_ffmpeg: { available: true, path: '/usr/bin/ffmpeg' },
        get_video_metadata: { duration: 10, bitrateKbps: null, width: 320, height: 240 },
      },
    });
  });
  afterEach(() => {
    cleanup();
    removeFakeShell();
  });

  const note = 'a cut keeps text subtitles only: 1 subtitle stream is dropped';
  it.each<[string, string | undefined]>([
    ['a dropped subtitle stream', note],
    ['a cut larger than its source', 'The trimmed copy is larger than its source (2.10 MB against 1.50 MB)'],
    ['every track kept', undefined],
  ])('%s', async (_label, given) => {
    fake.setAnswer('trim_video', {
      success: true,
      duration: 10,
      outputPath: '/v/talk_trimmed.mkv',
      outputSize: 1000,
      ...(given === undefined ? {} : { note: given }),
    });
    let closed = false;
    const view = render(
      <FilesProvider>
        <ToastProvider>
          <VideoTrimmer file={{ name: 'talk.mkv', path: '/v/talk.mkv', size: 2000 }} onClose={() => (closed = true)} />
        </ToastProvider>
      </FilesProvider>,
    );
    await act(() => settle());
    fireEvent.click(view.getByText('Trim as New Copy'));
    await act(() => settle(6));
    expect(closed).toBe(true);
    expect(view.container.textContent).toContain('Trimmed Video Added');
    if (given === undefined) expect(view.container.textContent).not.toContain('About the Trimmed Copy');
    else {
      expect(view.container.textContent).toContain('About the Trimmed Copy');
      expect(view.container.textContent).toContain(given);
    }
  });
});
