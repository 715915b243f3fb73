/*
 * Takes the place of the app handle in tests: calls are written to logs, and answers come from
 * public fields that the test sets beforehand. The windows it hands out append to one operation
 * log owned by the app, so the order of calls across windows can be checked. Emitted events pass
 * through the shape check of command_shapes before they are stored. The logs are filled under mu_,
 * and the accessor methods return copies taken under the same lock.
 */
#pragma once
// A recording stand-in for the desktop: events, window operations, dialogs, clipboard.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_handle.h"
#include "unit/support/command_shapes.h"

namespace qv::testing {

// Borrows the log and the mutex from the FakeApp that made it, so a window kept in a shared_ptr
// must not be used once that app is gone.
class FakeWindow : public AppWindow {
 public:
  explicit FakeWindow(std::string label, std::vector<std::string>* log, std::mutex* mu)
      : label_(std::move(label)), log_(log), mu_(mu) {}
  std::string label() const override { return label_; }
  Status show() override {
    // With fails set, the call is still logged and visible_ still changes; just the returned
    // Status differs.
    record("show");
    visible_ = true;
    return answer();
  }
  Status hide() override {
    record("hide");
    visible_ = false;
    return answer();
  }
  Status unminimize() override {
    record("unminimize");
    return answer();
  }
  Status set_focus() override {
    record("set_focus");
    return answer();
  }
  Status set_always_on_top(bool on) override {
    record(std::string("set_always_on_top:") + (on ? "true" : "false"));
    on_top_ = on;
    return {};
  }
  Status set_position(int x, int y) override {
    record("set_position:" + std::to_string(x) + "," + std::to_string(y));
    return {};
  }
  bool is_visible() const override { return visible_; }
  bool on_top() const { return on_top_; }
  bool fails = false;  // show, hide, unminimize and focus record the call, then fail
 private:
  Status answer() const { return fails ? Status(make_error("window not found")) : Status(); }
  void record(const std::string& op) {
    std::lock_guard<std::mutex> l(*mu_);
    // Entries look like "main.show" or "floating-dropzone.set_position:10,20".
    log_->push_back(label_ + "." + op);
  }
  std::string label_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
  bool visible_ = false;
  bool on_top_ = false;
};

class FakeApp : public AppHandle {
 public:
  FakeApp() {
    add_window("main");
    add_window("floating-dropzone");
  }
  // Adding a label that exists puts a new, hidden window in its place; code that still holds the
  // old one keeps it, and its calls go on reaching the same log.
  void add_window(const std::string& label) { windows_[label] = std::make_shared<FakeWindow>(label, &ops_, &mu_); }
  void remove_window(const std::string& label) { windows_.erase(label); }

  // Every event a test sees is checked against app-config/commands.json, as the page's types are.
  void emit(const std::string& event, const json& payload) override {
    const std::string mismatch = event_mismatch(event, payload);
    // ADD_FAILURE marks the test as failed without stopping it, so a malformed event is still
    // recorded below. The check runs before mu_ is taken.
    if (!mismatch.empty()) ADD_FAILURE() << "event " << event << ": " << mismatch;
    std::lock_guard<std::mutex> l(mu_);
    events_.emplace_back(event, payload);
  }
  std::shared_ptr<AppWindow> window(const std::string& label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  // Gives tests the concrete type, for setting fails or reading on_top(); it is the same object
  // that window() returns.
  std::shared_ptr<FakeWindow> fake_window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::optional<MonitorInfo> primary_monitor() override { return monitor; }
  Result<RgbaImage8> clipboard_read_image() override {
    // A set clipboard_error wins over a stored image, and an empty clipboard is an error too. The
    // image is returned as a copy, so it can be read again.
    if (clipboard_error) return *clipboard_error;
    if (!clipboard) return make_error("The clipboard contents were not available in the requested format");
    return *clipboard;
  }
  Status clipboard_write_image(RgbaImage8 image) override {
    // A failed write leaves the earlier image in place; a successful one is what the next read
    // returns, unless clipboard_error is set.
    if (clipboard_write_fails) return make_error("clipboard unavailable");
    clipboard = std::move(image);
    return {};
  }
  Status notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> l(mu_);
    notifications.emplace_back(title, body);
    return {};
  }
  std::vector<std::string> run_dialog(const DialogRequest& request) override {
    std::lock_guard<std::mutex> l(mu_);
    dialogs.push_back(request);
    // Answers are used up in the order queued: with {"a"} and {"b"} queued, the first dialog gets
    // "a", the second "b" and a third an empty list.
    if (dialog_answers.empty()) return {};
    auto a = dialog_answers.front();
    dialog_answers.pop_front();
    return a;
  }
  Status register_shortcut(const std::string& accelerator) override {
    std::lock_guard<std::mutex> l(mu_);
    shortcuts.push_back(accelerator);
    return {};
  }
  Status unregister_shortcuts() override {
    std::lock_guard<std::mutex> l(mu_);
    // shortcuts is a history and not the set now active: registering, unregistering and
    // registering again leaves three entries with this marker in the middle.
    shortcuts.push_back("<unregister>");
    return {};
  }
  Status open_with_default(const std::string& path_or_uri) override {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before open_error is looked at, so a failed attempt shows up in opened too.
    opened.push_back(path_or_uri);
    if (open_error) return *open_error;
    return {};
  }
  // The process goes on; quit_code stays empty until the first call and then holds the latest
  // code.
  void quit(int code) override { quit_code = code; }
  void restart() override { ++restarts; }

  // Keeps the order of emission and returns copies, so a test can look through them while other
  // threads emit.
  std::vector<std::pair<std::string, json>> events_named(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : events_)
      if (e.first == name) out.push_back(e);
    return out;
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<std::string> window_ops() {
    std::lock_guard<std::mutex> l(mu_);
    return ops_;
  }

  // Set it to nullopt to play a desktop without a primary monitor.
  std::optional<MonitorInfo> monitor = MonitorInfo{0, 0, 1920, 1080, 1.0};
  std::optional<RgbaImage8> clipboard;
  std::optional<Error> clipboard_error;  // a read fails with it, as a platform's read would
  std::optional<Error> open_error;       // opening with the default program fails with it
  bool clipboard_write_fails = false;
  // Tests read this and the other public logs without mu_, which is private, so read them once no
  // other thread is calling the app.
  std::vector<std::pair<std::string, std::string>> notifications;
  std::deque<std::vector<std::string>> dialog_answers;
  std::vector<DialogRequest> dialogs;
  std::vector<std::string> shortcuts;
  std::vector<std::string> opened;
  std::optional<int> quit_code;
  int restarts = 0;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::string> ops_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace qv::testing
