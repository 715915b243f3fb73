// @vitest-environment node
import { describe, expect, it } from 'vitest';
import * as formats from './formats.gen';

// Each set the page asks, as the native tables answer it (membership; order does not count).
const WANT: Record<keyof typeof formats, string[]> = {
  VIDEO_EXTENSIONS: ['mp4', 'mov', 'avi', 'mkv', 'webm', 'wmv', 'flv', 'm4v', '3gp', 'mpeg', 'mpg', 'ts', 'mts', 'vob'],
  PAGE_VIDEO_EXTENSIONS: ['mp4', 'mov', 'avi', 'mkv', 'webm', 'wmv', 'flv', 'm4v', '3gp', 'ts'],
  CARD_VIDEO_EXTENSIONS: ['mp4', 'mov', 'mkv', 'avi', 'webm', 'wmv', 'm4v', 'flv', '3gp', 'ts', 'mts'],
  SETTINGS_VIDEO_EXTENSIONS: ['mp4', 'mov', 'mkv', 'avi', 'webm', 'wmv', 'm4v', 'flv'],
  ROW_VIDEO_EXTENSIONS: ['mp4', 'mov', 'mkv', 'avi', 'webm'],
  DRAWN_IMAGE_EXTENSIONS: ['jpg', 'jpeg', 'png', 'webp', 'gif', 'svg', 'avif', 'bmp', 'ico'],
  PREVIEW_IMAGE_EXTENSIONS: ['heic', 'heif', 'tiff', 'tif', 'raw', 'cr2', 'nef', 'psd', 'jxl', 'icns'],
  // The cloud-storage folder names the core's folder test looks for.
  CLOUD_FOLDER_FRAGMENTS: [
    'icloudphotos',
    'icloud',
    'onedrive',
    'dropbox',
    'google drive',
    'googledrive',
    'box sync',
    'mega sync',
    'library/mobile documents',
  ],
};

describe('lists generated from the formats table and the cloud-folder names', () => {
  it.each(Object.entries(WANT))('%s', (name, want) => {
    const set = formats[name as keyof typeof formats];
    expect([...set].sort()).toEqual([...want].sort());
  });

  it('generates no set the page does not name', () => {
    expect(Object.keys(formats).sort()).toEqual(Object.keys(WANT).sort());
  });
});
