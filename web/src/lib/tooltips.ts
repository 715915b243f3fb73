// The page draws its own tooltips for elements with a `title`. The web view's tooltip is a window of
// its own, above everything, that only follows pointer moves: it stayed over a dialog that opened
// under a still pointer. While an element is pointed at, its title moves to `data-tip` so the web
// view has none to show; ours leaves on any press, key or scroll, and as soon as something (a
// dialog) covers the element at the pointer.

export const TOOLTIP_DELAY_MS = 500;
/** How often a shown tooltip checks that its element is still the one under the pointer. */
export const TOOLTIP_COVER_CHECK_MS = 100;

let installed: (() => void) | null = null;

export function installTooltips(doc: Document = document): () => void {
  if (installed) return installed;
  const win = doc.defaultView ?? window;
  const tip = doc.createElement('div');
  tip.setAttribute('role', 'tooltip');
  tip.setAttribute('data-testid', 'page-tooltip');
  tip.className =
    'pointer-events-none fixed z-[100001] max-w-xs rounded-md bg-slate-900 px-2 py-1 text-xs text-white shadow-lg';
  tip.hidden = true;
  doc.body.appendChild(tip);

  let target: HTMLElement | null = null;
  let x = 0;
  let y = 0;
  let showTimer = 0;
  let coverTimer = 0;
  let pressed = false;

  const hide = () => {
    win.clearTimeout(showTimer);
    win.clearInterval(coverTimer);
    showTimer = 0;
    coverTimer = 0;
    tip.hidden = true;
  };

  // A title set while the element is pointed at (a new label) is taken over too.
  const watcher = new MutationObserver(() => {
    if (target && !pressed && target.hasAttribute('title')) take(target);
  });

  const take = (el: HTMLElement) => {
    const text = el.getAttribute('title');
    if (text === null) return;
    el.setAttribute('data-tip', text);
    el.removeAttribute('title');
    tip.textContent = text;
  };

  const give = (el: HTMLElement) => {
    const text = el.getAttribute('data-tip');
    el.removeAttribute('data-tip');
    if (text !== null && !el.hasAttribute('title')) el.setAttribute('title', text);
  };

  const covered = () => {
    if (!target || !target.isConnected) return true;
    const top = doc.elementFromPoint(x, y);
    return !top || !target.contains(top);
  };

  const place = () => {
    const r = target!.getBoundingClientRect();
    const w = tip.offsetWidth;
    const h = tip.offsetHeight;
    let left = Math.min(Math.max(4, x - w / 2), win.innerWidth - w - 4);
    let top = r.bottom + 6;
    if (top + h > win.innerHeight - 4) top = r.top - h - 6;
    left = Math.max(4, left);
    tip.style.left = `${left}px`;
    tip.style.top = `${Math.max(4, top)}px`;
  };

  const show = () => {
    if (!target || pressed || covered() || !tip.textContent) return;
    tip.hidden = false;
    place();
    coverTimer = win.setInterval(() => {
      if (covered()) hide();
    }, TOOLTIP_COVER_CHECK_MS);
  };

  const leave = () => {
    hide();
    watcher.disconnect();
    if (target) give(target);
    target = null;
    pressed = false;
  };

  const onOver = (e: PointerEvent) => {
    x = e.clientX;
    y = e.clientY;
    const el = e.target instanceof Element ? (e.target.closest('[title],[data-tip]') as HTMLElement | null) : null;
    if (el === target) return;
    leave();
    if (!el) return;
    target = el;
    take(el);
    watcher.observe(el, { attributes: true, attributeFilter: ['title'] });
    showTimer = win.setTimeout(show, TOOLTIP_DELAY_MS);
  };
  const onMove = (e: PointerEvent) => {
    x = e.clientX;
    y = e.clientY;
  };
  // A press hands the title back: the element keeps its name for what reads it, and no tooltip
  // comes back until the pointer enters again.
  const onPress = () => {
    hide();
    if (target && !pressed) {
      pressed = true;
      give(target);
    }
  };
  const onOut = (e: PointerEvent) => {
    if (!target) return;
    const to = e.relatedTarget;
    if (to instanceof Node && target.contains(to)) return;
    leave();
  };

  doc.addEventListener('pointerover', onOver, true);
  doc.addEventListener('pointermove', onMove, true);
  doc.addEventListener('pointerout', onOut, true);
  doc.addEventListener('pointerdown', onPress, true);
  doc.addEventListener('keydown', onPress, true);
  doc.addEventListener('wheel', hide, { capture: true, passive: true });
  doc.addEventListener('scroll', hide, true);
  win.addEventListener('blur', leave);

  installed = () => {
    leave();
    doc.removeEventListener('pointerover', onOver, true);
    doc.removeEventListener('pointermove', onMove, true);
    doc.removeEventListener('pointerout', onOut, true);
    doc.removeEventListener('pointerdown', onPress, true);
    doc.removeEventListener('keydown', onPress, true);
    doc.removeEventListener('wheel', hide, true);
    doc.removeEventListener('scroll', hide, true);
    win.removeEventListener('blur', leave);
    tip.remove();
    installed = null;
  };
  return installed;
}
