// The video engine: its provisioning, metadata, thumbnails and trimming.
import { errorKind } from '../errors';
import { postToast } from '../toastBus';
import { call } from './call';

export type { VideoMetadata } from './commandTable.gen';

export const checkFFmpeg = () => call('check_ffmpeg');
export const downloadFFmpeg = () => call('download_ffmpeg');
export const generateThumbnail = (filePath: string) => call('generate_thumbnail', { filePath });

/** Whether a failure says the video engine is missing. */
export function needsVideoEngine(e: unknown): boolean {
  return errorKind(e) === 'noVideoEngine';
}

async function withVideoEngine<T>(p: Promise<T>): Promise<T> {
  try {
    return await p;
  } catch (e) {
    if (needsVideoEngine(e)) void ensureVideoEngine();
    throw e;
  }
}

export const getVideoMetadata = (filePath: string) => withVideoEngine(call('get_video_metadata', { filePath }));
export const trimVideo = (options: { inputPath: string; startTime: number; endTime: number; [k: string]: unknown }) =>
  withVideoEngine(call('trim_video', { options }));

let videoEngineDownloading = false;

/** Checks for the video engine and downloads it when missing; one download at a time. */
export async function ensureVideoEngine(): Promise<boolean> {
  if (videoEngineDownloading) return false;
  try {
    const status = await checkFFmpeg();
    if (status && status.available === true) return true;
    if (videoEngineDownloading) return false;
    videoEngineDownloading = true;
    postToast({
      type: 'info',
      title: 'Downloading Video Engine',
      message: 'Video compression engine is missing. Downloading automatically...',
    });
    const result = await downloadFFmpeg();
    videoEngineDownloading = false;
    const ok = !!result && result.success === true;
    if (ok) postToast({ type: 'success', title: 'Video Engine Ready', message: 'Video engine downloaded and ready.' });
    return ok;
  } catch (e) {
    videoEngineDownloading = false;
    console.error('Failed to prepare the video engine:', e);
    return false;
  }
}
