#pragma once
// What a batch's jobs share with its run, and the message each job sends back.
// It outlives the run when jobs finish late.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "commands/compression/batch_run.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "engine/output/delivery_queue.h"
#include "engine/output/output_paths.h"

namespace qv {

// An image or PDF job answers its result or the file's error; a video job the same, unless it
// could not be taken up at all.
using JobAnswer = std::variant<Result<FileCompressionResult>, VideoJobAnswer>;

struct JobMessage {
  const CompressionJob* job = nullptr;  // in the batch's own lists, which outlive every message
  JobAnswer answer{std::in_place_index<0>, make_error("")};
};

struct BatchShared {
  // Each job sends at most one message; the channel closes when the image pool and the video
  // task have both ended, and discards what comes once the run stops receiving.
  Channel<JobMessage> channel;
  CancelToken token;
  AppHandle* app = nullptr;
  std::string output_folder;
  BatchHooks hooks;
  OutputRegistry claims;
  // The pool's outputs are synced and named here, and each job's answer passed on after; the
  // channel closes only once it has finished.
  DeliveryQueue deliveries;
  bool hand_over_outputs = false;
  std::vector<CompressionJob> image_jobs;
  std::vector<CompressionJob> video_jobs;
  // Image jobs in the order the pool starts them (largest estimated work first), and
  // the memory each is expected to hold.
  std::vector<std::size_t> dispatch_order;
  std::vector<std::uint64_t> memory_estimates;
  MemoryBudget* budget = nullptr;
  std::atomic<std::size_t> next_image{0};
  std::atomic<int> parts_left{2};  // the image pool and the video task
  int encode_threads = 0;

  void part_finished() {
    if (parts_left.fetch_sub(1) != 1) return;
    channel.close();
    if (hooks.on_jobs_finished) hooks.on_jobs_finished();
  }
};

// Emits one compression-progress payload; a window that cannot take it is logged.
void emit_progress(AppHandle* app, const json& payload);

}  // namespace qv
