import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { normalizeToast, pushToast } from './toastRules';
import { ToastProvider, useToast } from './ToastProvider';
import { postToast } from '../../lib/toastBus';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('toast rules', () => {
  it('fills defaults; a plain text is an info toast', () => {
    const t = normalizeToast('hello');
    expect(t).toMatchObject({
      type: 'info',
      title: null,
      message: 'hello',
      duration: 4000,
      action: null,
      icon: null,
      isExiting: false,
    });
    expect(t.id).toMatch(/^\d+[0-9a-z]{9}$/);
    expect(normalizeToast({ id: 'x', type: 'error', duration: 0 })).toMatchObject({
      id: 'x',
      type: 'error',
      message: '',
      duration: 0,
    });
  });

  it('keeps at most three and replaces by id at the end', () => {
    const mk = (id: string) => normalizeToast({ id, message: id });
    let s = [mk('a'), mk('b'), mk('c')];
    s = pushToast(s, mk('d'));
    expect(s.map((t) => t.id)).toEqual(['b', 'c', 'd']);
    s = pushToast(s, { ...mk('b'), message: 'again' });
    expect(s.map((t) => t.id)).toEqual(['c', 'd', 'b']);
    expect(s[2]!.message).toBe('again');
  });

  it('a toast fading out does not count toward the three', () => {
    const mk = (id: string) => normalizeToast({ id, message: id });
    const leaving = { ...mk('a'), isExiting: true };
    let s = pushToast([leaving, mk('b'), mk('c')], mk('d'));
    expect(s.map((t) => t.id)).toEqual(['a', 'b', 'c', 'd']);
    s = pushToast(s, mk('e'));
    expect(s.map((t) => t.id)).toEqual(['a', 'c', 'd', 'e']);
    expect(s.filter((t) => !t.isExiting)).toHaveLength(3);
  });
});

const wrapper = ({ children }: { children: ReactNode }) => <ToastProvider>{children}</ToastProvider>;

describe('ToastProvider', () => {
  it('dismisses after the duration; loading stays until dismissed', () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useToast(), { wrapper });
    let loadingId = '';
    act(() => {
      result.current.info('short', { duration: 1000 });
      loadingId = result.current.loading('working');
    });
    expect(result.current.toasts).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1000 + 180));
    expect(result.current.toasts.map((t) => t.message)).toEqual(['working']);
    act(() => vi.advanceTimersByTime(60_000));
    expect(result.current.toasts).toHaveLength(1);
    act(() => result.current.dismiss(loadingId));
    expect(result.current.toasts[0]!.isExiting).toBe(true);
    act(() => vi.advanceTimersByTime(180));
    expect(result.current.toasts).toHaveLength(0);
  });

  it('clearAll empties the stack after the exit time', () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useToast(), { wrapper });
    act(() => {
      result.current.success('a');
      result.current.warning('b');
      result.current.clearAll();
    });
    expect(result.current.toasts.every((t) => t.isExiting)).toBe(true);
    act(() => vi.advanceTimersByTime(180));
    expect(result.current.toasts).toHaveLength(0);
  });

  it('shows toasts posted as app-toast events, with title, message and action', () => {
    const onClick = vi.fn();
    render(
      <ToastProvider>
        <div />
      </ToastProvider>,
    );
    act(() =>
      postToast({ type: 'warning', title: 'No App Found', message: 'msg', action: { label: 'Retry', onClick } }),
    );
    expect(screen.getByText('No App Found')).toBeTruthy();
    expect(screen.getByText('msg')).toBeTruthy();
    act(() => screen.getByText('Retry').click());
    expect(onClick).toHaveBeenCalledOnce();
    expect(screen.getByLabelText('Notifications')).toBeTruthy();
  });

  it('useToast outside the provider fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useToast())).toThrow('useToast must be used within a ToastProvider');
  });
});
