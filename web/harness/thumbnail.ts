// Browser-test harness: the page's own preview service under the page's script policy.
import { getThumbnail, pdfThumbnail } from '../src/lib/thumbnails';

declare global {
  interface Window {
    __harness?: { getThumbnail: typeof getThumbnail; pdfThumbnail: typeof pdfThumbnail };
  }
}

window.__harness = { getThumbnail, pdfThumbnail };
