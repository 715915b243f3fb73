// Tells how a batch ended that an earlier main window started and did not live to see answer.
import { useEffect, useState } from 'react';
import { followBatchProgress } from '../../lib/batch';
import { getBatchCompressionHistory, openOutputFolder } from '../../lib/bridge';
import { showFolderLabel } from '../../lib/platformNames';
import { findUnseenBatch, markBatchSeen, PAGE_ID, readBatchMark, type UnseenBatch } from '../../lib/unseenBatch';
import { Icon } from '../../components/icons';

/** After the last file's event, the batch's record is written; it is looked for this long after. */
const RECORD_WAITS_MS = [1000, 5000];

export default function UnseenBatchNotice() {
  const [unseen, setUnseen] = useState<UnseenBatch | null>(null);

  useEffect(() => {
    const mark = readBatchMark();
    if (!mark || mark.page === PAGE_ID) return;
    let live = true;
    let found = false;
    const timers: number[] = [];
    const look = async () => {
      if (!live || found) return;
      const history = await getBatchCompressionHistory(null).catch(() => null);
      const batch = live && !found ? findUnseenBatch(mark, history) : null;
      if (!batch) return;
      found = true;
      markBatchSeen(mark);
      setUnseen(batch);
    };
    void look();
    // Still running: its files' events reach this window too; the last one means it is about to be recorded.
    const off = followBatchProgress((p) => {
      if (typeof p.total !== 'number' || typeof p.completed !== 'number' || p.completed < p.total) return;
      for (const ms of RECORD_WAITS_MS) timers.push(window.setTimeout(() => void look(), ms));
    });
    return () => {
      live = false;
      off();
      for (const t of timers) window.clearTimeout(t);
    };
  }, []);

  if (!unseen) return null;
  return (
    <div
      data-testid="unseen-batch"
      role="status"
      className="mb-3 flex items-center gap-3 rounded-(--panel-radius) border border-indigo-200 bg-indigo-50 px-4 py-3 text-sm text-indigo-900"
    >
      <Icon name="info" size={18} className="shrink-0 text-indigo-500" />
      <span className="min-w-0 flex-1 break-words">{unseen.text}</span>
      {unseen.folder && (
        <button
          type="button"
          className="shrink-0 rounded-lg border border-indigo-300 bg-white px-3 py-1 text-xs font-semibold hover:bg-indigo-100"
          onClick={() =>
            void openOutputFolder(unseen.folder as string).catch((e) => console.error('Failed to open the folder:', e))
          }
        >
          {showFolderLabel()}
        </button>
      )}
      <button
        type="button"
        title="Dismiss"
        className="shrink-0 rounded-md p-1 text-indigo-400 hover:bg-indigo-100"
        onClick={() => setUnseen(null)}
      >
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}
