// One queued file's own settings, laid over the batch's options for that file.
import { useState } from 'react';
import { useToast } from './toast/ToastProvider';
import { useFileOverrides, useFilesActions } from '../stores/files';
import { entryKey, type QueueFile } from '../lib/queue';
import { useCompressionSettings } from '../stores/settings';
import { Icon } from './icons';
import { Modal } from './Modal';
import { SETTINGS_VIDEO_EXTENSIONS } from '../lib/formats.gen';

const MODAL_VIDEO_TYPES = new Set([...SETTINGS_VIDEO_EXTENSIONS].map((e) => e.toUpperCase()));

export const isVideoForSettings = (f: QueueFile) => MODAL_VIDEO_TYPES.has(String(f.type ?? '').toUpperCase());

const VIDEO_DEFAULTS = { videoCrf: 23, videoResolution: '', videoFormat: '', videoAudio: 'keep', videoCodec: 'h264' };
const IMAGE_DEFAULTS = { quality: 75, outputFormat: 'original' };

type Fields = Record<string, string | number>;

/** Each field: the stored override, else the settings, else the form's default. */
export function initialFields(
  defaults: Fields,
  stored: Record<string, unknown> | undefined,
  settings: Record<string, unknown>,
): Fields {
  const out: Fields = {};
  for (const [k, d] of Object.entries(defaults)) {
    const v = stored && k in stored ? stored[k] : k in settings ? settings[k] : d;
    out[k] = typeof v === 'number' || typeof v === 'string' ? v : d;
  }
  return out;
}

export const crfLabel = (crf: number) =>
  crf <= 20 ? 'Very High Quality' : crf <= 26 ? 'Balanced' : 'High Compression';
export const qualityLabel = (q: number) => (q >= 80 ? 'High' : q >= 50 ? 'Balanced' : 'Aggressive');

const select = 'w-full rounded-lg border border-slate-200 bg-white px-3 py-2 text-sm text-slate-800';
const label = 'mb-1 block text-xs font-semibold text-slate-600';

export function PerFileSettingsModal({ file, onClose }: { file: QueueFile; onClose: () => void }) {
  const key = entryKey(file);
  const overrides = useFileOverrides();
  const { setFileOverride, clearFileOverride } = useFilesActions();
  const { settings } = useCompressionSettings();
  const { success, info } = useToast();
  const video = isVideoForSettings(file);
  const [fields, setFields] = useState<Fields>(() =>
    initialFields(video ? VIDEO_DEFAULTS : IMAGE_DEFAULTS, overrides[key], settings),
  );
  const set = (k: string, v: string | number) => setFields((f) => ({ ...f, [k]: v }));

  const apply = () => {
    setFileOverride(key, fields);
    success(`Custom compression settings applied to "${file.name}".`, { title: 'Settings Saved' });
    onClose();
  };
  const reset = () => {
    clearFileOverride(key);
    info(`Reset "${file.name}" to global project settings.`, { title: 'Reset to Global' });
    onClose();
  };

  const crf = Number(fields.videoCrf);
  const q = Number(fields.quality);
  return (
    <Modal onClose={onClose} labelledBy="per-file-title" testId="per-file-settings">
      <div className="flex items-start justify-between gap-3 border-b border-slate-100 px-5 py-4">
        <div className="min-w-0">
          <h2 id="per-file-title" className="text-base font-bold text-slate-900">
            {video ? 'Video Settings' : 'Image Settings'}
          </h2>
          <div className="truncate text-xs text-slate-500">{file.name}</div>
        </div>
        <button type="button" aria-label="Close" className="text-slate-400 hover:text-slate-700" onClick={onClose}>
          <Icon name="x" size={18} />
        </button>
      </div>
      <div className="space-y-4 px-5 py-4">
        {video ? (
          <>
            <div>
              <label className={label} htmlFor="pf-crf">
                Compression Level (CRF): {crf} <span className="font-normal text-slate-400">{crfLabel(crf)}</span>
              </label>
              <input
                id="pf-crf"
                type="range"
                min={16}
                max={36}
                value={crf}
                onChange={(e) => set('videoCrf', Number(e.target.value))}
                className="w-full"
              />
              <div className="flex justify-between text-[10px] text-slate-400">
                <span>16 (Max Quality)</span>
                <span>23 (Default)</span>
                <span>36 (Smallest Size)</span>
              </div>
            </div>
            <div>
              <label className={label} htmlFor="pf-res">
                Resolution
              </label>
              <select
                id="pf-res"
                className={select}
                value={fields.videoResolution}
                onChange={(e) => set('videoResolution', e.target.value)}
              >
                <option value="">Same as source (Auto)</option>
                <option value="4k">4K (3840 × 2160)</option>
                <option value="1080p">1080p Full HD (1920 × 1080)</option>
                <option value="720p">720p HD (1280 × 720)</option>
                <option value="480p">480p SD (854 × 480)</option>
              </select>
            </div>
            <div>
              <label className={label} htmlFor="pf-container">
                Container Format
              </label>
              <select
                id="pf-container"
                className={select}
                value={fields.videoFormat}
                onChange={(e) => set('videoFormat', e.target.value)}
              >
                <option value="">Original</option>
                <option value="mp4">MP4 (H.264 / AAC)</option>
                <option value="webm">WebM (VP9)</option>
                <option value="mkv">MKV</option>
                <option value="mov">MOV</option>
              </select>
            </div>
            <div>
              <label className={label} htmlFor="pf-codec">
                Video Codec
              </label>
              <select
                id="pf-codec"
                className={select}
                value={fields.videoCodec}
                onChange={(e) => set('videoCodec', e.target.value)}
              >
                <option value="h264">H.264 (Universal)</option>
                <option value="h265">H.265 / HEVC (High Efficiency)</option>
              </select>
            </div>
            <div>
              <label className={label} htmlFor="pf-audio">
                Audio Track
              </label>
              <select
                id="pf-audio"
                className={select}
                value={fields.videoAudio}
                onChange={(e) => set('videoAudio', e.target.value)}
              >
                <option value="keep">🔊 Keep Audio</option>
                <option value="mute">🔇 Remove / Mute Audio</option>
              </select>
            </div>
          </>
        ) : (
          <>
            <div>
              <label className={label} htmlFor="pf-quality">
                Quality: {q}% <span className="font-normal text-slate-400">{qualityLabel(q)}</span>
              </label>
              <input
                id="pf-quality"
                type="range"
                min={10}
                max={100}
                value={q}
                onChange={(e) => set('quality', Number(e.target.value))}
                className="w-full"
              />
              <div className="flex justify-between text-[10px] text-slate-400">
                <span>10% (Smallest)</span>
                <span>75% (Recommended)</span>
                <span>100% (Lossless)</span>
              </div>
            </div>
            <div>
              <label className={label} htmlFor="pf-format">
                Output Format
              </label>
              <select
                id="pf-format"
                className={select}
                value={fields.outputFormat === 'original' ? '' : fields.outputFormat}
                onChange={(e) => set('outputFormat', e.target.value)}
              >
                <option value="">Original</option>
                <option value="jpeg">JPEG (.jpg)</option>
                <option value="png">PNG (.png)</option>
                <option value="webp">WebP (.webp)</option>
                <option value="avif">AVIF (.avif)</option>
              </select>
            </div>
          </>
        )}
      </div>
      <div className="flex flex-wrap items-center justify-between gap-2 border-t border-slate-100 px-5 py-3">
        <button type="button" className="text-xs font-semibold text-slate-500 hover:text-slate-800" onClick={reset}>
          Reset to Global Defaults
        </button>
        <div className="flex gap-2">
          <button
            type="button"
            className="rounded-lg px-3 py-2 text-sm font-semibold text-slate-600 hover:bg-slate-100"
            onClick={onClose}
          >
            Cancel
          </button>
          <button
            type="button"
            className="rounded-lg bg-indigo-600 px-4 py-2 text-sm font-semibold text-white hover:bg-indigo-700"
            onClick={apply}
          >
            Apply Settings
          </button>
        </div>
      </div>
    </Modal>
  );
}
