// The clipboard compression through the real GTK clipboard and the X11 global
// shortcut. GTK runs its loop on the main thread; the tests run on a worker and
// call the commands through the bridge, as the page does. xclip seeds and reads
// the clipboard; xdotool presses the keys.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/codecs/codecs.h"
#include "gui/gtk_cases.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/shell.h"
#include "services/history_store.h"
#include "startup/app_config.h"

// Last: Xlib's macros clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

namespace fs = std::filesystem;
using qv::json;

namespace {

// The real shell, with its events and notifications recorded as well.
class RecordingShell : public qv::gtk::Shell {
 public:
  using Shell::Shell;
  void emit(const std::string& event, const json& payload) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.emplace_back(event, payload);
    }
    Shell::emit(event, payload);
  }
  qv::Status notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> l(mu_);
    notes_.emplace_back(title, body);
    return {};
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard<std::mutex> l(mu_);
    return notes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

fs::path g_root;
std::shared_ptr<RecordingShell> g_shell;

std::string png_bytes(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4)
    px[i] = std::uint8_t(i * 3), px[i + 1] = std::uint8_t(i / 7), px[i + 2] = 90, px[i + 3] = 255;
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = w;
  pi.height = h;
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&pi, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&pi, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

qv::CommandOutcome call(const std::string& name, const json& args = json::object()) {
  return qv::dispatch_sync(g_shell.get(), name, args);
}

qv::Result<qv::ProcessResult> xclip_out(const std::string& target) {
  qv::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(15);
  return qv::run_process({"xclip", "-selection", "clipboard", "-t", target, "-o"}, opts);
}

bool eventually(const std::function<bool()>& cond, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// xclip stays behind as the selection's owner; it is ready once it answers TARGETS.
void seed(const std::string& type, const std::string& bytes) {
  const fs::path file = g_root / "seed.bin";
  ASSERT_TRUE(qv::atomic_write(file, bytes).ok());
  const std::string t = type.empty() ? "" : " -t " + type;
  const std::string cmd = "xclip -selection clipboard" + t + " -i '" + file.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string want = type.empty() ? "STRING" : type;
  ASSERT_TRUE(eventually([&] {
    auto r = xclip_out("TARGETS");
    return r.ok() && r->out.find(want) != std::string::npos;
  }));
}

void seed_image(std::uint32_t w, std::uint32_t h) { seed("image/png", png_bytes(w, h)); }

std::size_t history_size() { return qv::load_history().size(); }

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  qv::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(15);
  auto r = qv::run_process(argv, opts);
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
}

void set_shortcut(bool on) {
  auto r = call("update_clipboard_settings", {{"settings", {{"globalShortcutEnabled", on}}}});
  ASSERT_TRUE(r.ok()) << r.error();
}

// Switched off however the test ends, so the next one finds the keys free.
struct ShortcutOn {
  ShortcutOn() { set_shortcut(true); }
  ~ShortcutOn() { set_shortcut(false); }
};

// Comfortably past the X server's auto-repeat delay, in which a held key starts repeating.
std::chrono::milliseconds past_repeat_delay() {
  unsigned int delay = 660, interval = 40;
  if (Display* d = XOpenDisplay(nullptr)) {
    XkbGetAutoRepeatRate(d, XkbUseCoreKbd, &delay, &interval);
    XCloseDisplay(d);
  }
  return std::chrono::milliseconds(delay + 10 * interval + 500);
}

// Another program holding Control+Alt+C, with and without the lock keys. It says "held", or
// "taken" when one of its grabs failed: Xlib's own handler would end it with nothing said.
int g_grab_errors = 0;
int hold_shortcut_main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  XSetErrorHandler([](Display*, XErrorEvent*) {
    ++g_grab_errors;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(d, XK_c);
  for (unsigned int extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(d, code, ControlMask | Mod1Mask | extra, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  std::printf(g_grab_errors ? "taken\n" : "held\n");
  std::fflush(stdout);
  while (true) {
    XEvent ev;
    XNextEvent(d, &ev);  // swallows the presses
  }
}

}  // namespace

TEST(ClipboardGui, SeededImageIsCompressedWrittenBackRecordedAndAnnounced) {
  seed_image(40, 30);
  auto check = call("check_clipboard_contents");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check.wire_text(), R"({"hasImage":true,"hasFiles":false,"filePaths":[]})");

  const std::size_t before = history_size();
  const std::size_t events_before = g_shell->events().size();
  const fs::path out = g_root / "out";
  auto r = call("compress_clipboard_image", {{"options", {{"outputFormat", "JPG"}, {"outputFolder", out.string()}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["originalSize"], 40 * 30 * 4);
  const std::string name = (*r)["fileName"];
  EXPECT_TRUE(fs::exists(out / name)) << name;

  // We own the clipboard now; xclip reads the written-back image at its size.
  auto back = xclip_out("image/png");
  ASSERT_TRUE(back.ok() && back->success()) << (back.ok() ? back->err : back.error());
  auto pic = qv::decode_image(back->out);
  ASSERT_TRUE(pic.ok()) << pic.error();
  EXPECT_EQ(pic->width, 40u);
  EXPECT_EQ(pic->height, 30u);

  auto history = qv::load_history();
  ASSERT_EQ(history.size(), before + 1);
  EXPECT_EQ(history.back()["files"][0]["compressedPath"], name);
  EXPECT_EQ(history.back()["files"][0]["originalFileName"], "Clipboard Image (40x30)");

  auto events = g_shell->events();
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back().first, "clipboard-compression-complete");
  EXPECT_EQ(events.back().second, *r);
}

TEST(ClipboardGui, TextOrAnOversizedImageIsRefusedWithoutATrace) {
  const std::size_t before = history_size();
  const std::size_t events_before = g_shell->events().size();
  seed("", "only some text");
  auto check = call("check_clipboard_contents");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ((*check)["hasImage"], false);
  auto r = call("compress_clipboard_image", {{"options", json::object()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No image found on clipboard");
  EXPECT_EQ(r.error_kind(), qv::ErrorKind::NoImage);

  // A PNG whose header claims 20000 x 20000: refused before any pixel is allocated.
  std::string huge = png_bytes(1, 1);
  const unsigned char side[4] = {0x00, 0x00, 0x4E, 0x20};
  huge.replace(16, 4, reinterpret_cast<const char*>(side), 4);
  huge.replace(20, 4, reinterpret_cast<const char*>(side), 4);
  std::uint32_t crc = 0xFFFFFFFFu;  // the IHDR chunk's CRC over its type and data
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(huge[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  for (int k = 0; k < 4; ++k) huge[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
  seed("image/png", huge);
  r = call("compress_clipboard_image", {{"options", json::object()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), qv::kClipboardImageTooLargeText);
  EXPECT_EQ(r.error_kind(), qv::ErrorKind::TooLarge);

  EXPECT_EQ(history_size(), before);
  EXPECT_EQ(g_shell->events().size(), events_before);
}

TEST(ClipboardGui, ShortcutPressStartsOneRunAndAReleaseNone) {
  seed_image(20, 10);
  const auto repeat = past_repeat_delay();
  std::size_t runs = history_size();
  std::size_t notes = g_shell->notes().size();
  // Waits for `more` runs since the last check, then as long again for any further one.
  auto expect_runs = [&](std::size_t more, const char* what) {
    SCOPED_TRACE(what);
    if (more) {
      EXPECT_TRUE(eventually([&] { return g_shell->notes().size() >= notes + more; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // room for another run, were there one
    EXPECT_EQ(history_size(), runs + more);
    EXPECT_EQ(g_shell->notes().size(), notes + more);
    runs = history_size();
    notes = g_shell->notes().size();
  };
  {
    // Keys held down since before the grab: neither their auto-repeat nor their release starts anything.
    xdotool({"keydown", "ctrl+alt+c"});
    ShortcutOn on;
    std::this_thread::sleep_for(repeat);
    xdotool({"keyup", "ctrl+alt+c"});
    expect_runs(0, "keys held before the grab");

    xdotool({"key", "ctrl+alt+c"});
    expect_runs(1, "a press");
    EXPECT_EQ(g_shell->notes().back().first, "\u26A1 Quorvane Clipboard");

    // Held past the repeat delay: the server repeats the key, and it is still one press.
    xdotool({"keydown", "ctrl+alt+c"});
    std::this_thread::sleep_for(repeat);
    xdotool({"keyup", "ctrl+alt+c"});
    expect_runs(1, "a press held past the repeat delay");
  }
  // Switched off: the keys reach nobody of ours.
  xdotool({"key", "ctrl+alt+c"});
  expect_runs(0, "switched off");
}

TEST(ClipboardGui, CombinationHeldByAnotherProgramFailsSilently) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execl("/proc/self/exe", "clipboard_gui_test", "--hold-shortcut", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[8] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  ASSERT_STREQ(buf, "held\n") << "the other program could not take the keys";

  seed_image(12, 12);
  const std::size_t before = history_size();
  auto r = call("update_clipboard_settings", {{"settings", {{"globalShortcutEnabled", true}}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  EXPECT_EQ(qv::read_file(g_root / "home" / ".quorvane-clipboard.json").value_or(""),
            R"({"globalShortcutEnabled":true})");
  xdotool({"key", "ctrl+alt+c"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(history_size(), before);

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--hold-shortcut") return hold_shortcut_main();
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::printf("skipping: no display\n");
    return 77;
  }
  std::string tmpl = (fs::temp_directory_path() / "qv-clip-gui-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  g_root = tmpl;
  fs::create_directories(g_root / "home");
  setenv("HOME", (g_root / "home").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const int rc = qv::testing::run_cases_beside_gtk(
      &argc, &argv, [] { g_shell = std::make_shared<RecordingShell>(qv::build_app_context()); },
      [] { g_shell.reset(); });
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return rc;
}
