// Native events sent to every window.
import { getShell } from '../shell';
import { managedSubscription } from './subscription';

/** Subscribes to a native event; the handler gets the payload alone. */
export function listenChannel<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const shell = getShell();
  if (!shell) return () => {};
  return managedSubscription(() => shell.listen(event, (payload) => handler(payload as T)), `"${event}"`);
}
