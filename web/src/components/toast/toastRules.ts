import type { Toast, ToastInput } from '../../lib/toastBus';

export const MAX_TOASTS = 3;
export const TOAST_EXIT_MS = 180;

export function newToastId(now = Date.now()): string {
  let rand = '';
  while (rand.length < 9) rand += Math.random().toString(36).slice(2);
  return `${now}${rand.slice(0, 9)}`;
}

/** Fills the missing fields of a toast; a plain text becomes an info toast. */
export function normalizeToast(input: ToastInput | string): Toast {
  const t: ToastInput = typeof input === 'string' ? { message: input } : (input ?? {});
  return {
    id: t.id ? String(t.id) : newToastId(),
    type: t.type ?? 'info',
    title: t.title ?? null,
    message: t.message ?? '',
    duration: typeof t.duration === 'number' ? t.duration : 4000,
    action: t.action ?? null,
    icon: t.icon ?? null,
    isExiting: false,
  };
}

/**
 * A toast with a shown id replaces it at the end; beyond three the oldest leaves. Toasts already
 * fading out do not count: they go by themselves when their exit ends.
 */
export function pushToast(stack: Toast[], toast: Toast): Toast[] {
  const next = [...stack.filter((t) => t.id !== toast.id), toast];
  let shown = next.filter((t) => !t.isExiting).length;
  return next.filter((t) => {
    if (t.isExiting || shown <= MAX_TOASTS) return true;
    shown--;
    return false;
  });
}
