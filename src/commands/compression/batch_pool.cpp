#include "commands/compression/batch_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/compression/batch_shared.h"
#include "commands/compression/job_estimate.h"
#include "core/cpus.h"
#include "core/fs.h"
#include "core/runtime.h"

namespace qv {

unsigned pool_size_for(const std::vector<std::optional<std::uint64_t>>& lengths, unsigned hardware_threads) {
  bool over_two = false;
  for (const auto& l : lengths) {
    if (!l) continue;
    if (*l > LARGE_FILE_ONE_THREAD_BYTES) return 1;
    if (*l > LARGE_FILE_TWO_THREADS_BYTES) over_two = true;
  }
  if (over_two) return 2;
  if (hardware_threads == 0) return 4;
  return std::min(hardware_threads, MAX_POOL_THREADS);
}

int quantiser_threads_for(unsigned cores, unsigned workers) {
  const unsigned known = cores ? cores : 4u;
  return static_cast<int>(std::max(1u, known / std::max(1u, workers)));
}

namespace {

// Every per-file payload also names the source path, so the page can tell apart two queued
// files of the same name.
json processing_payload(const CompressionJob& job) {
  return json{{"originalFileName", job.name}, {"sourcePath", job.source_path}, {"status", "processing"}};
}

void compress_job_on_pool(BatchShared& s, const CompressionJob& job) {
  if (s.token.cancelled()) {
    remove_own_hydrated_copy(job.hydrated_path);
    return;
  }
  emit_progress(s.app, processing_payload(job));
  CompressFileEnv env;
  env.cancel = &s.token;
  env.encode_threads = s.encode_threads;
  env.claims = &s.claims;
  env.source_times = job.source_times;
  DeliveryHandoff handoff;
  if (s.hand_over_outputs) env.handoff = &handoff;
  Result<FileCompressionResult> outcome = make_error("Compression failed");
  try {
    outcome = s.hooks.compress_image(job, s.output_folder, env);
  } catch (const std::exception& e) { outcome = make_error(e.what()); }
  if (handoff.empty()) {
    remove_own_hydrated_copy(job.hydrated_path);
    s.channel.send(JobMessage{&job, JobAnswer(std::move(outcome))});
    return;
  }
  // The worker goes on; the answer follows once the output is on the disk under its name. The
  // batch outlives the queue's work: its pool waits for the queue before it lets go of it.
  s.deliveries.submit(std::move(handoff),
                      [&s, &job, outcome = std::move(outcome)](std::vector<DeliveryHandoff::Settled> settled) mutable {
                        for (auto& d : settled) {
                          if (!outcome.ok()) break;
                          if (!d.reported.ok()) outcome = d.reported.failure();
                          else if (outcome->compressed_file_path == d.planned)
                            outcome->compressed_file_path = *d.reported;
                        }
                        // A local copy may be what the output replaced: it goes only now.
                        remove_own_hydrated_copy(job.hydrated_path);
                        s.channel.send(JobMessage{&job, JobAnswer(std::move(outcome))});
                      });
}

void run_video_jobs(BatchShared& s) {
  for (std::size_t i = 0; i < s.video_jobs.size(); ++i) {
    const auto& job = s.video_jobs[i];
    if (s.token.cancelled()) {
      // Nothing more runs; every copy the batch made still goes.
      for (std::size_t k = i; k < s.video_jobs.size(); ++k) remove_own_hydrated_copy(s.video_jobs[k].hydrated_path);
      return;
    }
    emit_progress(s.app, processing_payload(job));
    VideoJobAnswer outcome = video_job_rejected(make_error("Compression failed"));
    try {
      outcome = s.hooks.compress_video(s.app, job, s.output_folder, VideoJobEnv{&s.claims, &s.token});
    } catch (const std::exception& e) { outcome = video_job_rejected(make_error(e.what())); }
    remove_own_hydrated_copy(job.hydrated_path);
    s.channel.send(JobMessage{&job, JobAnswer(std::move(outcome))});
  }
}

// Dispatch: every image job's estimate, and the order that starts the largest work first
// (ties keep the list's order).
void plan_dispatch(BatchShared& s) {
  const std::size_t n = s.image_jobs.size();
  std::vector<double> work(n);
  s.memory_estimates.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const JobEstimate e = estimate_job(s.image_jobs[i].input_path, s.image_jobs[i].options);
    work[i] = e.work;
    s.memory_estimates[i] = e.memory_bytes;
  }
  s.dispatch_order.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.dispatch_order[i] = i;
  std::stable_sort(s.dispatch_order.begin(), s.dispatch_order.end(),
                   [&](std::size_t a, std::size_t b) { return work[a] > work[b]; });
}

// One worker: the next job in dispatch order, once its memory fits the budget.
void run_pool_worker(BatchShared& s) {
  for (;;) {
    const std::size_t k = s.next_image.fetch_add(1);
    if (k >= s.dispatch_order.size()) break;
    const std::size_t i = s.dispatch_order[k];
    MemoryBudget::Lease lease;
    if (!s.token.cancelled()) lease = s.budget->acquire(s.memory_estimates[i], [&s] { return s.token.cancelled(); });
    compress_job_on_pool(s, s.image_jobs[i]);  // a cancelled job only cleans up
  }
}

}  // namespace

Status start_pool(const std::shared_ptr<BatchShared>& shared) {
  const BatchHooks& hooks = shared->hooks;
  std::vector<std::optional<std::uint64_t>> lengths;
  for (const auto& job : shared->image_jobs) {
    std::error_code ec;
    auto len = fs::file_size(fs::path(job.input_path), ec);
    lengths.push_back(ec ? std::nullopt : std::optional<std::uint64_t>(len));
  }
  unsigned hw = hooks.hardware_threads ? hooks.hardware_threads : usable_cpus();
  unsigned pool = pool_size_for(lengths, hw);
  if (hooks.on_pool_size) hooks.on_pool_size(pool);
  // The quantiser's OpenMP threads are shared out so the pool uses about the machine's cores.
  shared->encode_threads = quantiser_threads_for(hw, pool);
  shared->budget = hooks.memory_budget ? hooks.memory_budget.get() : &MemoryBudget::process();
  shared->hand_over_outputs = true;
  plan_dispatch(*shared);

  auto workers = std::make_shared<std::vector<std::thread>>();
  auto go = std::make_shared<std::atomic<int>>(0);  // 1 run, -1 abandon
  try {
    for (unsigned t = 0; t < pool; ++t) {
      workers->emplace_back([shared, go] {
        run_as_background_work();  // a batch on every core must not stall the window's frames
        while (go->load() == 0) std::this_thread::yield();
        if (go->load() < 0) return;
        run_pool_worker(*shared);
      });
    }
  } catch (const std::system_error& e) {
    go->store(-1);
    for (auto& w : *workers) w.join();
    return make_error(e.what());
  }

  go->store(1);
  Runtime::global().spawn_blocking([shared, workers] {
    for (auto& w : *workers) w.join();
    shared->deliveries.finish();
    shared->part_finished();
  });
  // The video task has a thread of its own, so the pool's thread keeps the usual policy; FFmpeg
  // inherits the batch one.
  Runtime::global().spawn_blocking([shared] {
    try {
      std::thread video([shared] {
        run_as_background_work();
        run_video_jobs(*shared);
      });
      video.join();
    } catch (const std::system_error&) {
      run_video_jobs(*shared);  // no thread to spare: under the usual policy, but done
    }
    shared->part_finished();
  });
  return {};
}

void run_single_image_job(BatchShared& shared) {
  shared.encode_threads = 1;
  compress_job_on_pool(shared, shared.image_jobs[0]);
}

}  // namespace qv
