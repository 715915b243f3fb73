// A modal layer over the whole window: a dimmed backdrop that swallows clicks and one panel.
import { useEffect, type ReactNode } from 'react';

export function Modal({
  children,
  onClose,
  labelledBy,
  testId,
  width = 'max-w-md',
  dismissable = true,
}: {
  children: ReactNode;
  onClose?: () => void;
  labelledBy?: string;
  testId?: string;
  width?: string;
  dismissable?: boolean;
}) {
  useEffect(() => {
    if (!dismissable || !onClose) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [dismissable, onClose]);
  return (
    <div className="fixed inset-0 z-[9000] flex items-center justify-center bg-slate-900/50 p-4">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        data-testid={testId}
        className={`max-h-full w-full ${width} overflow-y-auto rounded-(--panel-radius) bg-white shadow-2xl`}
      >
        {children}
      </div>
    </div>
  );
}
