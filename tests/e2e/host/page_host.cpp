// A test host for the page against the real command table: the browser test forwards the page's
// commands here, one JSON line each on standard input, and reads the answers, the events the
// commands emit and the desktop requests (notifications, opened files) as JSON lines on standard
// output. File dialogs answer what the test scripted beforehand with "__host:dialogs".
//
//   in:  {"id":1,"cmd":"select_images","args":{}}
//   out: {"id":1,"ok":true,"value":[...]} | {"id":1,"ok":false,"error":{"kind":"failed","text":"..."}}
//        {"event":"compression-progress","payload":{...}}
//        {"dialog":"OpenFiles"} {"notify":{"title":"...","body":"..."}} {"open":"/path"}
//        {"window":"floating-dropzone","op":"show"}   (the two windows record what they are asked)
#include <atomic>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/bridge.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace {

using qv::json;

std::mutex g_out;

void write_line(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

const char* kind_name(qv::DialogRequest::Kind k) {
  switch (k) {
    case qv::DialogRequest::Kind::OpenFiles: return "OpenFiles";
    case qv::DialogRequest::Kind::OpenFolders: return "OpenFolders";
    case qv::DialogRequest::Kind::PickFolder: return "PickFolder";
  }
  return "unknown";
}

// Stands in for a real window: it keeps its shown state and writes each request as a line.
class HostWindow : public qv::AppWindow {
 public:
  explicit HostWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  qv::Status show() override {
    return record("show", [this] { visible_ = true; });
  }
  qv::Status hide() override {
    return record("hide", [this] { visible_ = false; });
  }
  qv::Status unminimize() override { return record("unminimize"); }
  qv::Status set_focus() override { return record("focus"); }
  qv::Status set_always_on_top(bool on) override { return record(on ? "above" : "not-above"); }
  qv::Status set_position(int, int) override { return record("position"); }
  bool is_visible() const override { return visible_; }

 private:
  template <typename F = void (*)()>
  qv::Status record(
      const char* op, F change = [] {}) {
    change();
    write_line(dump(json{{"window", label_}, {"op", op}}));
    return {};
  }
  std::string label_;
  std::atomic<bool> visible_{false};
};

class HostApp : public qv::AppHandle {
 public:
  void emit(const std::string& event, const json& payload) override {
    write_line(dump(json{{"event", event}, {"payload", payload}}));
  }
  std::shared_ptr<qv::AppWindow> window(const std::string& label) override {
    if (label == "main") return main_;
    if (label == "floating-dropzone") return dropzone_;
    return nullptr;
  }
  std::optional<qv::MonitorInfo> primary_monitor() override { return std::nullopt; }
  qv::Result<qv::RgbaImage8> clipboard_read_image() override { return qv::make_error("No clipboard in the test host"); }
  qv::Status clipboard_write_image(qv::RgbaImage8) override { return qv::make_error("No clipboard in the test host"); }
  qv::Status notify(const std::string& title, const std::string& body) override {
    write_line(dump(json{{"notify", {{"title", title}, {"body", body}}}}));
    return {};
  }
  std::vector<std::string> run_dialog(const qv::DialogRequest& request) override {
    write_line(dump(json{{"dialog", kind_name(request.kind)}}));
    std::lock_guard<std::mutex> l(mu_);
    if (answers_.empty()) return {};
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  qv::Status register_shortcut(const std::string&) override { return {}; }
  qv::Status unregister_shortcuts() override { return {}; }
  qv::Status open_with_default(const std::string& path_or_uri) override {
    write_line(dump(json{{"open", path_or_uri}}));
    return {};
  }
  void quit(int) override {}
  void restart() override {}

  void script_dialogs(const json& answers) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& a : answers) {
      std::vector<std::string> paths;
      if (a.is_array())
        for (const auto& p : a)
          if (p.is_string()) paths.push_back(p.get<std::string>());
      answers_.push_back(std::move(paths));
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::vector<std::string>> answers_;
  std::shared_ptr<HostWindow> main_ = std::make_shared<HostWindow>("main");
  std::shared_ptr<HostWindow> dropzone_ = std::make_shared<HostWindow>("floating-dropzone");
};

void answer(const json& id, const qv::CommandOutcome& outcome) {
  if (outcome.ok()) write_line("{\"id\":" + dump(id) + ",\"ok\":true,\"value\":" + outcome.wire_text() + "}");
  else write_line("{\"id\":" + dump(id) + ",\"ok\":false,\"error\":" + qv::error_wire_text(outcome.failure()) + "}");
}

}  // namespace

int main() {
  static HostApp app;  // commands may still answer while the process ends
  // A batch's command is a line of megabytes: read it in blocks, not a character at a time through stdio.
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = qv::parse_json(line);
    if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) continue;
    const json id = msg->value("id", json());
    const std::string cmd = (*msg)["cmd"].get<std::string>();
    const json args = msg->contains("args") ? (*msg)["args"] : json::object();
    if (cmd == "__host:dialogs") {
      app.script_dialogs(args.value("answers", json::array()));
      answer(id, json(true));
      continue;
    }
    if (!qv::dispatch_command(&app, cmd, args, false, [id](qv::CommandOutcome o) { answer(id, o); }))
      answer(id, qv::make_error(qv::command_not_found_text(cmd)));
  }
  std::fflush(stdout);
  std::_Exit(0);  // running batches of a finished test are not waited for
}
