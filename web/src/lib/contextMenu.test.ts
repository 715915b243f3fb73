import { describe, expect, it } from 'vitest';
import { installContextMenuGuard } from './contextMenu';

describe('context menu guard', () => {
  installContextMenuGuard(document);
  document.body.innerHTML = `
    <div id="plain"><span id="inner">x</span></div>
    <input id="input" /><input id="text" type="text" /><input id="number" type="number" />
    <input id="check" type="checkbox" /><input id="slider" type="range" /><input id="radio" type="radio" />
    <textarea id="area"></textarea>
    <div contenteditable="true"><b id="editable-child">y</b></div>
    <div contenteditable="false"><i id="not-editable">z</i></div>`;

  it.each([
    ['plain', true],
    ['inner', true],
    ['input', false],
    ['text', false],
    ['number', false],
    ['check', true],
    ['slider', true],
    ['radio', true],
    ['area', false],
    ['editable-child', false],
    ['not-editable', true],
  ])('a right click on #%s is suppressed: %s', (id, suppressed) => {
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById(id)!.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(suppressed);
  });
});
