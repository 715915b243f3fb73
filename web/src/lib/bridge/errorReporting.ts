// Page errors into the native error log.
import { errorText } from '../errors';
import { logError, type ErrorData } from './system';
import { ensureVideoEngine, needsVideoEngine } from './video';

const STALE_LISTENER_MARKERS = ['listeners[eventId].handlerId', 'unregisterListener'];

function isStaleListenerNoise(message: string): boolean {
  return STALE_LISTENER_MARKERS.some((m) => message.includes(m));
}

function report(data: ErrorData): void {
  try {
    logError(data).then(undefined, () => {});
  } catch {
    /* logging must never fail the page */
  }
}

const rejectionMessage = (reason: unknown): string => errorText(reason);

function rejectionStack(reason: unknown): string | null {
  if (reason && typeof reason === 'object' && typeof (reason as { stack?: unknown }).stack === 'string')
    return (reason as { stack: string }).stack;
  return null;
}

function errorStack(e: ErrorEvent): string | null {
  const err = e.error as { stack?: unknown } | null | undefined;
  return err && typeof err.stack === 'string' ? err.stack : null;
}

let baseReportingInstalled = false;

/** The pair of handlers both windows install as soon as the main script runs. */
export function installBaseErrorReporting(target: Window = window): void {
  if (baseReportingInstalled) return;
  baseReportingInstalled = true;
  target.addEventListener('error', (e: ErrorEvent) => {
    const message = e.message || errorText(e.error);
    if (isStaleListenerNoise(message)) return;
    report({
      type: 'renderer_error',
      message,
      stack: errorStack(e),
      context: { origin: 'renderer_window_error', filename: e.filename, lineno: e.lineno },
    });
  });
  target.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    const message = rejectionMessage(e.reason);
    if (isStaleListenerNoise(message)) return;
    if (needsVideoEngine(e.reason)) void ensureVideoEngine();
    report({
      type: 'renderer_unhandledRejection',
      message,
      stack: rejectionStack(e.reason),
      context: { origin: 'renderer_unhandledRejection' },
    });
  });
}

let rootReportingInstalled = false;

/** The main window's second pair, added when the page root mounts. */
export function installErrorReporting(target: Window = window): void {
  if (rootReportingInstalled) return;
  rootReportingInstalled = true;
  target.addEventListener('error', (e: ErrorEvent) => {
    const message = e.message || 'Unknown error';
    if (isStaleListenerNoise(message)) return;
    report({
      type: 'uncaught_frontend_error',
      message,
      stack: errorStack(e),
      context: { filename: e.filename, lineno: e.lineno, colno: e.colno },
    });
  });
  target.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    const message = rejectionMessage(e.reason);
    if (isStaleListenerNoise(message)) return;
    report({
      type: 'unhandled_frontend_rejection',
      message,
      stack: rejectionStack(e.reason),
      context: { origin: 'window_unhandledrejection' },
    });
  });
}

export interface TrackedEvent {
  action: string;
  category?: string;
  label?: string;
  [key: string]: unknown;
}

// Context fields that could carry credentials never reach the error log.
const SECRET_KEY = /token|otp|code|password|passwd|secret|apikey|api_key|authorization|cookie|session/i;

function withoutSecrets(fields: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(fields)) if (!SECRET_KEY.test(k)) out[k] = v;
  return out;
}

/** Usage tracking sends nothing; only failures reach the error log. */
export function trackEvent(event: TrackedEvent): void {
  if (!event || typeof event !== 'object') return;
  const action = String(event.action ?? '');
  if (!(action.includes('fail') || action.includes('error') || event.category === 'Error')) return;
  const { action: _action, category, label, ...rest } = event;
  report({
    type: 'client_telemetry_error',
    message: label ? String(label) : action,
    context: { action, category, label, ...withoutSecrets(rest) },
  });
}
