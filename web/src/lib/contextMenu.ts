// The web view's own context menu only where text can be edited: text inputs, text areas and
// editable content, not check boxes, sliders or buttons.
const TEXT_INPUT_TYPES = ['text', 'search', 'email', 'url', 'tel', 'password', 'number'];
const EDITABLE = [
  'input:not([type])',
  ...TEXT_INPUT_TYPES.map((t) => `input[type="${t}" i]`),
  'textarea',
  '[contenteditable]:not([contenteditable="false"])',
].join(', ');

export function allowsContextMenu(target: EventTarget | null): boolean {
  const el = target as Element | null;
  return !!el && typeof el.closest === 'function' && el.closest(EDITABLE) !== null;
}

export function installContextMenuGuard(doc: Document = document): void {
  doc.addEventListener('contextmenu', (e) => {
    if (!allowsContextMenu(e.target)) e.preventDefault();
  });
}
