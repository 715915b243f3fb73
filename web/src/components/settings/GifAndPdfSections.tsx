// The animated GIF and the PDF sections: one choice each.
import type { CompressionSettings as Settings } from '../../stores/settings';
import { fieldLabel, Section, selectCls } from './parts';

const GIF_SUMMARY: Record<string, string> = { smart: 'Smart Compress', lossless: 'Lossless', webp: 'Animated WebP' };
const PDF_SUMMARY: Record<string, string> = {
  ebook: 'E-Book (Standard)',
  screen: 'Screen (150 DPI)',
  print: 'Print (300 DPI)',
  grayscale: 'Grayscale Scan',
};

interface SectionProps {
  settings: Settings;
  update: (changes: Partial<Settings>) => void;
  open: boolean;
  onToggle: () => void;
}

export function GifSection({ settings, update, open, onToggle }: SectionProps) {
  const gif = String(settings.gifOptimization || 'smart');
  return (
    <Section name="GIFs & Animations" summary={GIF_SUMMARY[gif] ?? 'Smart Compress'} open={open} onToggle={onToggle}>
      <div>
        <label className={fieldLabel} htmlFor="cs-gif">
          Optimization Mode
        </label>
        <select
          id="cs-gif"
          className={selectCls}
          value={gif}
          onChange={(e) => update({ gifOptimization: e.target.value })}
        >
          <option value="smart">Smart Compress (Lossy GIF optimization)</option>
          <option value="lossless">Lossless (Palette deduplication only)</option>
          <option value="webp">Convert to Animated WebP (90% smaller)</option>
        </select>
        <p className="mt-1 text-[11px] text-slate-500">
          Optimizes color palettes and reduces frame redundancy while maintaining smooth playback.
        </p>
      </div>
    </Section>
  );
}

export function PdfSection({ settings, update, open, onToggle }: SectionProps) {
  const pdf = String(settings.pdfProfile || 'ebook');
  return (
    <Section name="PDF Documents" summary={PDF_SUMMARY[pdf] ?? 'E-Book (Standard)'} open={open} onToggle={onToggle}>
      <div>
        <label className={fieldLabel} htmlFor="cs-pdf">
          Compression Profile
        </label>
        <select id="cs-pdf" className={selectCls} value={pdf} onChange={(e) => update({ pdfProfile: e.target.value })}>
          <option value="screen">Screen (150 DPI — Best for email / web sharing)</option>
          <option value="ebook">E-Book (Standard — Balanced text & images)</option>
          <option value="print">Print (300 DPI — High quality preservation)</option>
          <option value="grayscale">Grayscale / B&W Scan (Government & Visa Portals &lt;2MB)</option>
        </select>
        <p className="mt-1 text-[11px] text-slate-500">
          Cleans redundant fonts, deduplicates streams, and optimizes embedded images.
        </p>
      </div>
    </Section>
  );
}
