#pragma once
// The watchers' own engine threads: a queue for images and PDFs, one for videos.
#include <chrono>
#include <functional>

namespace qv {

// Image and PDF engine calls from watchers that run at once (the batch pool's size);
// videos run one at a time. The settle waits are not counted: they hold no thread.
unsigned watch_engine_slots();
// Waits until the watchers' engine threads have no file queued or under way, up to `limit`;
// false when time ran out first. An orderly stop calls it once deliveries have stopped.
bool wait_for_watch_engines(std::chrono::milliseconds limit);

// Queues `job` on the video thread or on the image threads.
void submit_watch_job(bool video, std::function<void()> job);

}  // namespace qv
