import { describe, expect, it, vi } from 'vitest';

vi.mock('./pdfThumbnail', () => ({ pdfThumbnail: vi.fn(async () => null), pdfScale: () => 1 }));

import {
  BoundedCache,
  createThumbnailService,
  THUMBNAIL_CACHE_LIMIT,
  tilePictureSide,
  tilePictureUrl,
  type ThumbnailDeps,
} from './thumbnails';

const flush = () => new Promise((r) => setTimeout(r, 0));

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function deps(over: Partial<ThumbnailDeps> = {}): ThumbnailDeps {
  return {
    getMediaUrl: (p) => `media://localhost${p}`,
    getImageBase64: vi.fn(async () => 'data:image/jpeg;base64,AA'),
    generateThumbnail: vi.fn(async () => 'data:image/jpeg;base64,VV'),
    getVideoMetadata: vi.fn(async () => ({ duration: 3 })),
    pdfThumbnail: vi.fn(async () => 'data:image/jpeg;base64,PDF'),
    ...over,
  };
}

describe('BoundedCache', () => {
  it('the 3001st entry evicts the first, even after a read', () => {
    const c = new BoundedCache<string>(THUMBNAIL_CACHE_LIMIT);
    for (let i = 0; i < THUMBNAIL_CACHE_LIMIT; i++) c.set(`/f${i}`, `u${i}`);
    expect(c.get('/f0')).toBe('u0');
    c.set('/f3000', 'u3000');
    expect(c.size).toBe(THUMBNAIL_CACHE_LIMIT);
    expect(c.has('/f0')).toBe(false);
    expect(c.has('/f1')).toBe(true);
    c.set('/f1', 'again');
    c.set('/f3001', 'x');
    expect(c.has('/f1')).toBe(false);
  });
});

describe('thumbnail service', () => {
  it('direct images never enter the queue and are cached', async () => {
    const d = deps();
    const s = createThumbnailService(d);
    expect(s.peekThumbnail('')).toBeNull();
    expect(s.peekThumbnail('/a.PNG')).toBe('media://localhost/a.PNG');
    expect(await s.getThumbnail('/b.jpg')).toBe('media://localhost/b.jpg');
    expect(s.peekThumbnail('/c.heic')).toBeNull();
    expect(s.stats().cached).toBe(2);
    expect(d.getImageBase64).not.toHaveBeenCalled();
  });

  it('never more than 16 jobs outstanding; jobs run in order', async () => {
    const pending: { path: string; d: ReturnType<typeof deferred<string>> }[] = [];
    let outstanding = 0;
    let peak = 0;
    const s = createThumbnailService(
      deps({
        getImageBase64: (path) => {
          outstanding++;
          peak = Math.max(peak, outstanding);
          const d = deferred<string>();
          pending.push({ path, d });
          return d.promise.finally(() => outstanding--);
        },
      }),
    );
    const results = Array.from({ length: 40 }, (_, i) => s.getThumbnail(`/img${i}.heic`));
    await flush();
    expect(pending).toHaveLength(16);
    expect(s.stats()).toMatchObject({ running: 16, queued: 24 });
    while (pending.length) {
      const next = pending.shift()!;
      next.d.resolve(`data:image/png;base64,${next.path}`);
      await flush();
    }
    const urls = await Promise.all(results);
    expect(peak).toBe(16);
    expect(urls[39]).toBe('data:image/png;base64,/img39.heic');
    expect(s.stats()).toMatchObject({ running: 0, queued: 0, cached: 40 });
  });

  it('a cancelled job is skipped when its turn comes', async () => {
    const gates: ReturnType<typeof deferred<string>>[] = [];
    const calls: string[] = [];
    const s = createThumbnailService(
      deps({
        getImageBase64: (path) => {
          calls.push(path);
          const d = deferred<string>();
          gates.push(d);
          return d.promise;
        },
      }),
    );
    const first = Array.from({ length: 16 }, (_, i) => s.getThumbnail(`/x${i}.tif`));
    let gone = false;
    const skipped = s.getThumbnail('/skipped.tif', false, () => gone);
    const kept = s.getThumbnail('/kept.tif', false, () => false);
    gone = true;
    gates[0]!.resolve('data:image/png;base64,0');
    await flush();
    expect(await skipped).toBeNull();
    expect(calls).not.toContain('/skipped.tif');
    expect(calls).toContain('/kept.tif');
    gates.forEach((g) => g.resolve('data:image/png;base64,z'));
    await Promise.all([...first, kept]);
  });

  it('a failing job completes with null and frees its slot', async () => {
    const s = createThumbnailService(deps({ getImageBase64: async () => Promise.reject('decode failed') }));
    expect(await s.getThumbnail('/a.heic')).toBeNull();
    expect(s.stats().running).toBe(0);
  });

  it('a native HEIC answer that is no image falls back to the media address', async () => {
    const s = createThumbnailService(deps({ getImageBase64: async () => 'oops' }));
    expect(await s.getThumbnail('/a.heic')).toBe('media://localhost/a.heic');
  });

  it('PDF: native preview first, then pdf.js, else null without caching', async () => {
    const native = deps();
    expect(await createThumbnailService(native).getThumbnail('/d.pdf')).toBe('data:image/jpeg;base64,AA');
    expect(native.pdfThumbnail).not.toHaveBeenCalled();

    const fallback = deps({ getImageBase64: async () => Promise.reject('no preview') });
    const s = createThumbnailService(fallback);
    expect(await s.getThumbnail('/d.pdf')).toBe('data:image/jpeg;base64,PDF');
    expect(fallback.pdfThumbnail).toHaveBeenCalledWith('media://localhost/d.pdf');

    const broken = deps({ getImageBase64: async () => '', pdfThumbnail: async () => null });
    const b = createThumbnailService(broken);
    expect(await b.getThumbnail('/bad.pdf')).toBeNull();
    expect(b.stats().cached).toBe(0);
  });

  it('videos use a native frame; no frame gives null', async () => {
    const d = deps({ generateThumbnail: vi.fn(async () => null) });
    const s = createThumbnailService(d);
    expect(await s.getThumbnail('/v.mp4', true)).toBeNull();
    const ok = createThumbnailService(deps());
    expect(await ok.getThumbnail('/v.mp4', true)).toBe('data:image/jpeg;base64,VV');
    expect(await ok.getThumbnail('/v.mp4', true)).toBe('data:image/jpeg;base64,VV');
  });

  it('video information: cached when present, {duration: 0} and asked again otherwise', async () => {
    const getVideoMetadata = vi
      .fn()
      .mockRejectedValueOnce('FFmpeg missing')
      .mockResolvedValueOnce(null)
      .mockResolvedValue({ duration: 7 });
    const s = createThumbnailService(deps({ getVideoMetadata }));
    expect(await s.getCachedVideoMetadata('')).toEqual({ duration: 0 });
    expect(await s.getCachedVideoMetadata('/v.mp4')).toEqual({ duration: 0 });
    expect(await s.getCachedVideoMetadata('/v.mp4')).toEqual({ duration: 0 });
    expect(await s.getCachedVideoMetadata('/v.mp4')).toEqual({ duration: 7 });
    expect(await s.getCachedVideoMetadata('/v.mp4')).toEqual({ duration: 7 });
    expect(getVideoMetadata).toHaveBeenCalledTimes(3);
  });

  it('clear and evict forget entries', async () => {
    const d = deps();
    const s = createThumbnailService(d);
    await s.getThumbnail('/a.heic');
    await s.getCachedVideoMetadata('/v.mp4');
    s.evictThumbnail('/a.heic');
    await s.getThumbnail('/a.heic');
    expect(d.getImageBase64).toHaveBeenCalledTimes(2);
    s.clearThumbnailCaches();
    expect(s.stats()).toMatchObject({ cached: 0, videoCached: 0 });
  });
});

describe('tile pictures', () => {
  it.each<[string, string]>([
    ['media://localhost/a/b%20c.jpg', 'media://localhost/a/b%20c.jpg?thumbnail=512'],
    ['media://localhost/a/B.JPEG', 'media://localhost/a/B.JPEG?thumbnail=512'],
    ['media://localhost/a/c.png', 'media://localhost/a/c.png?thumbnail=512'],
    ['media://localhost/a/c.webp', 'media://localhost/a/c.webp?thumbnail=512'],
    ['media://localhost/a/d.gif', 'media://localhost/a/d.gif'],
    ['media://localhost/a/e.svg', 'media://localhost/a/e.svg'],
    ['media://localhost/a/f.pdf', 'media://localhost/a/f.pdf'],
    ['media://localhost/a/x#y.jpg', 'media://localhost/a/x#y.jpg'],
    ['data:image/jpeg;base64,AAAA', 'data:image/jpeg;base64,AAAA'],
    ['http://127.0.0.1:4000/t/v.mp4', 'http://127.0.0.1:4000/t/v.mp4'],
  ])('%s draws %s', (url, drawn) => expect(tilePictureUrl(url, 512)).toBe(drawn));

  it.each<[number, number, number]>([
    [1200, 1, 512], // a quarter is 300 px; 1.5 of it, in steps of 128
    [800, 1, 384], // 240 px at least
    [1200, 2, 1024],
    [2560, 1, 1024], // never above 1024
    [1200, 0, 512],
  ])('a window %i wide at ratio %d asks %i', (width, ratio, side) => expect(tilePictureSide(width, ratio)).toBe(side));
});
