import { dragRegion } from '../lib/shell';
import { useUser } from '../stores/user';
import { UpdateBanner } from './UpdateBanner';

export function TopBar() {
  const { offlineMode } = useUser();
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
      <header {...dragRegion} data-testid="top-header" className="h-3 w-full bg-white/80 backdrop-blur-xl" />
    </div>
  );
}
