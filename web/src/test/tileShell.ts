import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { clearThumbnailCaches } from '../lib/thumbnails';
import { installFakeShell, removeFakeShell } from './fakeShell';

/** Each case of the enclosing block gets a fresh fake shell serving media from localhost, and no cached thumbnails. */
export function withTileShell(): void {
  beforeEach(() => {
    installFakeShell({ fileBase: 'media://localhost' });
    clearThumbnailCaches();
  });
  afterEach(() => {
    cleanup();
    removeFakeShell();
  });
}
