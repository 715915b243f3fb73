// First-page PDF previews rendered in the page with pdf.js.
import type { PDFDocumentProxy } from 'pdfjs-dist/legacy/build/pdf.mjs';
import workerUrl from 'pdfjs-dist/legacy/build/pdf.worker.min.mjs?url';

type PdfJs = typeof import('pdfjs-dist/legacy/build/pdf.mjs');

// pdf.js is read when the first preview is asked for, not with every window's page: it is most of the
// page's script, and most windows never show a PDF.
let loading: Promise<PdfJs> | null = null;
function loadPdfJs(): Promise<PdfJs> {
  loading ??= import('pdfjs-dist/legacy/build/pdf.mjs').then(
    (pdfjs) => {
      try {
        pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;
      } catch {
        /* without a worker pdf.js falls back to parsing on the main thread */
      }
      return pdfjs;
    },
    (e: unknown) => {
      loading = null; // the next preview tries again
      throw e;
    },
  );
  return loading;
}

export function pdfScale(width: number, height: number, maxWidth = 480, maxHeight = 480): number {
  const s = Math.min(maxWidth / Math.max(width, 1), maxHeight / Math.max(height, 1), 2);
  return Math.max(s, 0.2);
}

export async function pdfThumbnail(
  source: string | Uint8Array | ArrayBuffer | null | undefined,
  maxWidth = 480,
  maxHeight = 480,
): Promise<string | null> {
  if (!source || (typeof source !== 'string' && source.byteLength === 0)) return null;
  let doc: PDFDocumentProxy | null = null;
  try {
    const pdfjs = await loadPdfJs();
    const common = { verbosity: 0, stopAtErrors: false, isEvalSupported: false };
    const task =
      typeof source === 'string'
        ? pdfjs.getDocument({ url: source, ...common })
        : pdfjs.getDocument({ data: source instanceof Uint8Array ? source : new Uint8Array(source), ...common });
    doc = await task.promise;
    if (doc.numPages < 1) return null;
    const page = await doc.getPage(1);
    const natural = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: pdfScale(natural.width, natural.height, maxWidth, maxHeight) });
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.floor(viewport.width));
    canvas.height = Math.max(1, Math.floor(viewport.height));
    const ctx = canvas.getContext('2d', { alpha: false });
    if (!ctx) return null;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    await page.render({ canvas, canvasContext: ctx, viewport }).promise;
    return canvas.toDataURL('image/jpeg', 0.85);
  } catch (e) {
    console.warn('[pdfThumbnail] Failed to render PDF thumbnail:', e);
    return null;
  } finally {
    if (doc) {
      try {
        await doc.destroy();
      } catch {
        /* ignored */
      }
    }
  }
}
