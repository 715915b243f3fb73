// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  fileCount,
  formatBytes,
  formatLabel,
  formatDateTime,
  formatDuration,
  formatPercent,
  savedPercent,
  savedPercentText,
  savedPercentWhole,
} from './format';

describe('formatters', () => {
  it.each([
    [0, undefined, '0 B'],
    [null, undefined, '0 B'],
    [undefined, undefined, '0 B'],
    [512, undefined, '512 B'],
    [1024, undefined, '1 KB'],
    [1536, undefined, '1.5 KB'],
    [1234567, undefined, '1.18 MB'],
    [1234567, 0, '1 MB'],
    [1234567, -3, '1 MB'],
    [5 * 1024 ** 3, undefined, '5 GB'],
    [2.5 * 1024 ** 4, 1, '2.5 TB'],
    [3 * 1024 ** 5, undefined, '3072 TB'],
  ])('formatBytes(%s, %s) = %s', (bytes, decimals, out) => {
    expect(formatBytes(bytes as number, decimals)).toBe(out);
  });

  it.each([
    [0, '0s'],
    [undefined, '0s'],
    [5, '5.0s'],
    [59.94, '59.9s'],
    [60, '1.0m'],
    [150, '2.5m'],
    [3600, '1.0h'],
    [5400, '1.5h'],
  ])('formatDuration(%s) = %s', (s, out) => {
    expect(formatDuration(s as number)).toBe(out);
  });

  it.each([
    [null, undefined, '0%'],
    [undefined, undefined, '0%'],
    ['', undefined, '0%'],
    ['abc', undefined, '0%'],
    [NaN, undefined, '0%'],
    [12, undefined, '12%'],
    [12.345, undefined, '12.3%'],
    [12.345, 2, '12.35%'],
    [12.0, 2, '12%'],
    ['45.5', undefined, '45.5%'],
    [-3.25, 1, '-3.3%'],
  ])('formatPercent(%s, %s) = %s', (v, d, out) => {
    expect(formatPercent(v as number, d)).toBe(out);
  });

  it('formatDateTime', () => {
    expect(formatDateTime(null)).toBe('-');
    expect(formatDateTime(undefined)).toBe('-');
    const t = new Date(2024, 0, 2, 3, 4, 5);
    expect(formatDateTime(t.getTime())).toBe(`${t.toLocaleDateString()} ${t.toLocaleTimeString()}`);
  });
});

describe('format names and counts', () => {
  it.each([
    ['jpg', 'JPEG'],
    ['JPEG', 'JPEG'],
    ['.jpg', 'JPEG'],
    ['tif', 'TIFF'],
    ['webp', 'WEBP'],
    ['Original', 'ORIGINAL'],
  ])('%s is named %s', (given, label) => expect(formatLabel(given)).toBe(label));

  it.each([
    [0, '0 files'],
    [1, '1 file'],
    [2, '2 files'],
    [12000, '12,000 files'],
  ])('%i: %s', (n, text) => expect(fileCount(n)).toBe(text));
});

describe('saved percentage', () => {
  it.each([
    [200, 100, 50],
    [100, 150, -50],
    [0, 5, 0],
    [-1, 5, 0],
    [3, 2, 100 / 3],
  ])('%d bytes to %d save %d%%', (original, compressed, percent) => {
    expect(savedPercent(original, compressed)).toBeCloseTo(percent, 12);
  });
  it.each([
    // An exact half rounds up, as the native savedPercentage does: 1 - 27/40 would fall just below 32.5.
    [40, 27, 33],
    [200, 199, 1],
    [1000, 995, 1],
    [1000, 996, 0],
    [3, 2, 33],
    [100, 150, -50],
    [0, 0, 0],
  ])('whole: %d to %d shows %d', (original, compressed, shown) => {
    expect(savedPercentWhole(original, compressed)).toBe(shown);
  });
  it.each([
    [3, 2, 2, '33.33'],
    [3, 2, 1, '33.3'],
    [0, 0, 1, '0.0'],
    [1000, 1001, 1, '-0.1'],
    [200, 199, 2, '0.50'],
  ])('text: %d to %d with %d decimals shows %s', (original, compressed, digits, shown) => {
    expect(savedPercentText(original, compressed, digits)).toBe(shown);
  });
});
