// Native events sent to every window; names and payloads are typed from the command table.
import { getShell } from '../shell';
import type { EventPayloads } from './commandTable.gen';
import { managedSubscription } from './subscription';

export type EventName = keyof EventPayloads;
export type EventPayload<E extends EventName> = EventPayloads[E];

/** Subscribes to a native event; the handler gets the payload alone. */
export function listenChannel<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void {
  const shell = getShell();
  if (!shell) return () => {};
  return managedSubscription(() => shell.listen(event, (payload) => handler(payload as EventPayload<E>)), `"${event}"`);
}
