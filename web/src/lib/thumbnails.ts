// One shared preview service: bounded caches and a first-in first-out job queue of at most 16 jobs.
import * as bridge from './bridge';
import type { VideoMetadata } from './bridge';
import { DRAWN_IMAGE_EXTENSIONS, PREVIEW_IMAGE_EXTENSIONS } from './formats.gen';
import { pdfThumbnail } from './pdfThumbnail';

/** What the cache keeps of a probe: the duration at least (0 when no probe answered). */
type VideoInfo = Partial<VideoMetadata> & { duration: number };

export const THUMBNAIL_CACHE_LIMIT = 3000;
export const VIDEO_METADATA_CACHE_LIMIT = 1500;
export const THUMBNAIL_JOB_CONCURRENCY = 16;

// Formats whose tiles show a small picture that the media scheme makes natively; GIF (it may move)
// and SVG (a vector) draw from the file itself.
const TILE_PICTURE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'webp', 'avif', 'bmp', 'ico']);
const TILE_PICTURE_STEP = 128;
const TILE_PICTURE_MAX_SIDE = 1024;

/**
 * The side (in device pixels) of the square that a tile's picture is fitted into: one size for all
 * tiles of a window, so that each file's picture is made once. A tile is at most a quarter of the
 * window wide (or 240 px), 4:3; a picture as tall as 3:2 still covers it.
 */
export function tilePictureSide(windowWidth: number, pixelRatio: number): number {
  const tile = Math.max(240, windowWidth / 4);
  const side = Math.ceil((tile * 1.5 * Math.max(1, pixelRatio || 1)) / TILE_PICTURE_STEP) * TILE_PICTURE_STEP;
  return Math.min(TILE_PICTURE_MAX_SIDE, side);
}

/**
 * The address a tile draws: for an image served by the media scheme, its small picture
 * ("?thumbnail=" and the side), made natively off the page's thread, so that a grid of large
 * photos never has the web view decode each one whole; any other address unchanged. Previews and
 * the compare view keep the full-size address.
 */
export function tilePictureUrl(url: string, side: number): string {
  if (!url.startsWith('media://') || url.includes('#')) return url;
  if (!TILE_PICTURE_EXTENSIONS.has(extensionOf(safeDecodePath(url)))) return url;
  return `${url}?thumbnail=${Math.round(side)}`;
}

function safeDecodePath(url: string): string {
  try {
    return decodeURIComponent(url);
  } catch {
    return url;
  }
}

export function extensionOf(path: string): string {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? '' : path.slice(dot + 1).toLowerCase();
}

/** Insertion-ordered map that drops its oldest entry when full; reads do not reorder. */
export class BoundedCache<V> {
  private map = new Map<string, V>();
  constructor(readonly limit: number) {}
  get(key: string): V | undefined {
    return this.map.get(key);
  }
  has(key: string): boolean {
    return this.map.has(key);
  }
  set(key: string, value: V): void {
    if (this.map.has(key)) {
      this.map.set(key, value);
      return;
    }
    if (this.map.size >= this.limit) {
      const oldest = this.map.keys().next();
      if (!oldest.done) this.map.delete(oldest.value);
    }
    this.map.set(key, value);
  }
  delete(key: string): void {
    this.map.delete(key);
  }
  clear(): void {
    this.map.clear();
  }
  get size(): number {
    return this.map.size;
  }
}

export interface ThumbnailDeps {
  getMediaUrl: (path: string) => string;
  getImageBase64: (path: string) => Promise<string>;
  generateThumbnail: (path: string) => Promise<string | null>;
  getVideoMetadata: (path: string) => Promise<VideoInfo | null>;
  pdfThumbnail: (source: string) => Promise<string | null>;
}

interface Job {
  path: string;
  isVideo: boolean;
  done: (url: string | null) => void;
  isCancelled?: () => boolean;
}

// A job whose own cancel test throws still runs.
function isJobCancelled(job: Job): boolean {
  try {
    return !!job.isCancelled?.();
  } catch {
    return false;
  }
}

const isDataImage = (v: unknown): v is string => typeof v === 'string' && v.startsWith('data:image/');

export function createThumbnailService(deps: ThumbnailDeps) {
  const thumbs = new BoundedCache<string>(THUMBNAIL_CACHE_LIMIT);
  const videoInfo = new BoundedCache<VideoInfo>(VIDEO_METADATA_CACHE_LIMIT);
  const queue: Job[] = [];
  let running = 0;

  const cacheMedia = (path: string): string | null => {
    const url = deps.getMediaUrl(path);
    if (!url) return null;
    thumbs.set(path, url);
    return url;
  };

  function peekThumbnail(path: string): string | null {
    if (!path) return null;
    const hit = thumbs.get(path);
    if (hit !== undefined) return hit;
    if (DRAWN_IMAGE_EXTENSIONS.has(extensionOf(path))) return cacheMedia(path);
    return null;
  }

  async function nativePreview(path: string): Promise<string | null> {
    const data = await deps.getImageBase64(path);
    if (isDataImage(data)) {
      thumbs.set(path, data);
      return data;
    }
    return null;
  }

  async function generalRule(path: string): Promise<string | null> {
    const url = deps.getMediaUrl(path);
    if (url) {
      thumbs.set(path, url);
      return url;
    }
    try {
      return await nativePreview(path);
    } catch {
      return null;
    }
  }

  async function runJob(job: Job): Promise<string | null> {
    const { path } = job;
    if (job.isVideo) {
      const frame = await deps.generateThumbnail(path);
      if (frame) {
        thumbs.set(path, frame);
        return frame;
      }
      return null;
    }
    const ext = extensionOf(path);
    if (DRAWN_IMAGE_EXTENSIONS.has(ext)) return cacheMedia(path);
    if (ext === 'pdf') {
      try {
        const native = await nativePreview(path);
        if (native) return native;
      } catch {
        /* the page renders it itself below */
      }
      try {
        const rendered = await deps.pdfThumbnail(deps.getMediaUrl(path));
        if (rendered) {
          thumbs.set(path, rendered);
          return rendered;
        }
      } catch {
        /* no preview */
      }
      return null;
    }
    if (PREVIEW_IMAGE_EXTENSIONS.has(ext)) {
      const native = await nativePreview(path);
      if (native) return native;
      return generalRule(path);
    }
    return generalRule(path);
  }

  function pump(): void {
    while (running < THUMBNAIL_JOB_CONCURRENCY && queue.length > 0) {
      const job = queue.shift()!;
      if (isJobCancelled(job)) {
        job.done(null);
        continue;
      }
      running++;
      const finish = (url: string | null) => {
        running--;
        job.done(url);
        pump();
      };
      runJob(job).then(finish, () => finish(null));
    }
  }

  function getThumbnail(path: string, isVideo = false, isCancelled?: () => boolean): Promise<string | null> {
    if (!path) return Promise.resolve(null);
    const hit = thumbs.get(path);
    if (hit !== undefined) return Promise.resolve(hit);
    if (!isVideo && DRAWN_IMAGE_EXTENSIONS.has(extensionOf(path))) return Promise.resolve(cacheMedia(path));
    return new Promise((resolve) => {
      queue.push({ path, isVideo, done: resolve, isCancelled });
      pump();
    });
  }

  async function getCachedVideoMetadata(path: string): Promise<VideoInfo> {
    if (!path) return { duration: 0 };
    const hit = videoInfo.get(path);
    if (hit) return hit;
    try {
      const info = await deps.getVideoMetadata(path);
      if (info && typeof info === 'object' && Object.keys(info).length > 0) {
        videoInfo.set(path, info);
        return info;
      }
    } catch {
      /* nothing cached: the next request asks again */
    }
    return { duration: 0 };
  }

  function clearThumbnailCaches(): void {
    thumbs.clear();
    videoInfo.clear();
  }

  function evictThumbnail(path: string): void {
    thumbs.delete(path);
    videoInfo.delete(path);
  }

  return {
    peekThumbnail,
    getThumbnail,
    getCachedVideoMetadata,
    clearThumbnailCaches,
    evictThumbnail,
    /** For tests and diagnostics. */
    stats: () => ({ running, queued: queue.length, cached: thumbs.size, videoCached: videoInfo.size }),
  };
}

export type ThumbnailService = ReturnType<typeof createThumbnailService>;

const defaultService = createThumbnailService({
  getMediaUrl: bridge.getMediaUrl,
  getImageBase64: bridge.getImageBase64,
  generateThumbnail: bridge.generateThumbnail,
  getVideoMetadata: bridge.getVideoMetadata,
  pdfThumbnail: (source) => pdfThumbnail(source),
});

export const peekThumbnail = defaultService.peekThumbnail;
export const getThumbnail = defaultService.getThumbnail;
export const getCachedVideoMetadata = defaultService.getCachedVideoMetadata;
export const clearThumbnailCaches = defaultService.clearThumbnailCaches;
export const evictThumbnail = defaultService.evictThumbnail;
export { pdfThumbnail };
