#include "commands/windows/dropzone.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "command_arg_readers.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/user_file.h"

namespace qv {

std::atomic<bool> DROPZONE_VISIBLE{false};
std::atomic<bool> DROPZONE_PINNED{false};

ordered_json dropzone_state_json(const DropzoneState& s) {
  ordered_json j = ordered_json::object();
  j["pinned"] = s.pinned;
  j["visible"] = s.visible;
  return j;
}

std::string dropzone_state_text(const DropzoneState& s) { return dropzone_state_json(s).dump(2); }

DropzoneState parse_dropzone_state(const std::string& text) {
  DropzoneState s;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return s;
  if (auto v = read_opt_bool(*parsed, "visible")) s.visible = *v;
  if (auto p = read_opt_bool(*parsed, "pinned")) s.pinned = *p;
  return s;
}

fs::path dropzone_state_path() { return user_file(kDropzoneStateFile); }

namespace {

// The state file is written off the caller's thread (the tray and the close hook
// run on the UI thread, and the write syncs to disk), one write at a time, the
// newest state last; states that arrive while a write runs collapse into one.
struct StateWriter {
  struct Job {
    fs::path path;  // taken when the state was saved: HOME may change before it is written
    DropzoneState state;
  };
  std::mutex mu;
  std::condition_variable idle;
  std::optional<Job> pending;
  std::optional<Job> writing;
  bool running = false;

  // Writes until nothing is pending, then marks the writer idle. Called with `l` held.
  void drain(std::unique_lock<std::mutex>& l) {
    while (pending) {
      writing = std::move(pending);
      pending.reset();
      const Job job = *writing;
      l.unlock();
      log_failure(UserFile(job.path).write(dropzone_state_text(job.state)),
                  "Failed to save the drop zone state to " + job.path.string());
      l.lock();
      writing.reset();
    }
    running = false;
    idle.notify_all();
  }

  void save(Job job) {
    std::unique_lock<std::mutex> l(mu);
    pending = std::move(job);
    if (running) return;
    running = true;
    l.unlock();
    if (!Runtime::global().spawn_blocking([this] {
          std::unique_lock<std::mutex> lk(mu);
          drain(lk);
        })) {
      // The runtime is shutting down: the last state is written here.
      l.lock();
      drain(l);
    }
  }

  // The newest state for `path` that is not on the disk yet.
  std::optional<DropzoneState> unwritten(const fs::path& path) {
    std::lock_guard<std::mutex> l(mu);
    if (pending && pending->path == path) return pending->state;
    if (writing && writing->path == path) return writing->state;
    return std::nullopt;
  }

  void flush() {
    std::unique_lock<std::mutex> l(mu);
    idle.wait(l, [this] { return !running; });
  }
};

StateWriter& state_writer() {
  static auto* w = new StateWriter;  // tasks may still run while the process exits
  return *w;
}

}  // namespace

DropzoneState load_dropzone_state() {
  const fs::path path = dropzone_state_path();
  // A state still on its way to the disk is the newest one.
  if (auto unwritten = state_writer().unwritten(path)) return *unwritten;
  auto text = read_file(path);
  if (!text) return {};
  return parse_dropzone_state(*text);
}

void save_dropzone_state(bool visible, bool pinned) { state_writer().save({dropzone_state_path(), {visible, pinned}}); }

void flush_dropzone_state() { state_writer().flush(); }

std::int32_t saturating_trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);  // truncates toward zero
}

static std::int32_t clamp_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

DropzonePosition dropzone_position(const MonitorInfo& m) {
  const double s = m.scale;
  const std::int64_t width = saturating_trunc_i32(350.0 * s);
  const std::int64_t margin = saturating_trunc_i32(20.0 * s);
  const std::int64_t top = saturating_trunc_i32(32.0 * s);
  // Saturating 32-bit steps: an absurd scale must not overflow into another screen.
  const std::int32_t span = clamp_i32(width + margin);
  const std::int32_t x_on_monitor = clamp_i32(std::int64_t{m.width} - span);
  // The monitor's origin keeps the window on the primary monitor when it is not at 0,0.
  return {clamp_i32(std::int64_t{m.x} + x_on_monitor), clamp_i32(std::int64_t{m.y} + top)};
}

void position_dropzone(AppHandle& app, AppWindow& window) {
  auto monitor = app.primary_monitor();
  if (!monitor) return;
  auto pos = dropzone_position(*monitor);
  log_failure(window.set_position(pos.x, pos.y), "Failed to place the drop zone");
}

namespace {

void emit_status(AppHandle* app, bool visible, bool pinned) {
  if (!app) return;
  app->emit(kDropzoneStatusEvent, json{{"pinned", pinned}, {"visible", visible}});
}

void show_dropzone_window(AppHandle* app) {
  if (!app) return;
  auto w = app->window(kDropzoneLabel);
  if (!w) return;
  position_dropzone(*app, *w);
  log_failure(w->show(), "Failed to show the drop zone");
  log_failure(w->set_focus(), "Failed to focus the drop zone");
}

void hide_dropzone_window(AppHandle* app) {
  if (!app) return;
  if (auto w = app->window(kDropzoneLabel)) log_failure(w->hide(), "Failed to hide the drop zone");
}

// Shared by the toggle command and the tray: flags, file, window, event.
bool set_dropzone_visible(AppHandle* app, bool v) {
  DROPZONE_VISIBLE.store(v);
  const bool pinned = DROPZONE_PINNED.load();
  save_dropzone_state(v, pinned);
  if (v) show_dropzone_window(app);
  else hide_dropzone_window(app);
  emit_status(app, v, pinned);
  return v;
}

}  // namespace

bool toggle_dropzone_from_tray(AppHandle& app) { return set_dropzone_visible(&app, !DROPZONE_VISIBLE.load()); }

void setup_dropzone(AppHandle& app) {
  // The stored visible is not used: the drop zone always starts hidden.
  const DropzoneState stored = load_dropzone_state();
  DROPZONE_PINNED.store(stored.pinned);
  if (auto w = app.window(kDropzoneLabel)) {
    log_failure(w->set_always_on_top(stored.pinned), "Failed to set the drop zone above other windows");
    log_failure(w->hide(), "Failed to hide the drop zone");
  }
}

bool on_dropzone_window_event(AppHandle* app, const std::string& label, WindowEventType kind) {
  if (label != kDropzoneLabel || kind != WindowEventType::CloseRequested) return false;
  if (app) {
    if (auto w = app->window(kDropzoneLabel)) log_failure(w->hide(), "Failed to hide the drop zone");
  }
  DROPZONE_VISIBLE.store(false);
  const bool pinned = load_dropzone_state().pinned;
  save_dropzone_state(false, pinned);
  emit_status(app, false, pinned);
  return true;
}

namespace cmd {

CommandOutcome show_floating_dropzone(const CommandRequest& req) {
  set_dropzone_visible(req.app, true);
  return json(true);
}

CommandOutcome hide_floating_dropzone(const CommandRequest& req) {
  set_dropzone_visible(req.app, false);
  return json(true);
}

CommandOutcome toggle_floating_dropzone(const CommandRequest& req) {
  auto force = cmd_args::ToggleFloatingDropzone::from(req).force_state;
  return json(set_dropzone_visible(req.app, force.value_or(!DROPZONE_VISIBLE.load())));
}

CommandOutcome set_popover_pinned(const CommandRequest& req) {
  const bool pinned = cmd_args::SetPopoverPinned::from(req).pinned;
  DROPZONE_PINNED.store(pinned);
  const bool visible = DROPZONE_VISIBLE.load();
  save_dropzone_state(visible, pinned);
  if (req.app) {
    if (auto w = req.app->window(kDropzoneLabel))
      log_failure(w->set_always_on_top(pinned), "Failed to set the drop zone above other windows");
  }
  emit_status(req.app, visible, pinned);
  return json(true);
}

CommandOutcome get_floating_dropzone_status(const CommandRequest&) {
  const bool pinned = load_dropzone_state().pinned;
  DROPZONE_PINNED.store(pinned);
  return json{{"pinned", pinned}, {"visible", DROPZONE_VISIBLE.load()}};
}

}  // namespace cmd
}  // namespace qv
