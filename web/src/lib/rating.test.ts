import { afterEach, describe, expect, it } from 'vitest';
import {
  FEEDBACK_TAGS,
  feedbackWidgetAllowed,
  isDismissed,
  RATING_LABELS,
  readBatchRating,
  starTooltip,
  writeBatchRating,
  writeDismissal,
} from './rating';

afterEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

describe('rating labels', () => {
  it.each([
    [1, '1/5 • Poor', 'Rate 1 star (1/5 • Poor)'],
    [2, '2/5 • Needs work', 'Rate 2 stars (2/5 • Needs work)'],
    [3, '3/5 • Average', 'Rate 3 stars (3/5 • Average)'],
    [4, '4/5 • Good', 'Rate 4 stars (4/5 • Good)'],
    [5, '5/5 • Excellent! 🚀', 'Rate 5 stars (5/5 • Excellent! 🚀)'],
  ])('%i', (n, label, tip) => {
    expect(RATING_LABELS[n]).toBe(label);
    expect(starTooltip(n)).toBe(tip);
  });

  it('four feedback tags in order', () =>
    expect(FEEDBACK_TAGS.map((t) => t.id)).toEqual(['size_too_large', 'quality_loss', 'too_slow', 'format_issue']));
});

describe('what is kept of a rating', () => {
  it('a rating survives under rated_batch_<id>; a dismissal lives in the session', () => {
    writeBatchRating('b1', { rating: 2, tag: 'too_slow', feedbackText: 'slow', timestamp: 5 });
    expect(JSON.parse(localStorage.getItem('rated_batch_b1') as string)).toEqual({
      rating: 2,
      tag: 'too_slow',
      feedbackText: 'slow',
      timestamp: 5,
    });
    expect(readBatchRating('b1')).toEqual({ rating: 2, tag: 'too_slow', feedbackText: 'slow', timestamp: 5 });
    expect(readBatchRating('b2')).toBeNull();
    expect(isDismissed('b1')).toBe(false);
    writeDismissal('b1');
    expect(sessionStorage.getItem('dismissed_batch_b1')).toBe('true');
    expect(isDismissed('b1')).toBe(true);
    expect(localStorage.getItem('dismissed_batch_b1')).toBeNull();
  });

  it.each<[string, string, number | null]>([
    ['a missing rating reads as 5', '{"timestamp":1}', 5],
    ['an out-of-range rating reads as 5', '{"rating":9}', 5],
    ['text that does not parse is no rating', '{oops', null],
    ['null is no rating', 'null', null],
  ])('%s', (_l, text, rating) => {
    localStorage.setItem('rated_batch_x', text);
    expect(readBatchRating('x')?.rating ?? null).toBe(rating);
  });

  it('the banner is allowed unless showFeedbackWidget is "false"', () => {
    expect(feedbackWidgetAllowed()).toBe(true);
    localStorage.setItem('showFeedbackWidget', 'true');
    expect(feedbackWidgetAllowed()).toBe(true);
    localStorage.setItem('showFeedbackWidget', 'false');
    expect(feedbackWidgetAllowed()).toBe(false);
  });
});
