// Local paths as addresses that image, video and PDF elements can load.
import { getShell } from '../shell';

const LOADABLE_PREFIXES = [
  'asset://',
  'http://asset.localhost',
  'https://asset.localhost',
  'media://',
  'blob:',
  'data:',
  'http://',
  'https://',
];

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function stripFileScheme(text: string): string {
  return text.startsWith('file://') ? text.slice('file://'.length) : text;
}

/** A local path as an address an image, video or PDF element can load. */
export function getMediaUrl(path: string | null | undefined): string {
  if (!path) return '';
  if (LOADABLE_PREFIXES.some((p) => path.startsWith(p))) return path;
  const shell = getShell();
  if (shell) {
    try {
      return shell.convertFileSrc(safeDecode(stripFileScheme(path)));
    } catch (e) {
      console.error('[getMediaUrl] convertFileSrc error:', e);
    }
  }
  let p = safeDecode(stripFileScheme(path).replace(/\\/g, '/'));
  if (!p.startsWith('/')) p = '/' + p;
  return 'media://localhost' + encodeURI(p);
}
