// The clipboard: copying a file, and compressing the clipboard's image.
import { call } from './call';

export const copyFileToClipboard = (filePath: string) => call('copy_file_to_clipboard', { filePath });
export const checkClipboardContents = () => call('check_clipboard_contents');
export const compressClipboardImage = (options: unknown) => call('compress_clipboard_image', { options });
export const getClipboardSettings = () => call('get_clipboard_settings');
export const updateClipboardSettings = (settings: unknown) => call('update_clipboard_settings', { settings });
