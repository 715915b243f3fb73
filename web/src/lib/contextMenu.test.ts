import { describe, expect, it } from 'vitest';
import { installContextMenuGuard } from './contextMenu';

describe('context menu guard', () => {
  installContextMenuGuard(document);
  document.body.innerHTML = `
    <div id="plain"><span id="inner">x</span></div>
    <input id="input" /><textarea id="area"></textarea>
    <div contenteditable="true"><b id="editable-child">y</b></div>
    <div contenteditable="false"><i id="not-editable">z</i></div>`;

  it.each([
    ['plain', true],
    ['inner', true],
    ['input', false],
    ['area', false],
    ['editable-child', false],
    ['not-editable', true],
  ])('a right click on #%s is suppressed: %s', (id, suppressed) => {
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById(id)!.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(suppressed);
  });
});
