// The banner under the results' header that asks for a one-to-five star rating of the batch, with
// feedback tags and a note for low ratings; the rating goes to the batch's history record.
import { useEffect, useState } from 'react';
import { rateBatchCompression } from '../lib/bridge';
import {
  FEEDBACK_TAGS,
  FEEDBACK_WIDGET_EVENT,
  feedbackWidgetAllowed,
  isDismissed,
  RATING_LABELS,
  readBatchRating,
  starTooltip,
  writeBatchRating,
  writeDismissal,
} from '../lib/rating';
import { STORAGE_KEYS } from '../lib/storage';

const PULSE_AFTER_MS = 1500;
const PULSE_FOR_MS = 1800;

// The time a rating is kept with, taken when its call has gone through.
function ratedAt(): number {
  return Date.now();
}

interface BannerState {
  rating: number;
  tag: string | null;
  note: string;
  rated: boolean;
  dismissed: boolean;
}

function initialState(batchId: string | null): BannerState {
  const fresh = { rating: 0, tag: null, note: '', rated: false, dismissed: false };
  if (!batchId) return fresh;
  if (isDismissed(batchId)) return { ...fresh, dismissed: true };
  const stored = readBatchRating(batchId);
  if (stored)
    return { ...fresh, rating: stored.rating, tag: stored.tag ?? null, note: stored.feedbackText ?? '', rated: true };
  return fresh;
}

export function BatchRatingWidget({ batchId }: { batchId: string | null }) {
  const [state, setState] = useState<BannerState>(() => initialState(batchId));
  const [forId, setForId] = useState(batchId);
  const [hover, setHover] = useState(0);
  const [noteOpen, setNoteOpen] = useState(false);
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const [pulse, setPulse] = useState(false);
  const [allowed, setAllowed] = useState(feedbackWidgetAllowed);

  // A new batch starts the banner again.
  if (forId !== batchId) {
    setForId(batchId);
    setState(initialState(batchId));
    setHover(0);
    setNoteOpen(false);
    setDraft('');
    setPulse(false);
  }

  useEffect(() => {
    const follow = () => setAllowed(feedbackWidgetAllowed());
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === STORAGE_KEYS.showFeedbackWidget) follow();
    };
    window.addEventListener(FEEDBACK_WIDGET_EVENT, follow);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(FEEDBACK_WIDGET_EVENT, follow);
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  const visible = !!batchId && allowed && !state.dismissed;
  const unratedShown = visible && !state.rated;
  useEffect(() => {
    if (!unratedShown) return;
    let stop = 0;
    const start = window.setTimeout(() => {
      setPulse(true);
      stop = window.setTimeout(() => setPulse(false), PULSE_FOR_MS);
    }, PULSE_AFTER_MS);
    return () => {
      window.clearTimeout(start);
      window.clearTimeout(stop);
      setPulse(false);
    };
  }, [unratedShown, batchId]);

  if (!visible || !batchId) return null;

  /** Sends the rating; the stored copy is written only once the call went through. */
  const send = async (rating: number, details: { tag: string | null; note: string | null } | null) => {
    setSending(true);
    try {
      const answer = (await rateBatchCompression(batchId, rating, details?.tag ?? null, details?.note ?? null)) as {
        success?: unknown;
        error?: unknown;
        message?: unknown;
      } | null;
      if (answer && answer.success === false) throw new Error(String(answer.error ?? answer.message ?? 'not recorded'));
      writeBatchRating(
        batchId,
        details
          ? { rating, tag: details.tag, feedbackText: details.note ?? '', timestamp: ratedAt() }
          : { rating, timestamp: ratedAt() },
      );
    } catch (e) {
      console.error('[BatchRatingWidget] Failed to record the rating:', e);
    } finally {
      setSending(false);
    }
  };

  const rate = (n: number) => {
    setState((s) => ({ ...s, rating: n, rated: true, tag: null }));
    void send(n, null);
  };

  const chooseTag = (id: string) => {
    const tag = state.tag === id ? null : id;
    setState((s) => ({ ...s, tag }));
    void send(state.rating, { tag, note: state.note.trim() ? state.note.trim() : null });
  };

  const saveNote = () => {
    const note = draft.trim();
    if (!note) return;
    setState((s) => ({ ...s, note }));
    setNoteOpen(false);
    void send(state.rating, { tag: state.tag, note });
  };

  const dismiss = () => {
    writeDismissal(batchId);
    setState((s) => ({ ...s, dismissed: true }));
  };

  const shownLabel = hover ? RATING_LABELS[hover] : 'Click stars to rate';
  const good = state.rating >= 4;
  return (
    <div
      data-testid="rating-banner"
      data-rated={state.rated ? 'true' : 'false'}
      data-pulse={pulse ? 'true' : 'false'}
      className={`relative rounded-(--panel-radius) border border-indigo-100 bg-indigo-50/60 px-4 py-3 ${pulse ? 'animate-pulse' : ''}`}
    >
      <button
        type="button"
        title="Dismiss rating banner"
        onClick={dismiss}
        className="absolute right-2 top-2 rounded px-1.5 text-sm text-slate-400 hover:bg-white hover:text-slate-700"
      >
        ✕
      </button>
      {!state.rated ? (
        <div className="flex flex-wrap items-center gap-4">
          <span className="text-xl">⭐</span>
          <div>
            <div className="text-sm font-bold text-slate-800">How was this compression?</div>
            <div data-testid="rating-hint" className="text-xs text-slate-500">
              {shownLabel}
            </div>
          </div>
          <div className="flex gap-1" onMouseLeave={() => setHover(0)}>
            {[1, 2, 3, 4, 5].map((n) => (
              <button
                key={n}
                type="button"
                title={starTooltip(n)}
                disabled={sending}
                onMouseEnter={() => setHover(n)}
                onClick={() => rate(n)}
                className={`text-2xl leading-none ${n <= hover ? 'text-amber-400' : 'text-slate-300'} hover:scale-110`}
              >
                ★
              </button>
            ))}
          </div>
        </div>
      ) : (
        <div className="space-y-2 pr-6">
          <div className="flex flex-wrap items-center gap-3">
            <span className="text-xl">✨</span>
            <span data-testid="rating-value" className="font-bold text-amber-500">
              ★ {state.rating}/5
            </span>
            <div>
              <div className="text-sm font-bold text-slate-800">
                {good ? 'Thanks for rating!' : 'Feedback recorded'}
              </div>
              <div className="text-xs text-slate-500">
                {good ? "Glad you're enjoying Quorvane ✨" : "We'll use this to optimize the compression engine"}
              </div>
            </div>
            {!noteOpen && (
              <button
                type="button"
                onClick={() => {
                  setDraft(state.note);
                  setNoteOpen(true);
                }}
                className="ml-auto rounded-md border border-slate-200 bg-white px-2 py-1 text-xs font-semibold text-slate-700 hover:bg-slate-50"
              >
                {state.note ? '✏️ Edit Note' : '💬 Add Note'}
              </button>
            )}
          </div>
          {state.rating <= 3 && (
            <div className="flex flex-wrap items-center gap-2" data-testid="feedback-tags">
              <span className="text-xs font-semibold text-slate-600">What went wrong?</span>
              {FEEDBACK_TAGS.map((t) => (
                <button
                  key={t.id}
                  type="button"
                  aria-pressed={state.tag === t.id}
                  disabled={sending}
                  onClick={() => chooseTag(t.id)}
                  className={`rounded-full border px-2.5 py-1 text-xs ${
                    state.tag === t.id
                      ? 'border-indigo-500 bg-indigo-600 text-white'
                      : 'border-slate-200 bg-white text-slate-700 hover:bg-slate-50'
                  }`}
                >
                  {t.icon} {t.label}
                </button>
              ))}
            </div>
          )}
          {noteOpen && (
            <div className="flex flex-col gap-2">
              <textarea
                // Opened by "Add Note" or "Edit Note": typing goes straight into it.
                autoFocus
                value={draft}
                onChange={(e) => setDraft(e.target.value)}
                placeholder="Share any specifics (e.g. which image was blurry or too big?)..."
                rows={2}
                className="w-full rounded-md border border-slate-200 bg-white p-2 text-sm"
              />
              <div className="flex gap-2">
                <button
                  type="button"
                  onClick={saveNote}
                  className="rounded-md bg-indigo-600 px-3 py-1 text-xs font-semibold text-white hover:bg-indigo-700"
                >
                  Save Note
                </button>
                <button
                  type="button"
                  onClick={() => setNoteOpen(false)}
                  className="rounded-md px-3 py-1 text-xs font-semibold text-slate-600 hover:bg-slate-100"
                >
                  Cancel
                </button>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
