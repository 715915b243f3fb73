// The "General" tab: where outputs go, and the keep-awake, drop zone, notification and rating switches.
import type { ReactNode } from 'react';
import * as bridge from '../../lib/bridge';
import type { CompressionSettings } from '../../stores/settings';
import type { CompressionSettingsValue } from '../../stores/settings';
import type { ToastApi } from '../../components/toast/ToastProvider';
import { Card, Toggle } from '../../components/controls';

export function TabHeader({ title, line }: { title: string; line: string }) {
  return (
    <header className="mb-6">
      <h2 className="text-2xl font-bold text-slate-900">{title}</h2>
      <p className="mt-1 text-sm text-slate-500">{line}</p>
    </header>
  );
}

export function SwitchRow({
  title,
  line,
  on,
  onChange,
  extra,
}: {
  title: string;
  line: string;
  on: boolean;
  onChange: (v: boolean) => void;
  extra?: ReactNode;
}) {
  return (
    <div className="flex items-center justify-between gap-4 py-3">
      <div>
        <div className="flex items-center gap-2 font-medium text-slate-800">
          {title}
          {extra}
        </div>
        <p className="text-sm text-slate-500">{line}</p>
      </div>
      <Toggle on={on} onChange={onChange} label={title} />
    </div>
  );
}

function Check({
  label,
  note,
  checked,
  onChange,
}: {
  label: string;
  note: string;
  checked: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <label className="flex cursor-pointer items-start gap-3 text-sm">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} className="mt-1" />
      <span>
        <span className="font-medium text-slate-800">{label}</span>
        <span className="block text-slate-500">{note}</span>
      </span>
    </label>
  );
}

/** The keep-awake state as the inhibitor answered it: on is "Active" only while sleep is blocked. */
export function InsomniaBadge({ on, sleepBlocked }: { on: boolean; sleepBlocked: boolean | null }) {
  const [text, look] = !on
    ? ['Off', 'bg-slate-100 text-slate-500']
    : sleepBlocked === false
      ? ['Sleep not blocked', 'bg-amber-100 text-amber-800']
      : ['Active', 'bg-green-100 text-green-700'];
  return (
    <span
      data-testid="insomnia-badge"
      title={
        on && sleepBlocked === false ? 'The switch is on, but this system did not let sleep be blocked' : undefined
      }
      className={`rounded-full px-2 py-0.5 text-xs ${look}`}
    >
      {text}
    </span>
  );
}

export function GeneralTab(props: {
  settings: CompressionSettings;
  setSettings: CompressionSettingsValue['setSettings'];
  insomnia: boolean;
  setInsomnia: (v: boolean) => void;
  /** What the inhibitor answered: whether sleep is blocked now; null when the answer did not say. */
  sleepBlocked: boolean | null;
  setSleepBlocked: (v: boolean | null) => void;
  dropzoneVisible: boolean;
  setDropzoneVisible: (v: boolean) => void;
  dropzonePinned: boolean;
  setDropzonePinned: (v: boolean) => void;
  notify: boolean;
  setNotify: (v: boolean) => void;
  feedback: boolean;
  setFeedback: (v: boolean) => void;
  toast: ToastApi;
}) {
  const { settings, setSettings, toast } = props;
  const inPlace = settings.outputMode === 'inplace';
  const folder = typeof settings.outputFolder === 'string' ? settings.outputFolder : '';
  const set = (patch: Partial<CompressionSettings>) => setSettings((s) => ({ ...s, ...patch }));

  const chooseFolder = async () => {
    try {
      const path = await bridge.selectOutputFolder();
      if (typeof path !== 'string' || !path) return;
      set({ outputFolder: path });
      toast.success(`Files will export to: ${path}`, { title: 'Export Folder Set' });
    } catch (e) {
      console.error('Failed to choose the output folder:', e);
    }
  };

  const toggleInsomnia = async (on: boolean) => {
    props.setInsomnia(on);
    try {
      await bridge.setInsomniaEnabled(on);
    } catch (e) {
      console.error('Failed to set keep-awake:', e);
      props.setInsomnia(!on);
      return;
    }
    bridge.trackEvent({ action: 'toggle_insomnia', category: 'Settings', label: on ? 'Enabled' : 'Disabled' });
    if (!on) {
      props.setSleepBlocked(false);
      toast.info('Normal system sleep behavior restored.', { title: 'Insomnia Inactive' });
      return;
    }
    // The switch's answer comes once the system has granted or refused the block: say which.
    const status = (await bridge.getInsomniaStatus().catch(() => null)) as { sleepBlocked?: unknown } | null;
    props.setSleepBlocked(typeof status?.sleepBlocked === 'boolean' ? status.sleepBlocked : null);
    if (status?.sleepBlocked === false)
      toast.warning('Keep-awake is on, but this system did not let sleep be blocked.', { title: 'Insomnia Active' });
    else toast.success('System sleep will be blocked during active encoding jobs.', { title: 'Insomnia Active' });
  };

  const toggleDropzone = async (on: boolean) => {
    props.setDropzoneVisible(on);
    try {
      await bridge.toggleFloatingDropzone(on);
    } catch (e) {
      console.error('Failed to toggle the drop zone:', e);
      props.setDropzoneVisible(!on);
      return;
    }
    bridge.trackEvent({ action: 'toggle_floating_dropzone', category: 'Settings', label: on ? 'Enabled' : 'Disabled' });
  };

  const togglePinned = async (on: boolean) => {
    props.setDropzonePinned(on);
    try {
      await bridge.setPopoverPinned(on);
    } catch (e) {
      console.error('Failed to pin the drop zone:', e);
      props.setDropzonePinned(!on);
    }
  };

  const testAlert = async () => {
    let answer: unknown = null;
    try {
      answer = await bridge.showNotification({
        title: '⚡ Quorvane',
        body: 'Test alert: Desktop completion notifications are active and working!',
      });
    } catch (e) {
      console.error('Failed to show the test notification:', e);
    }
    if (answer === true) toast.success('Check your desktop notification center.', { title: 'Notification Triggered' });
    else toast.info('Notification dispatched to OS.', { title: 'Notification Sent' });
  };

  const tile = (value: 'folder' | 'inplace', icon: string, title: string, tag: string, text: string) => {
    const chosen = value === 'inplace' ? inPlace : !inPlace;
    return (
      <button
        type="button"
        data-testid={`output-mode-${value}`}
        aria-pressed={chosen}
        onClick={() => set({ outputMode: value })}
        className={`rounded-2xl border-2 p-4 text-left ${chosen ? 'border-indigo-500 bg-indigo-50' : 'border-slate-200 hover:border-slate-300'}`}
      >
        <div className="text-2xl">{icon}</div>
        <div className="mt-2 font-semibold text-slate-800">{title}</div>
        <span
          className={`mt-1 inline-block rounded-full px-2 py-0.5 text-xs font-semibold ${value === 'inplace' ? 'bg-amber-100 text-amber-800' : 'bg-green-100 text-green-700'}`}
        >
          {tag}
        </span>
        <p className="mt-2 text-sm text-slate-500">{text}</p>
      </button>
    );
  };

  return (
    <div data-testid="tab-panel-general" className="space-y-6">
      <TabHeader
        title="General Preferences"
        line="Configure primary destination folders, sleep behavior, and system alerts"
      />
      <Card>
        <h3 className="font-semibold text-slate-800">Output Mode &amp; Destination</h3>
        <p className="mb-4 text-sm text-slate-500">
          Choose whether to export optimized assets to a new directory or replace originals in-place
        </p>
        <div className="grid gap-3 md:grid-cols-2">
          {tile(
            'folder',
            '📁',
            'Export to New Folder',
            'Recommended & Safe',
            'Saves optimized files to a selected directory. Preserves original files untouched.',
          )}
          {tile(
            'inplace',
            '⚠️',
            'Optimize In-Place',
            'Overwrites Originals',
            'Replaces original files directly. Permanent: original master quality cannot be recovered.',
          )}
        </div>
        {!inPlace ? (
          <div data-testid="folder-options" className="mt-5 space-y-4">
            <div className="flex items-center justify-between gap-3">
              <div className="min-w-0">
                <div className="font-medium text-slate-800">Destination Folder</div>
                <p className="text-sm text-slate-500">Folder where optimized files will be written</p>
                <p data-testid="destination-folder" className="mt-1 truncate font-mono text-xs text-slate-600">
                  {folder || 'Not selected (will prompt before compression)'}
                </p>
              </div>
              <div className="flex shrink-0 gap-2">
                {folder ? (
                  <button
                    type="button"
                    onClick={() => {
                      set({ outputFolder: '' });
                      toast.info('Quorvane will prompt you for an output destination when compressing.', {
                        title: 'Export Folder Cleared',
                      });
                    }}
                    className="rounded-lg px-3 py-1.5 text-sm text-slate-600 hover:bg-slate-100"
                  >
                    Clear
                  </button>
                ) : null}
                <button
                  type="button"
                  onClick={() => void chooseFolder()}
                  className="rounded-lg border border-slate-300 px-3 py-1.5 text-sm font-medium hover:bg-slate-50"
                >
                  {folder ? 'Change...' : 'Choose Folder...'}
                </button>
              </div>
            </div>
            <Check
              label="Preserve folder structure"
              note="Recreates the exact nested subfolder hierarchy and retains original filenames for seamless drop-in replacement."
              checked={settings.preserveFolderStructure !== false}
              onChange={(v) => set({ preserveFolderStructure: v })}
            />
            {settings.preserveFolderStructure !== false ? (
              <div className="pl-7">
                <Check
                  label="Include empty subfolders"
                  note="Recreates empty folders and copies non-media files to ensure an identical, 1:1 mirror of the source directory."
                  checked={settings.includeEmptyFolders !== false}
                  onChange={(v) => set({ includeEmptyFolders: v })}
                />
              </div>
            ) : null}
            <Check
              label="Copy uncompressed files (0% savings)"
              note="When a file cannot be compressed further without losing quality, copies the original file to the destination folder so your output stays 100% complete."
              checked={settings.copyUncompressed !== false}
              onChange={(v) => set({ copyUncompressed: v })}
            />
          </div>
        ) : (
          <div
            data-testid="inplace-warning"
            className="mt-5 rounded-xl border border-amber-200 bg-amber-50 p-4 text-sm text-amber-900"
          >
            <div className="font-semibold">⚠️ Warning: Original Files Will Be Permanently Replaced</div>
            <p className="mt-1">
              If you ever want to recompress with different settings, different formats, or higher resolution later, you
              will <strong>not be able to recover your original master files</strong>.
            </p>
            <p className="mt-2">
              💡 <strong>Suggested:</strong> Use <em>Export to New Folder</em> with <em>Preserve folder structure</em>,
              test your website/app, then replace the folder.
            </p>
            <button
              type="button"
              onClick={() => set({ outputMode: 'folder' })}
              className="mt-3 rounded-lg bg-amber-600 px-3 py-1.5 font-semibold text-white hover:bg-amber-700"
            >
              Switch to Safe Mode
            </button>
          </div>
        )}
      </Card>
      <Card className="divide-y divide-slate-100">
        <SwitchRow
          title="Insomnia Mode"
          line="Prevents computer sleep or screen timeout during long batch encode jobs"
          on={props.insomnia}
          onChange={(v) => void toggleInsomnia(v)}
          extra={<InsomniaBadge on={props.insomnia} sleepBlocked={props.sleepBlocked} />}
        />
        <SwitchRow
          title="Desktop Floating Dropzone"
          line="Always-on-top desktop target to drag and compress files from any app"
          on={props.dropzoneVisible}
          onChange={(v) => void toggleDropzone(v)}
        />
        <SwitchRow
          title="Keep Dropzone on Top"
          line="Pins the drop zone above other windows, also while you work in this one"
          on={props.dropzonePinned}
          onChange={(v) => void togglePinned(v)}
        />
        <SwitchRow
          title="Completion Banner Alerts"
          line="Send a system notification alert when large batch queue processing finishes"
          on={props.notify}
          onChange={props.setNotify}
          extra={
            <button
              type="button"
              onClick={() => void testAlert()}
              className="text-xs font-medium text-indigo-600 hover:underline"
            >
              Test Alert
            </button>
          }
        />
        <SwitchRow
          title="Batch Feedback & Rating Prompt"
          line="Display the star rating banner on the compression success screen to rate quality"
          on={props.feedback}
          onChange={props.setFeedback}
        />
      </Card>
    </div>
  );
}
