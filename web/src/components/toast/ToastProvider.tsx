import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { APP_TOAST_EVENT, type Toast, type ToastInput } from '../../lib/toastBus';
import { normalizeToast, pushToast, TOAST_EXIT_MS } from './toastRules';
import { Icon, type IconName } from '../icons';

type Options = Omit<ToastInput, 'message' | 'type'>;

export interface ToastApi {
  toasts: Toast[];
  addToast: (toast: ToastInput | string) => string;
  removeToast: (id: string) => void;
  dismiss: (id: string) => void;
  clearAll: () => void;
  success: (message: string, options?: Options) => string;
  error: (message: string, options?: Options) => string;
  info: (message: string, options?: Options) => string;
  warning: (message: string, options?: Options) => string;
  loading: (message: string, options?: Options) => string;
}

const ToastContext = createContext<ToastApi | null>(null);

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<string, number>());
  // Exit timers, cleared with the rest when the provider goes away.
  const exits = useRef(new Set<number>());

  const later = useCallback((fn: () => void, ms: number) => {
    const handle = window.setTimeout(() => {
      exits.current.delete(handle);
      fn();
    }, ms);
    exits.current.add(handle);
  }, []);

  useEffect(() => {
    const pending = timers.current;
    const exiting = exits.current;
    return () => {
      for (const h of pending.values()) window.clearTimeout(h);
      for (const h of exiting) window.clearTimeout(h);
      pending.clear();
      exiting.clear();
    };
  }, []);

  const removeToast = useCallback(
    (id: string) => {
      setToasts((ts) => ts.map((t) => (t.id === id ? { ...t, isExiting: true } : t)));
      later(() => setToasts((ts) => ts.filter((t) => !(t.id === id && t.isExiting))), TOAST_EXIT_MS);
    },
    [later],
  );

  const addToast = useCallback(
    (input: ToastInput | string) => {
      const toast = normalizeToast(input);
      setToasts((ts) => pushToast(ts, toast));
      const old = timers.current.get(toast.id);
      if (old) window.clearTimeout(old);
      timers.current.delete(toast.id);
      if (toast.duration > 0) {
        timers.current.set(
          toast.id,
          window.setTimeout(() => {
            timers.current.delete(toast.id);
            removeToast(toast.id);
          }, toast.duration),
        );
      }
      return toast.id;
    },
    [removeToast],
  );

  const clearAll = useCallback(() => {
    setToasts((ts) => ts.map((t) => ({ ...t, isExiting: true })));
    later(() => setToasts([]), TOAST_EXIT_MS);
  }, [later]);

  useEffect(() => {
    const onToast = (e: Event) => {
      const detail = (e as CustomEvent<ToastInput>).detail;
      if (detail) addToast(detail);
    };
    window.addEventListener(APP_TOAST_EVENT, onToast);
    return () => window.removeEventListener(APP_TOAST_EVENT, onToast);
  }, [addToast]);

  const api = useMemo<ToastApi>(() => {
    const of = (type: Toast['type']) => (message: string, options?: Options) => addToast({ ...options, message, type });
    return {
      toasts,
      addToast,
      removeToast,
      dismiss: removeToast,
      clearAll,
      success: of('success'),
      error: of('error'),
      info: of('info'),
      warning: of('warning'),
      loading: (message: string, options?: Options) =>
        addToast({ ...options, message, type: 'loading', duration: options?.duration ?? 0 }),
    };
  }, [toasts, addToast, removeToast, clearAll]);

  return (
    <ToastContext.Provider value={api}>
      {children}
      <ToastStack toasts={toasts} onDismiss={removeToast} />
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  const ctx = useContext(ToastContext);
  if (!ctx) throw new Error('useToast must be used within a ToastProvider');
  return ctx;
}

const TYPE_ICON: Record<Toast['type'], { name: IconName; color: string }> = {
  success: { name: 'check', color: 'text-emerald-400' },
  error: { name: 'alert', color: 'text-red-400' },
  warning: { name: 'alert', color: 'text-amber-400' },
  info: { name: 'info', color: 'text-sky-400' },
  loading: { name: 'spinner', color: 'text-indigo-300 animate-spin' },
};

function ToastCard({ toast, onDismiss }: { toast: Toast; onDismiss: (id: string) => void }) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const raf = window.requestAnimationFrame(() => setShown(true));
    return () => window.cancelAnimationFrame(raf);
  }, []);
  const visible = shown && !toast.isExiting;
  const icon = TYPE_ICON[toast.type] ?? TYPE_ICON.info;
  return (
    <div
      role="status"
      data-toast-id={toast.id}
      data-toast-type={toast.type}
      className={`pointer-events-auto flex min-w-[240px] max-w-[380px] items-start gap-3 rounded-xl bg-[#1c1c1f] px-4 py-3 text-[13px] text-white shadow-xl transition-all duration-200 ${
        visible ? 'translate-y-0 opacity-100' : 'translate-y-2 opacity-0'
      }`}
    >
      <span className={`mt-0.5 shrink-0 ${icon.color}`}>
        {typeof toast.icon === 'string' && toast.icon ? toast.icon : <Icon name={icon.name} size={16} />}
      </span>
      <div className="min-w-0 flex-1">
        {toast.title && <div className="font-bold">{toast.title}</div>}
        <div className="select-text break-words text-white/80">{toast.message}</div>
        {toast.action && (
          <button
            type="button"
            className="mt-2 rounded-md bg-white/10 px-2 py-1 text-xs font-semibold hover:bg-white/20"
            onClick={() => {
              toast.action?.onClick();
              onDismiss(toast.id);
            }}
          >
            {toast.action.label}
          </button>
        )}
      </div>
      <button
        type="button"
        aria-label="Close"
        className="shrink-0 text-white/50 hover:text-white"
        onClick={() => onDismiss(toast.id)}
      >
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}

function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: string) => void }) {
  return (
    <div
      aria-live="polite"
      aria-label="Notifications"
      className="pointer-events-none fixed bottom-5 right-5 z-[100000] flex flex-col gap-2"
    >
      {toasts.map((t) => (
        <ToastCard key={t.id} toast={t} onDismiss={onDismiss} />
      ))}
    </div>
  );
}
