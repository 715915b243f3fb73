// The image and PDF batch.
import { call } from './call';

export const compressImages = (filesArray: unknown[], outputFolder: string, compressionOptions: unknown) =>
  call('compress_images', { filesArray, outputFolder, compressionOptions });
export const cancelCompression = () => call('cancel_compression');
