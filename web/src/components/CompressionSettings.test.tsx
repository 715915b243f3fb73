import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';

vi.mock('../lib/pdfThumbnail', () => ({ pdfThumbnail: vi.fn(async () => null) }));

import {
  CompressionSettings,
  isQualityStepChosen,
  isTargetPickChosen,
  parseTargetMB,
  sectionForNames,
} from './CompressionSettings';
import { ToastProvider } from './toast/ToastProvider';
import { FilesProvider, useFiles } from '../stores/files';
import { CompressionSettingsProvider, useCompressionSettings, type CompressionSettings as S } from '../stores/settings';
import { installFakeShell, removeFakeShell } from '../test/fakeShell';

describe('panel rules', () => {
  it.each<[string[], string | null]>([
    [['a.pdf', 'b.PDF'], 'PDF Documents'],
    [['a.mp4', 'b.ts', 'c.3gp'], 'Videos'],
    [['a.gif', 'b.apng'], 'GIFs & Animations'],
    [['a.pdf', 'b.jpg'], null],
    [['a.mts'], null],
    [[], null],
  ])('%j opens %s', (names, section) => expect(sectionForNames(names)).toBe(section));

  it('a quality step is chosen within 7, a size pick within 0.2', () => {
    expect([68, 63, 62, 77, 78].map((q) => isQualityStepChosen(q, 70))).toEqual([true, true, false, true, false]);
    expect([24.5, 24.31, 24.29].map((t) => isTargetPickChosen(t, 24.5))).toEqual([true, true, false]);
  });

  it('a typed size target that is not a number is 24.5 MB', () => {
    expect([parseTargetMB('abc'), parseTargetMB(''), parseTargetMB('12.5')]).toEqual([24.5, 24.5, 12.5]);
  });
});

const current = {} as { settings: S; files: ReturnType<typeof useFiles> };
function Probe() {
  const { settings } = useCompressionSettings();
  const files = useFiles();
  useEffect(() => {
    current.settings = settings;
    current.files = files;
  });
  return null;
}
const mount = () =>
  render(
    <ToastProvider>
      <FilesProvider>
        <CompressionSettingsProvider>
          <CompressionSettings />
          <Probe />
        </CompressionSettingsProvider>
      </FilesProvider>
    </ToastProvider>,
  );

describe('the settings panel', () => {
  beforeEach(() => {
    localStorage.clear();
    installFakeShell();
  });
  afterEach(() => {
    cleanup();
    removeFakeShell();
  });

  it('an unknown stored resolution shows as 720p at once', () => {
    localStorage.setItem('lastCompressionSettings', JSON.stringify({ videoResolution: 'original', quality: 60 }));
    mount();
    expect(current.settings).toEqual({ videoResolution: '720p', quality: 60 });
  });

  it('a preset from its chip, then a direct edit clears the selection', () => {
    mount();
    const select = screen.getByTestId('preset-select') as HTMLSelectElement;
    expect(select.value).toBe('');
    fireEvent.click(screen.getByText('Discord (<25M)'));
    expect(select.value).toBe('Discord / Slack');
    expect(current.settings).toMatchObject({
      mode: 'target',
      targetSizeMode: true,
      targetSizeMB: 24.5,
      outputFormat: 'original',
    });
    fireEvent.click(screen.getByText('High'));
    expect(current.settings.quality).toBe(85);
    expect(select.value).toBe('');
  });

  it('saving under an existing name replaces it at the end; deleting clears the selection', () => {
    localStorage.setItem('customCompressionPresets', JSON.stringify([{ name: 'Mine', quality: 1 }, { name: 'Other' }]));
    mount();
    fireEvent.click(screen.getByText('Save preset'));
    fireEvent.change(screen.getByLabelText('Preset name'), { target: { value: '  Mine ' } });
    fireEvent.click(screen.getByText('Save Preset'));
    const stored = JSON.parse(localStorage.getItem('customCompressionPresets')!);
    expect(stored.map((p: { name: string }) => p.name)).toEqual(['Other', 'Mine']);
    expect(stored[1]).toMatchObject({ badge: 'Custom', isCustom: true, quality: 75 });
    expect((screen.getByTestId('preset-select') as HTMLSelectElement).value).toBe('Mine');
    fireEvent.click(screen.getByTitle('Delete preset "Mine"'));
    expect((screen.getByTestId('preset-select') as HTMLSelectElement).value).toBe('');
    expect(JSON.parse(localStorage.getItem('customCompressionPresets')!)).toEqual([{ name: 'Other' }]);
  });

  it('the save form takes the focus, and Tab stays in it instead of reaching the preset list', () => {
    mount();
    const select = screen.getByTestId('preset-select') as HTMLSelectElement;
    const before = { ...current.settings };
    fireEvent.click(screen.getByText('Save preset'));
    const name = screen.getByLabelText('Preset name');
    expect(document.activeElement).toBe(name);
    expect(select.tabIndex).toBe(-1);
    fireEvent.change(name, { target: { value: 'Mine' } });
    // Tab walks the name, Cancel, Save Preset, then back to the name; Shift+Tab the other way.
    const walk = (shift: boolean) => {
      fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: shift });
      return (document.activeElement as HTMLElement).textContent || document.activeElement!.getAttribute('aria-label');
    };
    expect([walk(false), walk(false), walk(false)]).toEqual(['Cancel', 'Save Preset', 'Preset name']);
    expect(walk(true)).toBe('Save Preset');
    expect(select.value).toBe('');
    expect(current.settings).toEqual(before);
    fireEvent.click(screen.getByText('Cancel'));
    expect(select.tabIndex).toBe(0);
  });

  it('a queue of PDFs opens their section; one JPEG more leaves it open', () => {
    mount();
    const open = () => document.querySelector('[data-open="true"]')?.getAttribute('data-section');
    expect(open()).toBe('Images');
    act(() => current.files.addFiles([{ name: 'a.pdf', path: '/a.pdf' }]));
    expect(open()).toBe('PDF Documents');
    act(() => current.files.addFiles([{ name: 'b.jpg', path: '/b.jpg' }]));
    expect(open()).toBe('PDF Documents');
    // A progress update changes no name and leaves a section the user opened alone.
    fireEvent.click(screen.getByText('Videos'));
    act(() => current.files.updateFile('/a.pdf', { status: 'Done' }));
    expect(open()).toBe('Videos');
  });

  it('the renaming preview shows the first queued name', () => {
    mount();
    act(() => current.files.addFiles([{ name: 'IMG_7.jpg', path: '/IMG_7.jpg' }]));
    fireEvent.click(screen.getByText('Output & Renaming'));
    fireEvent.click(screen.getByRole('switch', { name: 'Filename Renaming' }));
    fireEvent.change(screen.getByPlaceholderText('e.g. min_'), { target: { value: 'min_' } });
    fireEvent.change(screen.getByPlaceholderText('e.g. IMG_'), { target: { value: 'IMG_' } });
    expect(screen.getByTestId('rename-preview').textContent).toBe('IMG_7.jpg → min_IMG_7.jpg');
    fireEvent.change(screen.getByPlaceholderText('e.g. Photo_'), { target: { value: 'P_' } });
    expect(screen.getByTestId('rename-preview').textContent).toBe('IMG_7.jpg → min_P_7.jpg');
  });
});
