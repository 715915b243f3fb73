// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { stateFromStatus } from './UpdateBanner';

describe('the update banner', () => {
  const idle = { kind: 'idle' } as const;
  it.each([
    // The updater's own text in a build without an endpoint: no red banner, nothing failed.
    [
      'no update service',
      {
        status: 'error',
        error: 'This build has no update endpoint and key (a development build), so it offers no updates',
      },
      idle,
    ],
    [
      'a real failure',
      { status: 'error', error: 'Could not fetch a valid release JSON from the remote' },
      { kind: 'error', error: 'Could not fetch a valid release JSON from the remote' },
    ],
    ['a failure without text', { status: 'error' }, { kind: 'error', error: 'Update failed' }],
    ['an update offered', { status: 'update-available' }, { kind: 'available' }],
  ])('%s', (_label, payload, want) => expect(stateFromStatus(payload, idle)).toEqual(want));
});
