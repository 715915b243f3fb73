// The compression history: queries, claiming, ratings and the analytics upload.
import { call } from './call';

export const getBatchCompressionHistory = (userId?: string | null) =>
  call('get_batch_compression_history', { userId: userId ? userId : null });
export const claimAnonymousBatches = (userId: string) => call('claim_anonymous_batches', { userId });
export const syncCompressionAnalytics = () => call('sync_compression_analytics');

export async function rateBatchCompression(
  batchId: string,
  rating: number,
  feedbackTag: string | null = null,
  feedbackText: string | null = null,
): Promise<unknown> {
  if (!batchId) return { success: false, message: 'No batch ID' };
  return call('rate_batch_compression', { batchId, rating, feedbackTag, feedbackText });
}
