export type ToastType = 'success' | 'error' | 'warning' | 'info' | 'loading';

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  type: ToastType;
  title: string | null;
  message: string;
  duration: number;
  action: ToastAction | null;
  icon: unknown;
  isExiting: boolean;
}

export type ToastInput = Partial<Toast>;

export const APP_TOAST_EVENT = 'app-toast';

// Shows a toast from code that lives outside the toast provider.
export function postToast(toast: ToastInput): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(APP_TOAST_EVENT, { detail: toast }));
}
