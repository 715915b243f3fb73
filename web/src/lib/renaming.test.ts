// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { previewRename, type RenameOptions } from './renaming';

describe('renaming preview', () => {
  const on = (o: RenameOptions): RenameOptions => ({ enabled: true, ...o });
  it.each<[string, string, RenameOptions | null, string]>([
    ['off', 'IMG_1.jpg', { enabled: false, prefix: 'x_' }, 'IMG_1.jpg'],
    ['no options', 'IMG_1.jpg', null, 'IMG_1.jpg'],
    ['no dot', 'README', on({ prefix: 'x_', suffix: '_y' }), 'README'],
    ['prefix and suffix around the base', 'IMG_1.jpg', on({ prefix: 'min_', suffix: '_c' }), 'min_IMG_1_c.jpg'],
    ['the last dot splits', 'a.b.png', on({ suffix: '!' }), 'a.b!.png'],
    [
      'a regular expression, every match',
      'IMG_1_IMG.jpg',
      on({ replaceFrom: 'I(M)G', replaceTo: 'P$1' }),
      'PM_1_PM.jpg',
    ],
    ['only the base is replaced', 'jpg.jpg', on({ replaceFrom: 'jpg', replaceTo: 'x' }), 'x.jpg'],
    ['an invalid expression replaces plain text', 'a(b(c.png', on({ replaceFrom: '(b(', replaceTo: '-' }), 'a-c.png'],
    [
      'find without replace leaves the base',
      'IMG_1.jpg',
      on({ replaceFrom: 'IMG', prefix: 'p', suffix: 's' }),
      'pIMG_1s.jpg',
    ],
  ])('%s', (_label, name, options, out) => expect(previewRename(name, options)).toBe(out));
});
