// The "Clipboard & Hotkeys" tab: the fixed global hotkey's switch and the clipboard flow's options.
import * as bridge from '../../lib/bridge';
import type { ToastApi } from '../../components/toast/ToastProvider';
import { Card } from '../../components/controls';
import { SwitchRow, TabHeader } from './GeneralTab';

export interface ClipboardSettings {
  autoWriteback: boolean;
  notifyOnCompress: boolean;
  globalShortcutEnabled: boolean;
  globalShortcutKey: string;
  outputFormat: string;
  quality: number;
  [k: string]: unknown;
}

export const DEFAULT_CLIPBOARD_SETTINGS: ClipboardSettings = {
  autoWriteback: true,
  notifyOnCompress: true,
  globalShortcutEnabled: false,
  globalShortcutKey: 'CommandOrControl+Alt+C',
  outputFormat: 'original',
  quality: 80,
};

/** The desktop's name in the hotkey line. */
export function desktopName(platform: string): string {
  if (platform === 'darwin') return 'macOS';
  if (platform === 'win32') return 'Windows';
  return 'Linux';
}

export function ClipboardTab({
  clipboard,
  setClipboard,
  platform,
  toast,
}: {
  clipboard: ClipboardSettings;
  setClipboard: (c: ClipboardSettings) => void;
  platform: string;
  toast: ToastApi;
}) {
  const change = async (key: 'globalShortcutEnabled' | 'autoWriteback' | 'notifyOnCompress', value: boolean) => {
    const before = clipboard;
    const next = { ...clipboard, [key]: value };
    setClipboard(next);
    try {
      await bridge.updateClipboardSettings(next);
    } catch (e) {
      console.error('Failed to update clipboard settings:', e);
      setClipboard(before);
      return;
    }
    bridge.trackEvent({
      action: 'update_clipboard_settings',
      category: 'Settings',
      label: JSON.stringify({ [key]: value }),
    });
    toast.success('Clipboard preferences saved.', { title: 'Clipboard Settings Updated' });
  };
  const mac = platform === 'darwin';
  return (
    <div data-testid="tab-panel-clipboard" className="space-y-6">
      <TabHeader
        title="Clipboard & Global Shortcuts"
        line="Compress copied screenshots and images instantly without opening the app window"
      />
      <Card className="divide-y divide-slate-100">
        <SwitchRow
          title="Global Compression Hotkey"
          line={`Trigger anywhere in ${desktopName(platform)} to compress the image currently in clipboard`}
          on={clipboard.globalShortcutEnabled === true}
          onChange={(v) => void change('globalShortcutEnabled', v)}
          extra={
            <kbd className="rounded border border-slate-300 bg-slate-50 px-1.5 py-0.5 text-xs">
              {mac ? '⌘ + Option + C' : 'Ctrl + Alt + C'}
            </kbd>
          }
        />
        <SwitchRow
          title="Auto Write-back to Clipboard"
          line="Automatically overwrite clipboard with the compressed version ready to paste"
          on={clipboard.autoWriteback === true}
          onChange={(v) => void change('autoWriteback', v)}
        />
        <SwitchRow
          title="Clipboard Completion Notification"
          line="Show a quick toast notification when clipboard compression finishes"
          on={clipboard.notifyOnCompress !== false}
          onChange={(v) => void change('notifyOnCompress', v)}
        />
      </Card>
    </div>
  );
}
