// The image and PDF batch.
import { call } from './call';
import type { CompressionOptions, FileEntry } from './commandTable.gen';

export const compressImages = (filesArray: FileEntry[], outputFolder: string, compressionOptions: CompressionOptions) =>
  call('compress_images', { filesArray, outputFolder, compressionOptions });
export const cancelCompression = () => call('cancel_compression');
