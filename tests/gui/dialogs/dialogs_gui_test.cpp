// The file and folder choosers the page opens, through the real GTK desktop services, driven
// as a user does: the chooser's location entry (Ctrl+L), a typed path, then Return or Open.
// GTK runs its loop on the main thread; the tests run on a worker and call the commands
// through the bridge, as the page does. xdotool types into the chooser.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "core/subprocess.h"
#include "gui/gtk_cases.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/shell.h"
#include "startup/app_config.h"

namespace fs = std::filesystem;
using qv::json;

namespace {

fs::path g_root;  // the test's private HOME and XDG folders
std::shared_ptr<qv::gtk::Shell> g_shell;

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  qv::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(15);
  auto r = qv::run_process(args, opts);
  return r.ok() && r->success();
}

// The limits of the waits for the chooser to map and for its answer. Each takes a second or two
// alone and many times that beside busy processes on two cores; a wait ends as soon as its step is.
constexpr std::chrono::seconds kChooserLimit{240};
constexpr std::chrono::seconds kAnswerLimit{60};

// The chooser's window id once it is mapped and has the keyboard: the one visible window of this
// process. Empty after kChooserLimit; xdotool's activation can wait for good when the window manager
// never makes the window active, so each call has a bound of its own too.
std::string wait_for_chooser() {
  const auto end = std::chrono::steady_clock::now() + kChooserLimit;
  while (std::chrono::steady_clock::now() < end) {
    qv::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto r = qv::run_process({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid())}, opts);
    if (r.ok() && r->success() && !r->out.empty()) {
      std::string id = r->out.substr(0, r->out.find('\n'));
      if (xdotool({"windowactivate", "--sync", id}) && xdotool({"windowfocus", "--sync", id})) return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

void cancel_open_dialogs() {
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next)
    if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
  g_list_free(all);
}

struct ChooserState {
  bool active = false;         // the open chooser has the keyboard
  bool entry_focused = false;  // its focus is a text entry (the location entry)
  std::string entry_text;
  bool popup = false;  // a completion list is showing
};

// What the open chooser shows, read on GTK's thread.
ChooserState chooser_state() {
  return qv::gtk::run_on_main_sync<ChooserState>([] {
    ChooserState s;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
      GtkWindow* w = GTK_WINDOW(it->data);
      if (!gtk_widget_get_visible(GTK_WIDGET(w))) continue;
      if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP) s.popup = true;
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) continue;
      s.active = gtk_window_is_active(w);
      GtkWidget* focus = gtk_window_get_focus(w);
      if (focus && GTK_IS_ENTRY(focus) && gtk_widget_get_visible(focus)) {
        s.entry_focused = true;
        s.entry_text = gtk_entry_get_text(GTK_ENTRY(focus));
      }
    }
    g_list_free(all);
    return s;
  });
}

struct Typed {
  const char* label;
  const char* command;
  std::string text;                 // typed into the location entry
  std::vector<std::string> finish;  // the keys pressed after it
};

// Opens the chooser through `command`, types `text` after Ctrl+L and presses `finish`. The answer,
// or why there is none. A chooser that stays open is cancelled rather than waited for: the case
// fails with what it saw instead of holding the test until its time limit.
std::string pick_by_typing(const Typed& c) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  std::thread([done, shell = g_shell, command = std::string(c.command)] {
    auto r = qv::dispatch_sync(shell.get(), command, json::object());
    if (!r.ok()) return done->set_value("error " + r.error());
    // A folder's path as it is; files as their paths.
    if (!r->is_array()) return done->set_value(r->is_string() ? r->get<std::string>() : r->dump());
    std::string paths;
    for (const auto& f : *r) paths.append(paths.empty() ? "" : " ").append(f.value("path", std::string("?")));
    done->set_value(paths.empty() ? std::string("no files") : paths);
  }).detach();
  const auto said = [&c](const std::string& what) {
    std::printf("%s: %s\n", c.label, what.c_str());
    std::fflush(stdout);  // seen even when the test is cut off
    return what;
  };
  const std::string id = wait_for_chooser();
  if (id.empty()) {
    qv::gtk::run_on_main(cancel_open_dialogs);  // one that maps late must not take the next case's keys
    return said("no chooser within " + std::to_string(kChooserLimit.count()) + " s");
  }
  // Each key waits for what the chooser shows, not for a fixed time: on a busy machine the location
  // entry, the typed text and the entry's completion each come late.
  const auto until = [](const std::function<bool(const ChooserState&)>& ok) {
    const auto end = std::chrono::steady_clock::now() + kAnswerLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok(chooser_state())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  until([](const ChooserState& s) { return s.active; });
  xdotool({"key", "--clearmodifiers", "ctrl+l"});
  until([](const ChooserState& s) { return s.entry_focused; });
  xdotool({"type", "--delay", "30", c.text});
  until([&c](const ChooserState& s) { return s.entry_text.starts_with(c.text); });
  // The completion runs on a timer once the entry's folder is read: the keys wait until the entry
  // has kept its text for a while with no completion list showing.
  {
    ChooserState last = chooser_state();
    auto still_since = std::chrono::steady_clock::now();
    until([&](const ChooserState& s) {
      if (s.entry_text != last.entry_text || s.popup) still_since = std::chrono::steady_clock::now();
      last = s;
      return std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(800);
    });
  }
  for (const auto& key : c.finish) {
    xdotool({"key", "--clearmodifiers", key});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (int tries = 0; tries < 3; ++tries) {
    if (answer.wait_for(tries == 0 ? kAnswerLimit : std::chrono::seconds(3)) == std::future_status::ready)
      return said(answer.get());
    // Still open: the typed path went nowhere. Close it, so the next case starts clean.
    xdotool({"key", "--window", id, "Escape"});
  }
  // Escape can reach the chooser before it has the keyboard; cancel it the way its Cancel button does.
  qv::gtk::run_on_main(cancel_open_dialogs);
  if (answer.wait_for(kAnswerLimit) == std::future_status::ready) return said("timeout (" + answer.get() + ")");
  return said("timeout, and the chooser did not close");
}

}  // namespace

TEST(ChooserGui, TypedPathIsPicked) {
  const fs::path folder = g_root / "typed here" / "photos";
  write(folder / "one.png", "x");
  const std::string path = folder.string();
  const std::string folder_files = (folder / "one.png").string();
  const Typed cases[] = {
      {"output folder, Return", "select_output_folder", path, {"Return"}},
      {"output folder, trailing slash and Return", "select_output_folder", path + "/", {"Return"}},
      {"output folder, the Open button", "select_output_folder", path, {"alt+o"}},
      {"folders to add, Return", "select_folders", path, {"Return"}},
      {"folders to add, trailing slash and Return", "select_folders", path + "/", {"Return"}},
  };
  // A second try when the first answer is wrong: on a busy machine the first keys can reach the
  // chooser before it has the keyboard. A path the chooser ignores fails both.
  auto pick = [](const Typed& c, const std::string& want) {
    std::string got = pick_by_typing(c);
    return got == want ? got : pick_by_typing(c);
  };
  for (const auto& c : cases) {
    const std::string& want = std::string(c.command) == "select_folders" ? folder_files : path;
    EXPECT_EQ(pick(c, want), want) << c.label;
  }
  // The file chooser: a typed file is picked.
  EXPECT_EQ(pick({"files to add, a typed file", "select_images", path + "/one.png", {"Return"}}, folder_files),
            folder_files);
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::printf("skipping: no display\n");
    return 77;
  }
  std::string tmpl = (fs::temp_directory_path() / "qv-chooser-gui-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  g_root = tmpl;
  // A new user: no recent files, no bookmarks, no stored chooser settings.
  setenv("HOME", g_root.c_str(), 1);
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const int rc = qv::testing::run_cases_beside_gtk(
      &argc, &argv, [] { g_shell = std::make_shared<qv::gtk::Shell>(qv::build_app_context()); },
      [] { g_shell.reset(); });
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return rc;
}
