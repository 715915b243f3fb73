#include "commands/compression/compress_images.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "commands/compression/job_estimate.h"
#include "commands/video/compress_video.h"
#include "commands/video/transcode.h"
#include "core/cpus.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/saved_percent.h"
#include "core/text.h"
#include "engine/media_kind.h"
#include "engine/output/folder_tree.h"
#include "engine/output/output_paths.h"
#include "event_names.h"
#include "services/history_store.h"
#include "services/summary_upload.h"
#include "services/user_info.h"

namespace qv {

// ---------------------------------------------------------------- entries and jobs

FileEntry read_file_entry(const json& element) {
  FileEntry e;
  if (!element.is_object()) return e;
  const json* nested = nullptr;
  if (auto it = element.find("file"); it != element.end() && it->is_object()) nested = &*it;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (auto v = read_string(element, {key})) return v;
    if (nested) return read_string(*nested, {key});
    return std::nullopt;
  };
  e.path = text("path").value_or("");
  e.name = text("name").value_or("");
  e.hydrated_path = read_string(element, {"hydratedPath"});
  e.size = read_unsigned(element, "size");
  e.relative_path = read_string(element, {"relativePath"});
  e.full_source_path = read_string(element, {"fullSourcePath"});
  if (auto it = element.find("overrides"); it != element.end() && it->is_object()) e.overrides = *it;
  return e;
}

json merged_job_options(const json& compression_options, const FileEntry& entry) {
  json opts = compression_options;
  if (!opts.is_object()) return opts;
  if (entry.relative_path) opts["relativePath"] = *entry.relative_path;
  if (entry.overrides.is_object())
    for (auto it = entry.overrides.begin(); it != entry.overrides.end(); ++it) opts[it.key()] = it.value();
  return opts;
}

std::vector<std::string> folder_roots(const std::vector<FileEntry>& entries) {
  std::vector<std::string> roots;
  auto add = [&](const std::string& r) {
    if (r.empty()) return;
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  };
  for (const auto& e : entries) {
    if (e.full_source_path) {
      add(*e.full_source_path);
      continue;
    }
    if (!e.relative_path) continue;
    std::string p = e.path, rel = *e.relative_path;
    std::replace(p.begin(), p.end(), '\\', '/');
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (p.size() < rel.size() || p.compare(p.size() - rel.size(), rel.size(), rel) != 0) continue;
    std::string root = p.substr(0, p.size() - rel.size());
    while (!root.empty() && root.back() == '/') root.pop_back();
    add(root);
  }
  return roots;
}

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

bool is_own_hydrated_copy(const std::string& path) {
  if (path.empty()) return false;
  fs::path p(path);
  if (p.filename().string().rfind("qv_hydrate_", 0) != 0) return false;
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  fs::path parent = fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (ec) return false;
  auto same = [&](const fs::path& dir) {
    std::error_code e2;
    fs::path c = fs::weakly_canonical(dir, e2);
    return !e2 && c == parent;
  };
  if (same(temp_dir())) return true;
  auto priv = private_temp_dir();
  return priv.ok() && same(*priv);
}

namespace {

void remove_hydrated(const std::optional<std::string>& hydrated) {
  if (!hydrated || !is_own_hydrated_copy(*hydrated)) return;
  std::error_code ec;
  fs::remove(fs::path(*hydrated), ec);
}

void emit(AppHandle* app, const json& payload) {
  if (!app) return;
  try {
    app->emit(event::compression_progress, payload);
  } catch (const std::exception& e) {
    log_line(std::string("Could not send compression progress: ") + e.what());
  } catch (...) { log_line("Could not send compression progress"); }
}

// Every per-file payload and result also names the source path, so the page can tell apart two
// queued files of the same name.
json processing_payload(const CompressionJob& job) {
  return json{{"originalFileName", job.name}, {"sourcePath", job.source_path}, {"status", "processing"}};
}

// ---------------------------------------------------------------- the channel

// An image or PDF job answers its result; a video job its own.
using JobOutcome = std::variant<Result<FileCompressionResult>, Result<VideoCompressionResult>>;

struct JobResultMessage {
  std::string name;
  std::string source_path;
  std::size_t index = 0;
  JobOutcome outcome{std::in_place_index<0>, make_error("")};
};

// Many senders, one receiver. Each job sends at most one message, so it never
// waits for room; once the receiver is gone, messages are discarded.
class ResultChannel {
 public:
  explicit ResultChannel(int senders) : senders_(senders) {}
  void send(JobResultMessage m) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    q_.push_back(std::move(m));
    cv_.notify_one();
  }
  void sender_done() {
    std::lock_guard<std::mutex> l(mu_);
    --senders_;
    cv_.notify_all();
  }
  enum class Got { Message, Tick, Closed };
  Got receive(std::chrono::milliseconds tick, JobResultMessage& out) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, tick, [&] { return !q_.empty() || senders_ <= 0; });
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Got::Message;
    }
    return senders_ <= 0 ? Got::Closed : Got::Tick;
  }
  void close_receiver() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    q_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<JobResultMessage> q_;
  int senders_;
  bool closed_ = false;
};

// What the jobs share with the command; it outlives the command when jobs finish late.
struct BatchShared {
  BatchShared(int senders) : channel(senders) {}
  ResultChannel channel;
  CancelToken token;
  AppHandle* app = nullptr;
  std::string output_folder;
  BatchHooks hooks;
  OutputRegistry claims;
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
    channel.sender_done();
    if (parts_left.fetch_sub(1) == 1 && hooks.on_jobs_finished) hooks.on_jobs_finished();
  }
};

void compress_job_on_pool(BatchShared& s, const CompressionJob& job) {
  if (s.token.cancelled()) {
    remove_hydrated(job.hydrated_path);
    return;
  }
  emit(s.app, processing_payload(job));
  CompressFileEnv env;
  env.cancel = &s.token;
  env.encode_threads = s.encode_threads;
  env.claims = &s.claims;
  env.source_times = job.source_times;
  Result<FileCompressionResult> outcome = make_error("Compression failed");
  try {
    outcome = s.hooks.compress_image(job, s.output_folder, env);
  } catch (const std::exception& e) { outcome = make_error(e.what()); }
  remove_hydrated(job.hydrated_path);
  s.channel.send(JobResultMessage{job.name, job.source_path, job.index, JobOutcome(std::move(outcome))});
}

void run_video_jobs(BatchShared& s) {
  for (std::size_t i = 0; i < s.video_jobs.size(); ++i) {
    const auto& job = s.video_jobs[i];
    if (s.token.cancelled()) {
      // Nothing more runs; every copy the batch made still goes.
      for (std::size_t k = i; k < s.video_jobs.size(); ++k) remove_hydrated(s.video_jobs[k].hydrated_path);
      return;
    }
    emit(s.app, processing_payload(job));
    Result<VideoCompressionResult> outcome = make_error("Compression failed");
    try {
      outcome = s.hooks.compress_video(s.app, job, s.output_folder, VideoJobEnv{&s.claims, &s.token});
    } catch (const std::exception& e) { outcome = make_error(e.what()); }
    remove_hydrated(job.hydrated_path);
    s.channel.send(JobResultMessage{job.name, job.source_path, job.index, JobOutcome(std::move(outcome))});
  }
}

// ---------------------------------------------------------------- results

// The batch's results, with what the end of the batch counts of each.
struct Totals {
  std::uint64_t success = 0, failed = 0, original = 0, compressed = 0, skipped = 0;
  json results = json::array();
  std::vector<std::pair<std::string, std::string>> notes;  // each entry's reason and error text
  std::vector<std::size_t> indices;                        // each entry's position in filesArray
  std::vector<bool> received;                              // by job index

  void add(std::size_t index, json record, std::string reason, std::string error, bool is_skipped) {
    results.push_back(std::move(record));
    notes.emplace_back(std::move(reason), std::move(error));
    indices.push_back(index);
    if (is_skipped) ++skipped;
  }

  // The entries received so far in the list's order, whatever order the pool finished them in.
  void order_by_index() {
    std::vector<std::size_t> order(results.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return indices[a] < indices[b]; });
    json sorted = json::array();
    std::vector<std::pair<std::string, std::string>> sorted_notes;
    std::vector<std::size_t> sorted_indices;
    for (std::size_t k : order) {
      sorted.push_back(std::move(results[k]));
      sorted_notes.push_back(std::move(notes[k]));
      sorted_indices.push_back(indices[k]);
    }
    results = std::move(sorted);
    notes = std::move(sorted_notes);
    indices = std::move(sorted_indices);
  }
};

// What a successful outcome tells the batch and the page.
struct Delivered {
  std::uint64_t original = 0, compressed = 0, duration = 0;
  std::string path, reason, format;
  bool skipped = false;
};

Delivered delivered_of(const FileCompressionResult& r) {
  return {.original = r.original_file_size,
          .compressed = r.compressed_file_size,
          .duration = r.duration_ms,
          .path = r.compressed_file_path,
          .reason = r.reason,
          .format = r.actual_output_format,
          .skipped = r.skipped};
}

Delivered delivered_of(const VideoCompressionResult& r) {
  return {.original = r.original_file_size,
          .compressed = r.compressed_file_size,
          .duration = r.duration_ms,
          .path = r.compressed_file_path,
          .format = r.actual_output_format,
          .skipped = r.skipped};
}

std::string lower_name_extension(const std::string& name) {
  auto ext = path_extension(fs::path(name));
  return ext ? to_lower_utf8(*ext) : std::string();
}

json cancelled_record(const std::string& name, const std::string& source_path, std::uint64_t size) {
  json r = json::object();
  r["actualOutputFormat"] = lower_name_extension(name);
  r["compressedFileName"] = nullptr;
  r["compressedFileSize"] = size;
  r["error"] = "Compression cancelled by user";
  r["originalFileName"] = name;
  r["originalFileSize"] = size;
  r["skipped"] = false;
  r["sourcePath"] = source_path;
  r["status"] = "cancelled";
  return r;
}

std::string batch_status(const Totals& t, std::uint64_t n, std::uint64_t skipped, std::uint64_t saved) {
  if (t.failed == n && n > 0) return "failed";
  if (skipped > 0 && t.success == 0) return "skipped";
  if (saved > 0) return "completed";
  if (t.original > 0) return "skipped";
  return "completed";
}

json reason_list(const Totals& t, bool cancelled) {
  json reasons = json::array();
  std::set<std::string> seen;
  if (cancelled) reasons.push_back("Cancelled by user");
  for (const auto& [reason, error] : t.notes) {
    for (const std::string* text : {&reason, &error}) {
      if (reasons.size() > 4) break;
      if (text->empty() || seen.count(*text)) continue;
      seen.insert(*text);
      reasons.push_back(*text);
    }
  }
  return reasons;
}

std::string user_id_of(const std::optional<json>& user) {
  if (!user || !user->is_object()) return "anonymous";
  auto it = user->find("id");
  if (it == user->end()) it = user->find("userId");
  if (it != user->end() && it->is_string()) return it->get<std::string>();
  return "anonymous";
}

ordered_json empty_result() {
  ordered_json r;
  r["success"] = true;
  r["message"] = nullptr;
  r["totalOriginalSize"] = 0;
  r["totalCompressedSize"] = 0;
  r["totalSavingsPercentage"] = 0.0;
  r["totalTimeTakenSeconds"] = 0.0;
  r["totalFilesCount"] = 0;
  r["successfulCompressionsCount"] = 0;
  r["failedCompressionsCount"] = 0;
  r["results"] = ordered_json::array();
  return r;
}

}  // namespace

std::string next_batch_id() {
  static std::mutex mu;
  static long long last_ms = -1;
  static unsigned seq = 0;
  long long ms = std::max<long long>(now_ms(), 0);
  std::lock_guard<std::mutex> l(mu);
  if (ms == last_ms) return "batch_" + std::to_string(ms) + "_" + std::to_string(++seq);
  last_ms = ms;
  seq = 0;
  return "batch_" + std::to_string(ms);
}

BatchHooks default_batch_hooks() {
  BatchHooks h;
  h.compress_image = [](const CompressionJob& job, const std::string& out, const CompressFileEnv& env) {
    std::optional<std::string> original;
    if (job.hydrated_path) original = job.source_path;
    return compress_file(job.input_path, job.name, out, job.options, original, env);
  };
  h.compress_video = [](AppHandle* app, const CompressionJob& job, const std::string& out, const VideoJobEnv& env) {
    std::optional<std::string> source;
    if (job.hydrated_path) source = job.source_path;
    return compress_video(app, job.input_path, out, job.options, source, env);
  };
  h.read_user = [] { return read_user_info(); };
  h.append_history = [](json record) { append_history_batch(std::move(record)); };
  h.start_upload = [] { spawn_analytics_sync(); };
  return h;
}

namespace {

// The output folder as given, with the source folders mirrored into it when asked.
void prepare_output_folder(const std::vector<FileEntry>& entries, const std::string& output_folder,
                           const json& compression_options) {
  // A NUL would cut the folder short; each file then fails with its own text.
  if (trim(output_folder).empty() || holds_nul(output_folder)) return;
  std::error_code ec;
  fs::create_directories(fs::path(output_folder), ec);  // a folder that cannot be made fails each file

  const json opts = compression_options.is_object() ? compression_options : json::object();
  auto mode = read_string(opts, {"outputMode"});
  const bool in_place = mode && *mode == "inplace";
  const bool preserve = !in_place && read_bool_unless_false(opts, "preserveFolderStructure");
  const bool include_empty = read_bool_unless_false(opts, "includeEmptyFolders");
  if (!include_empty || !preserve) return;
  for (const auto& root : folder_roots(entries)) {
    if (holds_nul(root)) continue;
    if (Status st = mirror_folder_tree(fs::path(root), fs::path(output_folder)); !st.ok())
      log_line("Could not mirror the folders of " + root + ": " + st.error());
  }
}

// What the cancel end adds for a file that never answered.
struct Pending {
  std::string name;
  std::string path;
  std::uint64_t size;
};

// Jobs: one for each entry, images and PDFs for the pool, videos for the video task.
std::vector<Pending> make_jobs(BatchShared& s, const std::vector<FileEntry>& entries, const json& compression_options) {
  std::vector<Pending> pending;
  pending.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& e = entries[i];
    CompressionJob job;
    job.name = e.name;
    job.source_path = e.path;
    job.hydrated_path = e.hydrated_path;
    job.input_path = e.hydrated_path ? *e.hydrated_path : e.path;
    job.index = i;
    job.options = merged_job_options(compression_options, e);
    job.video = is_video_extension(fs::path(job.source_path)) || is_video_extension(fs::path(job.name));
    if (!job.video && read_keep_timestamps(job.options)) {
      // The job's estimate reads the file's header; its times are taken first.
      if (job.hydrated_path) job.source_times = read_file_times(fs::path(job.source_path));
      if (!job.source_times) job.source_times = read_file_times(fs::path(job.input_path));
    }
    std::uint64_t size = 0;
    if (e.size) {
      size = *e.size;
    } else {
      std::error_code ec;
      auto len = fs::file_size(fs::path(job.input_path), ec);
      if (!ec) size = len;
    }
    pending.push_back({e.name, e.path, size});
    // No output of the batch ever takes the place of one of its sources.
    if (!job.source_path.empty()) (void)s.claims.claim(fs::path(job.source_path));
    (job.video ? s.video_jobs : s.image_jobs).push_back(std::move(job));
  }
  return pending;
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

// Pool: worker threads of the batch's own, sized by its largest image or PDF file,
// and beside them the video task; an error when the threads cannot be made.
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

void count_delivered(BatchShared& s, Totals& t, const JobResultMessage& msg, const Delivered& d, json record,
                     std::uint64_t completed, std::size_t n) {
  t.original += d.original;
  t.compressed += d.compressed;
  t.success += 1;
  if (record.is_object()) record["sourcePath"] = msg.source_path;
  t.add(msg.index, std::move(record), d.reason, "", d.skipped);
  t.received[msg.index] = true;
  emit(s.app, json{{"actualOutputFormat", d.format},
                   {"completed", completed},
                   {"compressedFilePath", d.path},
                   {"compressedFileSize", d.compressed},
                   {"durationMs", d.duration},
                   {"originalFileName", msg.name},
                   {"percent", 100},
                   {"reason", d.reason},
                   {"skipped", d.skipped},
                   {"sourcePath", msg.source_path},
                   {"status", "Done"},
                   {"total", n}});
}

// A failure's entry: the record a video answered, or the error result built from a text.
void count_failed(BatchShared& s, Totals& t, const JobResultMessage& msg, const std::string& text,
                  std::optional<json> record, std::uint64_t completed, std::size_t n) {
  t.failed += 1;
  if (record) {
    std::string error = record->value("error", "");
    if (record->is_object()) (*record)["sourcePath"] = msg.source_path;
    t.add(msg.index, std::move(*record), "", std::move(error), false);
  } else {
    json r = json::object();
    r["compressedFileSize"] = 0;
    r["error"] = text;
    r["originalFileName"] = msg.name;
    r["originalFileSize"] = 0;
    r["sourcePath"] = msg.source_path;
    r["success"] = false;
    t.add(msg.index, std::move(r), "", text, false);
  }
  t.received[msg.index] = true;
  emit(s.app, json{{"completed", completed},
                   {"errorMessage", text},
                   {"originalFileName", msg.name},
                   {"percent", 100},
                   {"sourcePath", msg.source_path},
                   {"status", "error"},
                   {"total", n}});
}

// Counts and announces one outcome; false for a failure that the cancel caused,
// which is not counted and ends the receiving.
bool count_outcome(BatchShared& s, Totals& t, const JobResultMessage& msg, std::uint64_t completed, std::size_t n) {
  if (const auto* file = std::get_if<Result<FileCompressionResult>>(&msg.outcome)) {
    if (!file->ok()) {
      if (s.token.cancelled()) return false;
      count_failed(s, t, msg, file->error(), std::nullopt, completed, n);
      return true;
    }
    count_delivered(s, t, msg, delivered_of(**file), json(**file), completed, n);
    return true;
  }
  const auto& video = std::get<Result<VideoCompressionResult>>(msg.outcome);
  if (!video.ok() || !video->success) {
    if (s.token.cancelled()) return false;
    if (!video.ok()) count_failed(s, t, msg, video.error(), std::nullopt, completed, n);
    else
      count_failed(s, t, msg, video->error.empty() ? "Compression failed" : video->error, json(*video), completed, n);
    return true;
  }
  count_delivered(s, t, msg, delivered_of(*video), json(*video), completed, n);
  return true;
}

// Receive: each outcome as it arrives, until every job has answered or the batch
// is cancelled; later messages are discarded.
Totals receive_outcomes(BatchShared& s, std::size_t n) {
  Totals t;
  t.received.assign(n, false);
  std::uint64_t completed = 0;
  for (;;) {
    if (s.token.cancelled()) break;
    JobResultMessage msg;
    auto got = s.channel.receive(std::chrono::milliseconds(PROGRESS_TICK_MS), msg);
    if (got == ResultChannel::Got::Tick) continue;
    if (got == ResultChannel::Got::Closed) break;
    if (s.token.cancelled()) break;
    completed += 1;
    if (!count_outcome(s, t, msg, completed, n)) break;
  }
  s.channel.close_receiver();
  return t;
}

// Finish: the end event, the cancelled files, the history record and the answer.
ordered_json finish_batch(BatchShared& s, Totals& t, const std::vector<Pending>& pending,
                          std::chrono::steady_clock::time_point start) {
  const std::size_t n = pending.size();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool cancelled = s.token.cancelled();
  t.order_by_index();
  if (cancelled) {
    emit(s.app, json{{"completed", t.success}, {"percent", 0}, {"status", "cancelled"}, {"total", n}});
    // Unfinished files are matched by their index, so files sharing a name are all accounted for.
    for (std::size_t i = 0; i < n; ++i) {
      if (t.received[i]) continue;
      t.add(i, cancelled_record(pending[i].name, pending[i].path, pending[i].size), "", "Compression cancelled by user",
            false);
      t.original += pending[i].size;
      t.compressed += pending[i].size;
    }
  } else {
    emit(s.app, json{{"completed", t.success},
                     {"current", n},
                     {"failed", t.failed},
                     {"percent", 100.0},
                     {"progress", 100.0},
                     {"status", "complete"},
                     {"total", n}});
  }
  const std::uint64_t saved = t.original > t.compressed ? t.original - t.compressed : 0;
  const double percentage = saved_percent_tenths(t.original, t.compressed);
  const std::string batch_id = next_batch_id();
  const BatchHooks& hooks = s.hooks;

  json record = json::object();
  record["batchId"] = batch_id;
  record["userId"] = user_id_of(hooks.read_user ? hooks.read_user() : std::nullopt);
  record["fileCount"] = n;
  record["totalOriginalSize"] = t.original;
  record["totalCompressedSize"] = t.compressed;
  record["totalSavedBytes"] = saved;
  record["savingsPercentage"] = percentage;
  record["averageCompressionRatio"] = percentage;
  record["totalTimeTakenSeconds"] = seconds;
  record["durationSeconds"] = seconds;
  record["osInfo"] = build_os_info();
  record["isWatchBatch"] = hooks.watch_batch;
  record["isCancelled"] = cancelled;
  record["status"] = cancelled ? std::string("cancelled") : batch_status(t, n, t.skipped, saved);
  record["skippedCount"] = t.skipped;
  record["failedCount"] = t.failed;
  record["successCount"] = t.success;
  record["reasons"] = reason_list(t, cancelled);
  record["files"] = t.results;
  record["timestamp"] = std::max<long long>(now_ms(), 0);
  if (hooks.append_history) hooks.append_history(std::move(record));
  if (hooks.start_upload) hooks.start_upload();

  ordered_json answer;
  answer["success"] = !cancelled;
  answer["batchId"] = batch_id;
  if (cancelled) answer["message"] = "Compression cancelled by user";
  else answer["message"] = nullptr;
  answer["totalOriginalSize"] = t.original;
  answer["totalCompressedSize"] = t.compressed;
  answer["totalSavingsPercentage"] = percentage;
  answer["totalTimeTakenSeconds"] = seconds;
  answer["totalFilesCount"] = n;
  answer["successfulCompressionsCount"] = t.success;
  answer["failedCompressionsCount"] = t.failed;
  answer["results"] = ordered_json::parse(t.results.dump());
  return answer;
}

}  // namespace

Result<ordered_json> compress_images(AppHandle* app, const json& files_array, const std::string& output_folder,
                                     const json& compression_options, const BatchHooks& hooks) {
  const std::size_t n = files_array.is_array() ? files_array.size() : 0;
  if (n == 0) return empty_result();

  std::vector<FileEntry> entries;
  entries.reserve(n);
  for (const auto& el : files_array) entries.push_back(read_file_entry(el));
  prepare_output_folder(entries, output_folder, compression_options);

  const auto start = std::chrono::steady_clock::now();
  auto shared = std::make_shared<BatchShared>(2);
  shared->app = app;
  shared->output_folder = output_folder;
  shared->hooks = hooks;
  std::optional<CancelRegistry::Guard> enrolled;
  if (!hooks.watch_batch) enrolled.emplace(image_batches().enroll(shared->token));

  const std::vector<Pending> pending = make_jobs(*shared, entries, compression_options);
  if (hooks.watch_batch && shared->image_jobs.size() == 1 && shared->video_jobs.empty()) {
    // A watched file runs on the watcher's own engine thread, which stays warm from file to
    // file; a pool of its own would be new threads for every file. Nothing can cancel it.
    shared->encode_threads = 1;
    compress_job_on_pool(*shared, shared->image_jobs[0]);
    shared->part_finished();
    shared->part_finished();
  } else if (Status pool = start_pool(shared); !pool.ok()) {
    return make_error(pool.error());
  }
  Totals t = receive_outcomes(*shared, n);
  return finish_batch(*shared, t, pending, start);
}

void cancel_compression(AppHandle* app) {
  image_batches().cancel_all();
  cancel_video_compression();
  emit(app, json{{"completed", 0}, {"percent", 0}, {"status", "cancelled"}, {"total", 0}});
}

namespace cmd {

CommandOutcome compress_images(const CommandRequest& req) {
  const json& a = req.args;
  std::string out = a.contains("outputFolder") && a["outputFolder"].is_string() ? a["outputFolder"].get<std::string>()
                                                                                : std::string();
  auto r =
      qv::compress_images(req.app, a.value("filesArray", json::array()), out,
                          a.contains("compressionOptions") ? a["compressionOptions"] : json(), default_batch_hooks());
  if (!r.ok()) return make_error(r.error());
  return *r;  // BatchCompressionResult keeps its declared member order
}

CommandOutcome cancel_compression(const CommandRequest& req) {
  qv::cancel_compression(req.app);
  return json(true);
}

}  // namespace cmd
}  // namespace qv
