// The videos section: resolution, container or sound extraction, codec and sound.
import type { CompressionSettings as Settings } from '../../stores/settings';
import { chip, fieldLabel, Section, selectCls } from './parts';

export const VIDEO_RESOLUTIONS = ['480p', '720p', '1080p', '4k'];
const AUDIO_FORMATS = new Set(['mp3', 'm4a', 'wav']);

export function VideosSection({
  settings,
  update,
  open,
  onToggle,
}: {
  settings: Settings;
  update: (changes: Partial<Settings>) => void;
  open: boolean;
  onToggle: () => void;
}) {
  const videoFormat = String(settings.videoFormat || 'mp4');
  const videoRes = String(settings.videoResolution || '720p');
  return (
    <Section name="Videos" summary={`${videoRes} • ${videoFormat}`} open={open} onToggle={onToggle}>
      <div>
        <label className={fieldLabel} htmlFor="cs-res">
          Resolution
        </label>
        <select
          id="cs-res"
          className={selectCls}
          value={videoRes}
          onChange={(e) => update({ videoResolution: e.target.value })}
        >
          <option value="480p">480p</option>
          <option value="720p">720p (HD)</option>
          <option value="1080p">1080p (FHD)</option>
          <option value="4k">4K (UHD)</option>
        </select>
      </div>
      <div>
        <label className={fieldLabel} htmlFor="cs-vformat">
          Format
        </label>
        <select
          id="cs-vformat"
          className={selectCls}
          value={videoFormat}
          onChange={(e) => update({ videoFormat: e.target.value })}
        >
          <optgroup label="Video Formats">
            <option value="mp4">MP4 (Universal)</option>
            <option value="webm">WEBM (Web & SEO)</option>
            <option value="mov">MOV (Apple)</option>
            <option value="mkv">MKV (Container)</option>
            <option value="gif">GIF (Animated)</option>
          </optgroup>
          <optgroup label="Audio Extraction">
            <option value="mp3">MP3 (Audio Extract)</option>
            <option value="m4a">M4A (AAC Audio)</option>
            <option value="wav">WAV (Lossless Audio)</option>
          </optgroup>
        </select>
      </div>
      {AUDIO_FORMATS.has(videoFormat) ? (
        <div>
          <label className={fieldLabel} htmlFor="cs-abr">
            Audio Quality
          </label>
          <select
            id="cs-abr"
            className={selectCls}
            value={String(settings.audioBitrate || '192k')}
            onChange={(e) => update({ audioBitrate: e.target.value })}
          >
            <option value="128k">128 kbps (Standard)</option>
            <option value="192k">192 kbps (High Quality)</option>
            <option value="320k">320 kbps (Max Quality)</option>
          </select>
          <p className="mt-1 text-[11px] text-slate-500">Extracts pure audio track from video file</p>
        </div>
      ) : (
        <>
          <div>
            <span className={fieldLabel}>Codec</span>
            <div className="flex gap-1.5">
              {[
                ['h264', 'H.264'],
                ['h265', 'H.265'],
              ].map(([v, l]) => (
                <button
                  key={v}
                  type="button"
                  className={chip((settings.videoCodec || 'h264') === v)}
                  onClick={() => update({ videoCodec: v })}
                >
                  {l}
                </button>
              ))}
            </div>
          </div>
          <div>
            <span className={fieldLabel}>Audio</span>
            <div className="flex gap-1.5">
              {[
                ['keep', 'Keep Audio'],
                ['mute', 'Mute Audio'],
              ].map(([v, l]) => (
                <button
                  key={v}
                  type="button"
                  className={chip((settings.videoAudio || 'keep') === v)}
                  onClick={() => update({ videoAudio: v })}
                >
                  {l}
                </button>
              ))}
            </div>
          </div>
        </>
      )}
    </Section>
  );
}
