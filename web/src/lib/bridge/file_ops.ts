// Picking and scanning files, file actions and previews.
import { errorKind } from '../errors';
import { postToast } from '../toastBus';
import { call, callWith } from './call';

export const selectImages = () => call('select_images');
export const selectFolders = (includeSubfolders = true) => call('select_folders', { includeSubfolders });
export const scanDroppedPaths = (paths: string[], includeSubfolders = true) =>
  call('scan_dropped_paths', { paths, includeSubfolders });
export const selectOutputFolder = () => call('select_output_folder') as Promise<string | null>;
export const checkDirectoryExists = (folderPath: string) =>
  call('check_directory_exists', { folderPath }) as Promise<boolean>;
export const getFileSize = (filePath: string) => call('get_file_size', { filePath }) as Promise<number>;
export const getImageBase64 = (filePath: string) => call('get_image_base64', { filePath }) as Promise<string>;

function openFailure(kind: 'folder' | 'file', e: unknown): false {
  const failure = errorKind(e);
  if (failure === 'noHandler') {
    postToast({
      type: 'warning',
      title: 'No App Found',
      message:
        kind === 'folder'
          ? 'No default file manager is configured on your system to open folders.'
          : 'No default application is configured on your system to open this file.',
    });
  } else if (failure === 'cannotOpen') {
    postToast(
      kind === 'folder'
        ? {
            type: 'warning',
            title: 'Folder Not Found',
            message: 'The output folder could not be found on your system.',
          }
        : {
            type: 'warning',
            title: 'File Not Found',
            message: 'The file no longer exists at this location (it may have been moved or deleted).',
          },
    );
  } else {
    console.error(kind === 'folder' ? 'Failed to open folder:' : 'Failed to open file:', e);
  }
  return false;
}

export const openOutputFolder = (folderPath: string) =>
  callWith(
    folderPath,
    (p) => call('open_output_folder', { folderPath: p }),
    (e) => openFailure('folder', e),
  );

export const openFile = (filePath: string) =>
  callWith(
    filePath,
    (p) => call('open_file', { filePath: p }),
    (e) => openFailure('file', e),
  );

export const deleteFile = (filePath: string) =>
  callWith(
    filePath,
    (p) => call('delete_file', { filePath: p }),
    (e) => {
      console.warn('Failed to delete file:', e);
      return false;
    },
  );

/** The absolute path of a file object from a browser file input or drop. */
export function getPathForFile(file: unknown): string {
  if (!file || typeof file !== 'object') return '';
  const f = file as { path?: unknown; __quorvanePath?: unknown; name?: unknown };
  if (typeof f.path === 'string' && f.path) return f.path;
  if (typeof f.__quorvanePath === 'string' && f.__quorvanePath) return f.__quorvanePath;
  if (typeof f.name === 'string' && f.name) return f.name;
  return '';
}
