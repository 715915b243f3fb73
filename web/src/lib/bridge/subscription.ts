import type { Unlisten } from '../shell';

/** Runs a subscription that completes later; the answer unsubscribes in any order, exactly once. */
export function managedSubscription(start: () => Promise<Unlisten>, what: string): () => void {
  let cancelled = false;
  let unlisten: Unlisten | null = null;
  let released = false;
  const release = (fn: Unlisten) => {
    if (released) return;
    released = true;
    try {
      const r = fn();
      if (r && typeof (r as Promise<void>).then === 'function') (r as Promise<void>).then(undefined, () => {});
    } catch {
      /* stale subscriptions inside the shell throw; nothing to do */
    }
  };
  let pending: Promise<Unlisten>;
  try {
    pending = start();
  } catch (e) {
    console.error(`Failed to subscribe to ${what}:`, e);
    return () => {};
  }
  Promise.resolve(pending).then(
    (fn) => {
      if (typeof fn !== 'function') return;
      if (cancelled) release(fn);
      else unlisten = fn;
    },
    (e) => console.error(`Failed to subscribe to ${what}:`, e),
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    if (unlisten) release(unlisten);
  };
}
