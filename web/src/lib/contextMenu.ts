// The web view's own context menu only where text can be edited.
const EDITABLE = 'input, textarea, [contenteditable]:not([contenteditable="false"])';

export function allowsContextMenu(target: EventTarget | null): boolean {
  const el = target as Element | null;
  return !!el && typeof el.closest === 'function' && el.closest(EDITABLE) !== null;
}

export function installContextMenuGuard(doc: Document = document): void {
  doc.addEventListener('contextmenu', (e) => {
    if (!allowsContextMenu(e.target)) e.preventDefault();
  });
}
