import { useLocation } from 'react-router';
import { dragRegion } from '../lib/shell';
import { useUser } from '../stores/user';
import { UpdateBanner } from './UpdateBanner';

export function TopBar() {
  const { offlineMode } = useUser();
  // The sign-in page is dark to its top edge: the window's drag strip takes its colour there.
  const dark = useLocation().pathname === '/login';
  return (
    <div className="sticky top-0 z-30">
      {offlineMode && (
        <div data-testid="offline-line" className="w-full bg-amber-100 px-4 py-1.5 text-xs text-amber-900">
          <strong>Working Offline</strong>
          {
            ' — Compression runs 100% locally on your device! Login authentication & account sync will resume automatically when internet returns.'
          }
        </div>
      )}
      <UpdateBanner />
      <header
        {...dragRegion}
        data-testid="top-header"
        className={`h-3 w-full ${dark ? 'bg-slate-950' : 'bg-white/80 backdrop-blur-xl'}`}
      />
    </div>
  );
}
