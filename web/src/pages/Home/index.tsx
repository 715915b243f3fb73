// The Home page: the queue beside the settings column, the progress overlay while a batch runs, and
// the batch's results once it has answered.
import { lazy, memo, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { useFiles } from '../../stores/files';
// In the page's own chunk: fetched on the first click it would hold the first batch's overlay back.
import CompressionProgressOverlay from './CompressionProgressOverlay';
import UnseenBatchNotice from './UnseenBatchNotice';

const CompressionQueue = lazy(() => import('./CompressionQueue'));
const CompressionSettings = lazy(() => import('../../components/CompressionSettings'));
const CompressActionBar = lazy(() => import('./CompressActionBar'));
const CompressionSummary = lazy(() => import('./CompressionSummary'));

const Loading = ({ text = 'Loading...' }: { text?: string }) => (
  <div className="flex h-full min-h-24 items-center justify-center text-sm text-slate-400">{text}</div>
);

/** The fade shows while more than 20 px of the column lie below its visible part. */
const FADE_THRESHOLD_PX = 20;

// Memoised: the page redraws on every progress update, the settings column need not.
const SettingsColumn = memo(function SettingsColumn() {
  const scroller = useRef<HTMLDivElement>(null);
  const [fade, setFade] = useState(false);
  const check = useCallback(() => {
    const el = scroller.current;
    if (el) setFade(el.scrollHeight - el.scrollTop - el.clientHeight > FADE_THRESHOLD_PX);
  }, []);
  useEffect(() => {
    const el = scroller.current;
    window.addEventListener('resize', check);
    // The panel's own size changes (a section opening) count like a resize.
    const ro = typeof ResizeObserver !== 'undefined' && el ? new ResizeObserver(check) : null;
    if (ro && el) {
      ro.observe(el);
      if (el.firstElementChild) ro.observe(el.firstElementChild);
    }
    return () => {
      window.removeEventListener('resize', check);
      ro?.disconnect();
    };
  }, [check]);
  return (
    <aside data-testid="settings-column" className="flex w-[300px] shrink-0 flex-col gap-3 xl:w-[340px]">
      <h2 className="text-sm font-extrabold uppercase tracking-wide text-slate-500">Settings</h2>
      <div className="relative min-h-0 flex-1">
        <div ref={scroller} onScroll={check} className="h-full overflow-y-auto pr-1">
          <div>
            <Suspense fallback={<Loading text="Loading settings..." />}>
              <CompressionSettings />
            </Suspense>
          </div>
        </div>
        {fade && (
          <div
            data-testid="settings-fade"
            className="pointer-events-none absolute inset-x-0 bottom-0 h-10 bg-gradient-to-t from-white to-transparent"
          />
        )}
      </div>
      <Suspense fallback={<Loading />}>
        <CompressActionBar />
      </Suspense>
    </aside>
  );
});

export default function HomePage() {
  const { compressionSummary, isGlobalCompressing } = useFiles();
  if (compressionSummary) {
    return (
      <div data-testid="page-home" className="h-full">
        <Suspense fallback={<Loading />}>
          <CompressionSummary />
        </Suspense>
      </div>
    );
  }
  return (
    <div data-testid="page-home" className="flex h-full min-h-0 gap-4 p-4">
      <section className="flex min-h-0 min-w-0 flex-1 flex-col">
        <UnseenBatchNotice />
        <div className="min-h-0 flex-1">
          <Suspense fallback={<Loading />}>
            <CompressionQueue />
          </Suspense>
        </div>
      </section>
      <SettingsColumn />
      {isGlobalCompressing && <CompressionProgressOverlay />}
    </div>
  );
}
