// The "Video & Engine" tab: the video engine's state and install, and the default video encoding.
import * as bridge from '../../lib/bridge';
import { errorText } from '../../lib/errors';
import type { CompressionSettings, CompressionSettingsValue } from '../../stores/settings';
import type { ToastApi } from '../../components/toast/ToastProvider';
import { Bar, Card } from '../../components/controls';
import { TabHeader } from './GeneralTab';

export interface EngineState {
  status: 'checking' | 'available' | 'missing' | 'error' | 'downloading';
  progress: Partial<bridge.FfmpegDownloadProgress> | null;
  error: string | null;
}

const VIDEO_CHOICES: { label: string; key: string; fallback: string; choices: [string, string][] }[] = [
  {
    label: 'Resolution Baseline',
    key: 'videoResolution',
    fallback: '720p',
    choices: [
      ['original', 'Original (Keep source resolution)'],
      ['4k', '4K Ultra HD (3840 x 2160)'],
      ['1080p', '1080p Full HD (1920 x 1080)'],
      ['720p', '720p HD (1280 x 720) — Recommended'],
      ['480p', '480p SD (854 x 480) — Smallest size'],
    ],
  },
  {
    label: 'Codec Acceleration',
    key: 'videoCodec',
    fallback: 'h264',
    choices: [
      ['h264', 'H.264 (Universal Hardware VideoToolbox / NVENC)'],
      ['h265', 'H.265 / HEVC (High Efficiency)'],
    ],
  },
  {
    label: 'Default Video Format',
    key: 'videoFormat',
    fallback: 'mp4',
    choices: [
      ['mp4', 'MP4 (Standard)'],
      ['webm', 'WebM (Web Optimized)'],
      ['mkv', 'MKV (Matroska)'],
      ['mov', 'MOV (QuickTime)'],
    ],
  },
  {
    label: 'Audio Stream Mode',
    key: 'videoAudio',
    fallback: 'keep',
    choices: [
      ['keep', 'Keep Source Audio (Default)'],
      ['mute', 'Strip Audio Track (Mute)'],
      ['aac', 'AAC Stereo 128k'],
      ['mp3', 'MP3 192k'],
    ],
  },
];

const crfWord = (crf: number) =>
  crf <= 20 ? 'Very High Quality' : crf <= 26 ? 'Balanced High Quality' : 'Smallest File Size';

export function MediaTab({
  settings,
  setSettings,
  engine,
  setEngine,
  platform,
  toast,
}: {
  settings: CompressionSettings;
  setSettings: CompressionSettingsValue['setSettings'];
  engine: EngineState;
  setEngine: (fn: (e: EngineState) => EngineState) => void;
  platform: string;
  toast: ToastApi;
}) {
  const install = async () => {
    setEngine((e) => ({ ...e, status: 'downloading', error: null }));
    bridge.trackEvent({ action: 'download_ffmpeg_click', category: 'FFmpeg', label: 'User started FFmpeg download' });
    try {
      const r = await bridge.downloadFFmpeg();
      if (r && r.success === true) {
        setEngine((e) => ({ ...e, status: 'available' }));
        bridge.trackEvent({ action: 'download_ffmpeg_success', category: 'FFmpeg', label: 'FFmpeg ready' });
        toast.success('FFmpeg local core engine is ready for GPU video compression.', { title: 'Engine Ready' });
      } else {
        const error = r && typeof r.error === 'string' ? r.error : '';
        setEngine((e) => ({ ...e, status: 'error', error }));
        bridge.trackEvent({ action: 'download_ffmpeg_fail', category: 'FFmpeg', label: error });
      }
    } catch (e) {
      const error = errorText(e);
      setEngine((s) => ({ ...s, status: 'error', error }));
      bridge.trackEvent({ action: 'download_ffmpeg_error', category: 'FFmpeg', label: error });
    }
  };
  const crf = typeof settings.videoCrf === 'number' ? settings.videoCrf : 23;
  const percent = typeof engine.progress?.percent === 'number' ? engine.progress.percent : 0;

  return (
    <div data-testid="tab-panel-media" className="space-y-6">
      <TabHeader
        title="Video & Audio Engine"
        line="Hardware acceleration, FFmpeg native engine status, and default encoding parameters"
      />
      <Card testId="engine-status">
        <div className="flex items-start justify-between gap-4">
          <div>
            <div className="flex items-center gap-2">
              <h3 className="font-semibold text-slate-800">Local FFmpeg Core Engine</h3>
              {engine.status === 'available' ? (
                <span className="rounded-full bg-green-100 px-2 py-0.5 text-xs font-semibold text-green-700">
                  Active &amp; Ready
                </span>
              ) : null}
            </div>
            <p className="text-sm text-slate-500">
              Executes GPU-accelerated video re-encoding, audio extraction, and MP4/WebM conversions locally
            </p>
          </div>
          <div className="shrink-0 text-sm">
            {engine.status === 'checking' ? <span className="text-slate-500">Verifying...</span> : null}
            {engine.status === 'missing' || engine.status === 'error' ? (
              <button
                type="button"
                onClick={() => void install()}
                className="rounded-lg bg-indigo-600 px-3 py-1.5 font-semibold text-white hover:bg-indigo-700"
              >
                Install Engine
              </button>
            ) : null}
            {engine.status === 'available' ? (
              <span className="font-medium text-slate-700">
                {platform === 'darwin' ? 'Apple VideoToolbox GPU' : 'NVIDIA / Intel QSV'}
              </span>
            ) : null}
          </div>
        </div>
        {engine.status === 'downloading' && engine.progress ? (
          <div className="mt-4 space-y-1">
            <div className="flex justify-between text-xs font-medium text-slate-600">
              <span>Downloading Core Engine...</span>
              <span>{percent}%</span>
            </div>
            <Bar percent={percent} />
          </div>
        ) : null}
        {engine.status === 'error' && engine.error ? (
          <p data-testid="engine-error" className="mt-3 text-sm text-red-600">
            Engine download error: {engine.error}
          </p>
        ) : null}
      </Card>
      <Card>
        <h3 className="mb-4 font-semibold text-slate-800">Default Video Encoding Configurations</h3>
        <div className="grid gap-4 md:grid-cols-2">
          {VIDEO_CHOICES.map((c) => (
            <label key={c.key} className="text-sm">
              <span className="mb-1 block font-medium text-slate-700">{c.label}</span>
              <select
                value={typeof settings[c.key] === 'string' ? (settings[c.key] as string) : c.fallback}
                onChange={(e) => setSettings((s) => ({ ...s, [c.key]: e.target.value }))}
                className="w-full rounded-lg border border-slate-300 px-2 py-1.5"
              >
                {c.choices.map(([v, text]) => (
                  <option key={v} value={v}>
                    {text}
                  </option>
                ))}
              </select>
            </label>
          ))}
          <label className="text-sm md:col-span-2">
            <span className="mb-1 block font-medium text-slate-700">Video Quality / CRF (CRF {crf})</span>
            <div className="flex items-center gap-3">
              <input
                type="range"
                min={18}
                max={32}
                step={1}
                value={crf}
                onChange={(e) => setSettings((s) => ({ ...s, videoCrf: Number(e.target.value) }))}
                className="flex-1"
              />
              <span className="w-44 text-xs text-slate-500">{crfWord(crf)}</span>
            </div>
          </label>
        </div>
      </Card>
    </div>
  );
}
