import { useCallback, useEffect, useState } from 'react';
import {
  closeWindow,
  getPlatform,
  isWindowMaximized,
  maximizeWindow,
  minimizeWindow,
  onWindowResized,
} from '../lib/bridge';
import { dragRegion } from '../lib/shell';
import { Icon } from './icons';

export const SIDEBAR_WIDTH_CLASSES = 'w-14 sm:w-16 md:w-20 lg:w-24';

export function TitleBar() {
  const platform = getPlatform();
  const [maximized, setMaximized] = useState(false);

  const refresh = useCallback(() => {
    void isWindowMaximized().then(setMaximized);
  }, []);

  useEffect(() => {
    refresh();
    return onWindowResized(refresh);
  }, [refresh]);

  const toggle = useCallback(() => {
    void maximizeWindow();
    window.setTimeout(refresh, 100);
  }, [refresh]);

  if (platform === 'darwin') {
    const dot = 'group flex h-3 w-3 items-center justify-center rounded-full text-black/60';
    return (
      <div
        {...dragRegion}
        data-testid="title-bar"
        className="fixed inset-x-0 top-0 z-50 flex h-10 items-center gap-2 px-4"
      >
        <button type="button" title="Close" className={`${dot} bg-[#FF5F56]`} onClick={() => void closeWindow()}>
          <span className="hidden group-hover:block">
            <Icon name="x" size={8} strokeWidth={3} />
          </span>
        </button>
        <button type="button" title="Minimize" className={`${dot} bg-[#FFBD2E]`} onClick={() => void minimizeWindow()}>
          <span className="hidden group-hover:block">
            <Icon name="minimize" size={8} strokeWidth={3} />
          </span>
        </button>
        <button type="button" title="Zoom / Maximize" className={`${dot} bg-[#27C93F]`} onClick={toggle}>
          <span className="hidden group-hover:block">
            <Icon name="maximize" size={8} strokeWidth={3} />
          </span>
        </button>
      </div>
    );
  }

  const button =
    'flex h-7 w-10 items-center justify-center rounded-md text-slate-300 transition-colors hover:bg-white/10';
  return (
    <div
      data-testid="title-bar"
      className="pointer-events-none fixed inset-x-0 top-0 z-50 flex h-11 items-center bg-transparent"
    >
      <div className={`${SIDEBAR_WIDTH_CLASSES} h-full shrink-0`} />
      <div
        {...dragRegion}
        data-testid="title-drag"
        className="pointer-events-auto h-full flex-1"
        onDoubleClick={toggle}
      />
      <div className="pointer-events-auto flex items-center gap-1 pr-2">
        <button
          type="button"
          title="Minimize"
          aria-label="Minimize"
          className={button}
          onClick={() => void minimizeWindow()}
        >
          <Icon name="minimize" size={14} />
        </button>
        <button
          type="button"
          title={maximized ? 'Restore' : 'Maximize'}
          aria-label={maximized ? 'Restore' : 'Maximize'}
          className={button}
          onClick={toggle}
        >
          <Icon name={maximized ? 'restore' : 'maximize'} size={13} />
        </button>
        <button
          type="button"
          title="Close"
          aria-label="Close"
          className={`${button} hover:bg-red-500 hover:text-white`}
          onClick={() => void closeWindow()}
        >
          <Icon name="x" size={14} />
        </button>
      </div>
    </div>
  );
}
