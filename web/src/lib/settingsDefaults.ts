export interface CompressionSettings {
  mode: string;
  quality: number;
  onlyIfSmaller: boolean;
  targetSizeMode: boolean;
  targetSizeMB: number;
  targetSizeUnit: string;
  resize: { width: number | string; height: number | string };
  maintainAspectRatio: boolean;
  outputFormat: string;
  outputFolder: string;
  outputMode: string;
  preserveFolderStructure: boolean;
  includeEmptyFolders: boolean;
  copyUncompressed: boolean;
  keepOriginalFilename: boolean;
  filenameOptions: { replaceFrom: string; replaceTo: string; prefix: string; suffix: string; enabled: boolean };
  metadata: {
    enabled: boolean;
    copyExif: boolean;
    copyIptc: boolean;
    copyXmp: boolean;
    preserveColorProfile: boolean;
    keepTimestamps: boolean;
  };
  videoResolution: string;
  videoCrf: number;
  videoFormat: string;
  videoCodec: string;
  videoFramerate: string;
  videoAudio: string;
  audioBitrate?: string;
  gifOptimization?: string;
  pdfProfile?: string;
  [key: string]: unknown;
}

export const DEFAULT_COMPRESSION_SETTINGS: Readonly<CompressionSettings> = Object.freeze({
  mode: 'lossy',
  quality: 75,
  onlyIfSmaller: true,
  targetSizeMode: false,
  targetSizeMB: 24.5,
  targetSizeUnit: 'MB',
  resize: { width: '', height: '' },
  maintainAspectRatio: true,
  outputFormat: 'jpeg',
  outputFolder: '',
  outputMode: 'folder',
  preserveFolderStructure: true,
  includeEmptyFolders: true,
  copyUncompressed: true,
  keepOriginalFilename: true,
  filenameOptions: { replaceFrom: '', replaceTo: '', prefix: '', suffix: '', enabled: false },
  metadata: {
    enabled: true,
    copyExif: true,
    copyIptc: true,
    copyXmp: true,
    preserveColorProfile: true,
    keepTimestamps: true,
  },
  videoResolution: '720p',
  videoCrf: 23,
  videoFormat: 'mp4',
  videoCodec: 'h264',
  videoFramerate: 'original',
  videoAudio: 'keep',
});

/** A fresh deep copy, so no screen can change the defaults through a nested object. */
export function defaultSettings(): CompressionSettings {
  return JSON.parse(JSON.stringify(DEFAULT_COMPRESSION_SETTINGS)) as CompressionSettings;
}
