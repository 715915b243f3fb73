#include "commands/folder_watcher/process_watched_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "commands/compression/batch_run.h"
#include "commands/folder_watcher/own_outputs.h"
#include "commands/folder_watcher/watch_history.h"
#include "commands/folder_watcher/watcher_file.h"
#include "commands/video/compress_video.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "engine/formats.h"
#include "engine/output/delivery.h"
#include "engine/pipeline/compress_file.h"
#include "engine/results/incomplete_source.h"
#include "event_names.h"
#include "services/known_names.h"

namespace qv {

namespace {

bool is_watch_video(const std::string& lower_ext) {
  return std::find(WATCH_VIDEO_EXTENSIONS.begin(), WATCH_VIDEO_EXTENSIONS.end(), lower_ext) !=
         WATCH_VIDEO_EXTENSIONS.end();
}

// What tells that a file was written to: its size, times and identity.
struct SourceStamp {
  bool exists = false;
  std::uint64_t size = 0;
  long long mtime_ns = 0;
  ino_t ino = 0;
  dev_t dev = 0;
  bool operator==(const SourceStamp&) const = default;
};

SourceStamp stamp_of(const struct stat& st) {
  SourceStamp s;
  s.exists = true;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ino = st.st_ino;
  s.dev = st.st_dev;
  return s;
}

SourceStamp stamp_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? stamp_of(st) : SourceStamp{};
}

// The engine's answer as the task takes it: what it delivered, or why it did not.
struct EngineOutcome {
  std::optional<WatchDelivery> delivered;
  std::string error;
  ErrorKind failure_kind = ErrorKind::Failed;  // the kind of the file's failure, when it failed
};

EngineOutcome outcome_of_file(const BatchFileOutcome& o) {
  if (o.delivered())
    return {WatchDelivery{o.output_path(), o.compressed_size, o.status == BatchFileStatus::KeptUnchanged,
                          o.target_size_missed() ? o.reason() : std::string()},
            {}};
  return {std::nullopt, o.error, o.error_kind};
}

// A video job that could not be taken up fails the file as a failed video does.
EngineOutcome outcome_of_video(const VideoJobAnswer& answer) {
  const VideoFileOutcome& r = answer.ok() ? *answer : VideoFileOutcome(answer.failure());
  if (r.ok()) return {WatchDelivery{r->compressed_file_path, r->compressed_file_size, r->skipped}, {}};
  return {std::nullopt, r.error(), r.error_kind()};
}

using Clock = std::chrono::steady_clock;

// One arrival of a file, from its claim to its release: it settles, is compressed,
// and is recorded once, with its last state. A state that changed while it was
// compressed, or whose data ended early, is not recorded: the task waits for the
// file again.
struct WatchTask : std::enable_shared_from_this<WatchTask> {
  WatchTaskInputs in;
  WatchWiring wiring;
  SettleState settle;
  bool video = false;
  bool announced = false;
  std::string folder;
  const BatchOptions* settings = nullptr;  // the watcher's, which the task's config holds
  std::optional<fs::path> planned;
  std::string planned_key;
  SourceStamp before;
  struct stat before_status {};
  std::optional<std::string> source_digest;  // of the state `before`
  // While the data ends early: the state found so, since when it has not changed, and its engine call.
  SourceStamp incomplete_state;
  Clock::time_point quiet_since;
  WatchEngineCall incomplete_call;

  void schedule_poll() {
    auto self = shared_from_this();
    Runtime::global().run_after(wiring.settle.poll, [self] { self->poll(); });
  }

  void poll() {
    struct stat st {};
    std::optional<std::uint64_t> size;
    if (::stat(in.file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
    else if (park_if_folder_away()) return;
    switch (settle_step(settle, size, write_hint(in.key), wiring.settle)) {
      case SettleStep::Wait: schedule_poll(); return;
      case SettleStep::GiveUp: finish(); return;
      case SettleStep::Settled: start_compressing(); return;
    }
  }

  void start_compressing() {
    // Our own output may have been registered while this file settled; and once the program
    // ends, no new file is started.
    if (is_recent_output(in.key) || is_own_output(in.file) || deliveries_stopped()) {
      finish();
      return;
    }
    video = is_watch_video(in.extension);
    // Compressed before at this size: a touch or the same bytes put in its place is no new content.
    // The digest is taken on an engine thread, which waits for the file's bytes.
    if (auto digest = compressed_source_digest(in.file, settle.last_size)) {
      auto self = shared_from_this();
      submit_watch_job(video, [self, d = *digest] {
        if (self->content_unchanged(d)) self->finish();
        else self->begin_compressing(false);
      });
      return;
    }
    begin_compressing(true);
  }

  // Whether the file still holds the content compressed before, whose digest is `digest`; when
  // it does, the record takes its state now, so its next change of attributes alone is known at once.
  bool content_unchanged(const std::string& digest) {
    struct stat a {
    }, b{};
    if (::stat(in.file.c_str(), &a) != 0) return false;
    const auto now = content_digest(in.file);
    if (!now || *now != digest || ::stat(in.file.c_str(), &b) != 0 || stamp_of(a) != stamp_of(b)) return false;
    remember_compressed_source(in.file, b, digest);
    return true;
  }

  // The digest of the source as it is before the engine reads it, when it is still the state
  // `before`: a source compressed beside (not in place) goes into the record with it, so that
  // a touch even while it is compressed makes no second output.
  void take_source_digest() {
    source_digest.reset();
    if (settings->read.in_place) return;
    struct stat a {
    }, b{};
    if (::stat(in.file.c_str(), &a) != 0 || stamp_of(a) != before) return;
    auto digest = content_digest(in.file);
    if (!digest || ::stat(in.file.c_str(), &b) != 0 || stamp_of(b) != before) return;
    before_status = b;
    source_digest = std::move(digest);
  }

  void begin_compressing(bool submit) {
    folder = watch_output_folder(*in.config, in.file);
    settings = video ? &in.config->video_settings : &in.config->image_settings;
    if (!announced) {
      announced = true;
      emit_watch_event(in.app, event::folder_watcher_event,
                       json{{"file", in.file_name}, {"type", "compressing"}, {"watcherId", in.watcher_id}});
    }
    // The name the engine is about to write is ours before the engine runs, so its events are ignored.
    if (!video && wiring.planned_output) {
      planned = wiring.planned_output(in.file, folder, *settings);
      if (planned) {
        planned_key = watch_key(*planned);
        hold_recent_output(planned_key);
      }
    }
    before = stamp_of(in.file);
    if (!submit) {
      compress();
      return;
    }
    auto self = shared_from_this();
    submit_watch_job(video, [self] { self->compress(); });
  }

  EngineOutcome run_engine(WatchEngineCall& call) {
    try {
      if (video) {
        if (!wiring.compress_video) return {std::nullopt, "Video compression is not available"};
        return outcome_of_video(wiring.compress_video(in.app, in.file.string(), folder, *settings, call));
      }
      FileEntry entry;
      entry.path = in.file.string();  // the bytes as they are: the engine opens this
      entry.name = in.file_name;
      entry.size = settle.last_size;
      auto r = wiring.compress_image(in.app, entry, folder, *settings, call);
      if (!r.ok()) return {std::nullopt, r.error()};
      return outcome_of_file(*r);
    } catch (const std::exception& e) { return {std::nullopt, e.what()}; }
  }

  // The output as the file system knows it: the planned bytes when the reported text stands for them.
  std::optional<fs::path> raw_output_for(const std::string& reported) const {
    if (planned && sanitize_utf8(planned->string()) == reported) return planned;
    return std::nullopt;
  }

  // The hold on the planned output ends; it stays a recent output for a while, except the
  // source's own path when nothing replaced it (`written` false).
  void release_planned(bool written = false) {
    if (planned_key.empty()) return;
    release_recent_output(planned_key);
    if (!written && planned_key == in.key) forget_recent_output(planned_key);
    planned_key.clear();
    planned.reset();
  }

  void compress() {
    if (deliveries_stopped()) {  // queued when the program began to end
      finish();
      return;
    }
    take_source_digest();
    WatchEngineCall call;
    EngineOutcome out = run_engine(call);
    // The program is ending: a file whose output did not take its place is no failure of the
    // file, and leaves no record (one whose output did goes on to be recorded).
    if (deliveries_stopped() && !out.delivered) {
      finish();
      return;
    }
    const SourceStamp after = stamp_of(in.file);
    // Gone with its folder: nothing of it is recorded, and it is taken again once the folder is back.
    if (!out.delivered && !after.exists && park_if_folder_away()) return;
    std::optional<std::string> reported;
    if (out.delivered) reported = out.delivered->output_path;
    const fs::path reported_path = reported ? raw_output_for(*reported).value_or(fs::path(*reported)) : fs::path();
    const bool replaced_source = reported && watch_key(reported_path) == in.key && !out.delivered->skipped;
    // A source still being written is not recorded in a partial state: it is settled again.
    if (!replaced_source && after.exists && after != before) {
      log_raw("[Watcher] " + in.path_text + " changed while it was compressed; it is compressed again");
      discard_output(reported ? std::optional<fs::path>(reported_path) : std::nullopt);
      settle_again();
      return;
    }
    if (out.failure_kind == ErrorKind::IncompleteSource) {
      release_planned();
      incomplete_state = before;
      quiet_since = Clock::now();
      incomplete_call = std::move(call);
      schedule_incomplete_check();
      return;
    }
    if (out.delivered) {
      auto err = record_watch_success(in.app, in.watcher_id, in.file_name, in.path_text, settle.last_size,
                                      *out.delivered, raw_output_for(*reported), in.key);
      if (err) record_watch_failure(in.app, in.watcher_id, in.file_name, in.path_text, *err);
      else if (!replaced_source && source_digest) remember_compressed_source(in.file, before_status, *source_digest);
    } else {
      record_watch_failure(in.app, in.watcher_id, in.file_name, in.path_text, out.error);
    }
    for (auto& record : call.history) queue_watch_history(std::move(record));
    release_planned(true);
    finish();
    // A write whose events came after the last look, while the path was still claimed, is a
    // new state that nothing else would look at.
    if (!replaced_source) {
      const SourceStamp now = stamp_of(in.file);
      if (now.exists && now != before) handle_watched_path(in.app, in.config, in.file);
    }
  }

  // What a run on a state that is gone wrote is no output of the file: it goes, unless it is the source.
  void discard_output(const std::optional<fs::path>& output) {
    if (output && watch_key(*output) != in.key) {
      struct stat st {};
      std::error_code ec;
      if (::lstat(output->c_str(), &st) == 0 && S_ISREG(st.st_mode)) fs::remove(*output, ec);
    }
  }

  void settle_again() {
    release_planned();
    settle = SettleState{};
    schedule_poll();
  }

  void schedule_incomplete_check() {
    auto self = shared_from_this();
    Runtime::global().run_after(wiring.settle.poll, [self] { self->incomplete_check(); });
  }

  // Waiting for the next change of a file whose data ends early; unchanged for the quiet time, it fails.
  void incomplete_check() {
    const SourceStamp now = stamp_of(in.file);
    if (!now.exists) {
      if (!park_if_folder_away()) finish();  // gone before it was ever whole: nothing to record
      return;
    }
    if (now != incomplete_state) {
      settle_again();
      return;
    }
    if (Clock::now() - quiet_since < wiring.settle.incomplete_quiet) {
      schedule_incomplete_check();
      return;
    }
    record_watch_failure(in.app, in.watcher_id, in.file_name, in.path_text, kIncompleteSourceText);
    for (auto& record : incomplete_call.history) queue_watch_history(std::move(record));
    finish();
  }

  // The file is not there because its watched folder is not (moved away, or on a file system
  // that went): the file is left for the watcher to take again once the folder is back, and the
  // task ends. False when the folder is there.
  bool park_if_folder_away() {
    if (!in.config->folder_path) return false;
    struct stat st {};
    if (::stat(in.config->folder_path->c_str(), &st) == 0) return false;
    release_planned();
    park_watched_path(in.watcher_id, in.file);
    finish();
    // Back meanwhile, and its watcher may have looked already: taken again here.
    if (::stat(in.config->folder_path->c_str(), &st) == 0)
      for (const auto& p : take_parked_paths(in.watcher_id)) handle_watched_path(in.app, in.config, p);
    return true;
  }

  // The claim goes last, on every way the task ends.
  void finish() {
    release_planned();
    release_in_flight_path(in.key);
  }
};

}  // namespace

WatchWiring default_watch_wiring() {
  WatchWiring w;
  w.compress_image = [](AppHandle* app, const FileEntry& file, const std::string& folder, const BatchOptions& settings,
                        WatchEngineCall& call) -> Result<BatchFileOutcome> {
    BatchHooks hooks = default_batch_hooks();
    hooks.recorded_as_watched = true;
    hooks.beyond_page_cancel = true;
    hooks.one_image_on_caller = true;
    hooks.append_history = [&call](json record) { call.history.push_back(std::move(record)); };
    hooks.compress_image = [inner = hooks.compress_image](const CompressionJob& job, const std::string& out,
                                                          const CompressFileEnv& env) {
      CompressFileEnv whole = env;
      whole.whole_source = true;
      return inner(job, out, whole);
    };
    auto batch = run_batch(app, {file}, folder, settings, hooks);
    if (!batch.ok()) return batch.failure();
    if (batch->files.empty()) return make_error("Compression failed without a reported error");
    return std::move(batch->files.front());
  };
  w.compress_video = [](AppHandle* app, const std::string& path, const std::string& folder,
                        const BatchOptions& settings, WatchEngineCall& call) {
    VideoJobEnv env;
    env.watch_batch = true;
    env.whole_source = true;
    env.append_history = [&call](json record) { call.history.push_back(std::move(record)); };
    return compress_video(app, path, folder, settings.read, std::nullopt, env);
  };
  w.planned_output = [](const fs::path& file, const std::string& folder,
                        const BatchOptions& settings) -> std::optional<fs::path> {
    return planned_output_path(file.string(), folder, settings.read);
  };
  return w;
}

WatchWiring& watch_wiring() {
  static WatchWiring w = default_watch_wiring();
  return w;
}

void process_watched_file(WatchTaskInputs inputs) {
  remember_path(inputs.path_text);
  auto task = std::make_shared<WatchTask>();
  task->in = std::move(inputs);
  task->wiring = watch_wiring();
  task->schedule_poll();
}

}  // namespace qv
