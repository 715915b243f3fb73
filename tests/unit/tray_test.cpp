// The tray menu model, the icon choice, and the routing of icon and menu events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "commands/system/insomnia.h"
#include "commands/windows/dropzone.h"
#include "core/fs.h"
#include "tray/tray.h"
#include "tray/tray_icon_data.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::FakeApp;
using testing::ScopedHome;
using testing::TempDir;

class FakeTrayBackend : public TrayBackend {
 public:
  Status build(const TraySpec& s) override {
    ++builds;
    if (fail) return make_error("tray icon unavailable");
    spec = s;
    return {};
  }
  std::optional<RgbaImage8> default_window_icon() override { return default_icon; }
  bool shown_by_a_host() override { return host; }
  void set_checked(const std::string& id, bool on) override {
    std::lock_guard<std::mutex> l(mu);
    checks.emplace_back(id, on);
  }
  ~FakeTrayBackend() override { watch_insomnia(nullptr); }
  std::vector<std::pair<std::string, bool>> checked() {
    std::lock_guard<std::mutex> l(mu);
    return checks;
  }

  int builds = 0;
  bool host = false;
  bool fail = false;
  std::optional<RgbaImage8> default_icon;
  TraySpec spec;
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> checks;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DROPZONE_VISIBLE = false;
    DROPZONE_PINNED = false;
    insomnia_flag() = false;
  }
  void TearDown() override { flush_dropzone_state(); }
  TempDir dir;
  ScopedHome home{dir.path()};
  FakeApp app;
  FakeTrayBackend backend;
};

TEST(TrayMenu, ElevenEntriesInOrder) {
  struct Want {
    bool separator;
    const char* id;
    const char* text;
    bool enabled;
    const char* accel;
    bool checkable = false;
  };
  const Want want[] = {
      {false, "title", "⚡ Quorvane", false, ""},
      {true, "", "", true, ""},
      {false, "clipboard", "📋 Compress Clipboard Image", true, ""},
      {false, "files", "📁 Quick Compress File(s)...", true, ""},
      {false, "folders", "📂 Quick Compress Folder...", true, ""},
      {true, "", "", true, ""},
      {false, "insomnia", "☕ Insomnia Mode (Keep Awake)", true, "", true},
      {true, "", "", true, ""},
      {false, "open", "🖥️ Open Quorvane", true, ""},
      {true, "", "", true, ""},
      {false, "quit", "Quit Quorvane", true, "CmdOrControl+Q"},
  };
  const auto& got = tray_menu_entries();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind == TrayMenuEntry::Kind::Separator, want[i].separator);
    if (want[i].separator) continue;
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].enabled, want[i].enabled);
    EXPECT_EQ(got[i].accelerator, want[i].accel);
    EXPECT_EQ(got[i].checkable, want[i].checkable);
  }
}

TEST_F(TrayTest, BuildHandsTheBackendTheWholeTray) {
  ASSERT_TRUE(build_tray(app, backend).ok());
  EXPECT_EQ(backend.builds, 1);
  EXPECT_EQ(backend.spec.tooltip, "Quorvane — Dropzone & Quick Compression");
  EXPECT_EQ(backend.spec.menu.size(), 11u);
  EXPECT_FALSE(backend.spec.menu_on_left_click);
  ASSERT_TRUE(backend.spec.icon.has_value());
  EXPECT_EQ(backend.spec.icon->width, 44u);
  EXPECT_EQ(backend.spec.icon->height, 44u);
  EXPECT_EQ(backend.spec.icon->pixels.size(), 44u * 44u * 4u);

  // The hooks handed over are the routing functions bound to this app.
  backend.spec.on_icon_event({TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Up});
  EXPECT_TRUE(DROPZONE_VISIBLE);
  backend.spec.on_menu_event("quit");
  EXPECT_EQ(app.quit_code, 0);
}

TEST_F(TrayTest, EmbeddedIconsAllDecodeAtTheirSizes) {
  auto icons = embedded_tray_icons();
  ASSERT_EQ(icons.size(), 3u);
  const unsigned sizes[] = {44, 22, 32};
  for (size_t i = 0; i < 3; ++i) {
    auto img = decode_png_rgba(icons[i]);
    ASSERT_TRUE(img.has_value()) << i;
    EXPECT_EQ(img->width, sizes[i]);
    EXPECT_EQ(img->height, sizes[i]);
  }
}

TEST_F(TrayTest, IconFallsBackInOrder) {
  auto icons = embedded_tray_icons();
  const std::string broken = "\x89PNG\r\n\x1a\n garbage";
  RgbaImage8 window_icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 7)};

  ASSERT_TRUE(build_tray(app, backend, {broken, icons[1], icons[2]}).ok());
  EXPECT_EQ(backend.spec.icon->width, 22u);
  ASSERT_TRUE(build_tray(app, backend, {broken, "", icons[2]}).ok());
  EXPECT_EQ(backend.spec.icon->width, 32u);

  backend.default_icon = window_icon;
  ASSERT_TRUE(build_tray(app, backend, {broken, "", "x"}).ok());
  EXPECT_EQ(backend.spec.icon->width, 16u);

  backend.default_icon.reset();
  ASSERT_TRUE(build_tray(app, backend, {broken}).ok());
  EXPECT_FALSE(backend.spec.icon.has_value());
}

TEST_F(TrayTest, BackendFailureIsReturned) {
  backend.fail = true;
  auto st = build_tray(app, backend);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "tray icon unavailable");
}

TEST_F(TrayTest, OnlyALeftReleaseTogglesTheDropZone) {
  using K = TrayIconEvent::Kind;
  using B = TrayButton;
  using S = TrayButtonState;
  const TrayIconEvent ignored[] = {
      {K::Click, B::Left, S::Down}, {K::Click, B::Right, S::Up},      {K::Click, B::Right, S::Down},
      {K::Click, B::Middle, S::Up}, {K::DoubleClick, B::Left, S::Up}, {K::DoubleClick, B::Left, S::Down},
      {K::Enter, B::Left, S::Up},   {K::Move, B::Left, S::Up},        {K::Leave, B::Left, S::Up},
  };
  for (const auto& e : ignored) on_tray_icon_event(app, e);
  EXPECT_FALSE(DROPZONE_VISIBLE);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.window_ops().empty());

  const TrayIconEvent release{K::Click, B::Left, S::Up};
  on_tray_icon_event(app, release);
  EXPECT_TRUE(DROPZONE_VISIBLE);
  EXPECT_EQ(app.window_ops().back(), "floating-dropzone.set_focus");
  on_tray_icon_event(app, release);
  EXPECT_FALSE(DROPZONE_VISIBLE);
  EXPECT_EQ(app.window_ops().back(), "floating-dropzone.hide");
  EXPECT_EQ(app.events_named("floating-dropzone-status-changed").size(), 2u);
  flush_dropzone_state();
  EXPECT_EQ(read_file(dir / ".quorvane-floating-dropzone.json"), dropzone_state_text({false, false}));
}

TEST_F(TrayTest, ClosingTheMainWindowQuitsOnlyWithoutATrayHost) {
  backend.host = true;
  on_main_window_closed(app, backend);
  EXPECT_FALSE(app.quit_code.has_value());
  backend.host = false;  // no host, or the tray could not be built
  on_main_window_closed(app, backend);
  EXPECT_EQ(app.quit_code, 0);
}

TEST_F(TrayTest, MainCloseAsksOnlyWithoutATrayHostWhileWorkRunsInTheBackground) {
  using A = MainCloseAction;
  using R = RememberedCloseChoice;
  struct Case {
    bool host, background;
    R remembered;
    A expected;
  } cases[] = {
      {true, true, R::None, A::Close},   {true, false, R::Quit, A::Close},
      {false, false, R::None, A::Close}, {false, false, R::KeepInBackground, A::Close},
      {false, true, R::None, A::Ask},    {false, true, R::KeepInBackground, A::KeepInBackground},
      {false, true, R::Quit, A::Quit},
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_close_action(c.host, c.background, c.remembered), c.expected)
        << "host " << c.host << " background " << c.background << " remembered " << int(c.remembered);
}

TEST_F(TrayTest, TheShownDropZoneCountsAsBackgroundWork) {
  EXPECT_FALSE(background_work_running());
  DROPZONE_VISIBLE = true;
  EXPECT_TRUE(background_work_running());
}

TEST_F(TrayTest, TheCloseChoiceIsRememberedPerUser) {
  EXPECT_EQ(load_close_choice(), RememberedCloseChoice::None);
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(save_close_choice(RememberedCloseChoice::KeepInBackground).ok());
  ::umask(old_mask);
  EXPECT_EQ(load_close_choice(), RememberedCloseChoice::KeepInBackground);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".quorvane-close-choice.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // a per-user file: private whatever the umask
  ASSERT_TRUE(save_close_choice(RememberedCloseChoice::Quit).ok());
  EXPECT_EQ(load_close_choice(), RememberedCloseChoice::Quit);
  for (const char* text :
       {"", "{", "[]", R"({"whenWorkRunsInBackground": 1})", R"({"whenWorkRunsInBackground": "x"})"}) {
    ASSERT_TRUE(atomic_write(dir / ".quorvane-close-choice.json", text).ok());
    EXPECT_EQ(load_close_choice(), RememberedCloseChoice::None) << text;
  }
}

TEST_F(TrayTest, MainWindowItemsRaiseItUntilItIsClosed) {
  for (const char* id : {"open", "files", "folders"}) {
    on_tray_menu_event(app, id);
    auto ops = app.window_ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus"}))
        << id;
  }
  EXPECT_EQ(app.window_ops().size(), 9u);
  EXPECT_TRUE(app.dialogs.empty());  // the quick-compress items open no dialog

  app.remove_window("main");
  for (const char* id : {"open", "files", "folders"}) on_tray_menu_event(app, id);
  EXPECT_EQ(app.window_ops().size(), 9u);
  EXPECT_FALSE(app.quit_code.has_value());
}

TEST_F(TrayTest, KeepAwakeItemFlipsTheFlagOnly) {
  on_tray_menu_event(app, "insomnia");
  EXPECT_TRUE(insomnia_flag());
  on_tray_menu_event(app, "insomnia");
  EXPECT_FALSE(insomnia_flag());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.window_ops().empty());
}

// The keep-awake entry carries a check mark that follows the switch from either side.
TEST_F(TrayTest, KeepAwakeItemShowsTheSwitch) {
  set_insomnia(true);
  ASSERT_TRUE(build_tray(app, backend).ok());
  auto entry = std::find_if(backend.spec.menu.begin(), backend.spec.menu.end(),
                            [](const TrayMenuEntry& e) { return e.id == "insomnia"; });
  ASSERT_NE(entry, backend.spec.menu.end());
  EXPECT_TRUE(entry->checkable);
  EXPECT_TRUE(entry->checked) << "built with the switch on";

  backend.spec.on_menu_event("insomnia");  // the menu
  set_insomnia(true);                      // the page's command
  set_insomnia(false);
  const std::vector<std::pair<std::string, bool>> want = {{"insomnia", false}, {"insomnia", true}, {"insomnia", false}};
  EXPECT_EQ(backend.checked(), want);
  for (const auto& e : backend.spec.menu)
    if (e.id != "insomnia") { EXPECT_FALSE(e.checkable) << e.id; }
}

TEST_F(TrayTest, ConcurrentFlipsAreNeverLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10001; ++i) flip_insomnia();
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(insomnia_flag());  // 4 x 10001 flips: an even count
}

TEST_F(TrayTest, QuitEndsWithZeroAndOtherIdsDoNothing) {
  for (const char* id : {"title", "", "Quit", "quit ", "separator"}) on_tray_menu_event(app, id);
  EXPECT_FALSE(app.quit_code.has_value());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.window_ops().empty());
  EXPECT_FALSE(insomnia_flag());

  on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.quit_code, 0);
  EXPECT_TRUE(app.window_ops().empty());
}

}  // namespace
}  // namespace qv
