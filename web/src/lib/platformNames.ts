// What this platform calls a key or a program, where a label names one.
import { getPlatform } from './bridge';

/** The paste shortcut as the keyboard shows it. */
export const pasteKeyLabel = (platform: string = getPlatform()) => (platform === 'darwin' ? '⌘V' : 'Ctrl+V');

/** The button that opens an output folder in the file manager. */
export const showFolderLabel = (platform: string = getPlatform()) =>
  platform === 'darwin' ? 'Show in Finder' : 'Show in Folder';
