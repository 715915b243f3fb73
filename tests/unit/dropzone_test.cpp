// The drop zone's state file, placement, commands and close hook, against a recording fake.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/bridge.h"
#include "commands/windows/dropzone.h"
#include "core/fs.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::FakeApp;
using testing::ScopedHome;
using testing::TempDir;

// Runs the drop zone's commands and hooks against a fake app and compares three traces: the window
// requests it recorded, the events it was sent and the state file in a temporary home. Visible and
// pinned are also kept in global flags that outlive a test, so the fixture clears them at the
// start. Saves are queued and reach the disk later, so the helpers flush the queue before they
// read or replace the file.
const char* kEvent = "floating-dropzone-status-changed";

class DropzoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DROPZONE_VISIBLE = false;
    DROPZONE_PINNED = false;
  }
  // A failed ASSERT here leaves only this helper, so the calling test carries on after the failure
  // is recorded.
  void write_state(const std::string& text) {
    flush_dropzone_state();  // what the program queued lands first
    ASSERT_TRUE(atomic_write(dir / ".quorvane-floating-dropzone.json", text).ok());
  }
  // The flush makes the answer include each save queued so far; without it a test could read the
  // file before its own change has landed. None means that there is no file to read.
  std::optional<std::string> state_text() {
    flush_dropzone_state();
    return read_file(dir / ".quorvane-floating-dropzone.json");
  }
  // A save still queued has to land while the temporary home exists and HOME points at it, before
  // the members below are destroyed.
  void TearDown() override { flush_dropzone_state(); }
  // A null `a` means the fixture's app, so a test that wants no app at all has to call
  // dispatch_sync itself. A failed command is recorded as a test failure and gives a null json
  // value.
  json call(const std::string& name, const json& args = json::object(), AppHandle* a = nullptr) {
    auto r = dispatch_sync(a ? a : &app, name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : json();
  }
  // Takes visible first, in the same order as DropzoneState, although the stored text puts pinned
  // first.
  static json payload(bool visible, bool pinned) { return json{{"pinned", pinned}, {"visible", visible}}; }

  // The order of these members matters: home needs the path of dir, and since destruction runs
  // backwards, the folder outlives both the home and the app.
  TempDir dir;
  ScopedHome home{dir.path()};
  FakeApp app;
};

// A text that is not a JSON object gives false for both values. Inside an object each value stands
// alone: one that is not a boolean counts as false and leaves the other as stored, so a visible of
// 1 beside a pinned of true loads as {false, true}.
TEST_F(DropzoneTest, StateFileReadsLeniently) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    DropzoneState want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, {false, false}},
      {"empty", "", {false, false}},
      {"bad json", "{\"pinned\": tru", {false, false}},
      {"array", "[true, true]", {false, false}},
      {"string", "\"pinned\"", {false, false}},
      {"number", "1", {false, false}},
      {"both true", "{\"visible\": true, \"pinned\": true}", {true, true}},
      {"text for pinned", "{\"visible\": true, \"pinned\": \"true\"}", {true, false}},
      {"number for visible", "{\"visible\": 1, \"pinned\": true}", {false, true}},
      {"null values", "{\"visible\": null, \"pinned\": null}", {false, false}},
      {"extra keys ignored", "{\"pinned\": true, \"x\": [1], \"visible\": false}", {false, true}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(dir / ".quorvane-floating-dropzone.json", ec);
    if (c.text) write_state(*c.text);
    EXPECT_EQ(load_dropzone_state(), c.want) << c.name;
  }
}

TEST_F(DropzoneTest, StateFileIsWrittenWholeWithExactBytes) {
  // The arguments are visible, then pinned, while the file lists pinned first, indents by two
  // spaces and ends without a newline.
  save_dropzone_state(true, false);
  EXPECT_EQ(state_text(), std::string("{\n  \"pinned\": false,\n  \"visible\": true\n}"));
  save_dropzone_state(false, true);
  EXPECT_EQ(state_text(), std::string("{\n  \"pinned\": true,\n  \"visible\": false\n}"));
  // Only the state file is left behind: the work file was renamed into place.
  int entries = 0;
  // state_text has just flushed the queue, so no write is under way while the folder is listed.
  for (auto& e : fs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), ".quorvane-floating-dropzone.json");
  }
  EXPECT_EQ(entries, 1);
}

// The bytes this thread has written so far, as the kernel counts them; none when it does not say.
std::optional<long long> thread_written_bytes() {
  // thread-self leads to the calling thread's own counters, so bytes written by another thread of
  // the process do not show up here.
  auto text = read_file("/proc/thread-self/io");
  if (!text) return std::nullopt;
  auto at = text->find("wchar: ");
  if (at == std::string::npos) return std::nullopt;
  // The label is 7 characters long, so the number starts at `at` + 7, and stoll stops at the end
  // of the line.
  return std::stoll(text->substr(at + 7));
}

// The tray and the close hook call these on the UI thread: the file is written elsewhere.
TEST_F(DropzoneTest, SavingWritesNothingOnTheCallersThread) {
  auto before = thread_written_bytes();
  if (!before) GTEST_SKIP() << "no per-thread I/O counts here";
  // Pinned is set in the flag as well as in the saves below, so the final {false, true} comes out
  // whichever of the two the toggle and the close hook read.
  DROPZONE_PINNED = true;
  // Even rounds save visible as true, and the last, i = 19, saves it as false.
  for (int i = 0; i < 20; ++i) save_dropzone_state(i % 2 == 0, true);
  EXPECT_TRUE(toggle_dropzone_from_tray(app));
  EXPECT_FALSE(on_dropzone_window_event(&app, "main", WindowEventType::CloseRequested));
  EXPECT_TRUE(on_dropzone_window_event(&app, "floating-dropzone", WindowEventType::CloseRequested));
  auto after = thread_written_bytes();
  ASSERT_TRUE(after);
  // The limit is the length of one state text, about 40 bytes. The twenty saves of the loop would
  // add nearly 800 if they were written on this thread, while a few stray bytes of other output
  // still pass.
  EXPECT_LT(*after - *before, static_cast<long long>(dropzone_state_text({}).size()));
  // The newest state wins, and reads see it before and after it reaches the disk.
  EXPECT_EQ(load_dropzone_state(), (DropzoneState{false, true}));
  EXPECT_EQ(state_text(), dropzone_state_text({false, true}));
  EXPECT_EQ(load_dropzone_state(), (DropzoneState{false, true}));
}

TEST_F(DropzoneTest, FailedWriteIsIgnoredAndStateStillFlows) {
  // HOME is looked up when a save happens, so changing it after SetUp sends the file to a folder
  // that does not exist, where the write fails.
  setenv("HOME", (dir.path() / "no" / "such" / "folder").c_str(), 1);
  EXPECT_EQ(call("show_floating_dropzone"), json(true));
  EXPECT_TRUE(DROPZONE_VISIBLE);
  ASSERT_EQ(app.events_named(kEvent).size(), 1u);
  EXPECT_EQ(app.events_named(kEvent)[0].second, payload(true, false));
}

// The window's left edge is x + width - (trunc(350 * scale) + trunc(20 * scale)), and its top is y
// + trunc(32 * scale). At scale 1.5 on a width of 2880 that is 2880 - (525 + 30) = 2325 and 48.
// The two horizontal parts are truncated separately, before they are added.
TEST(DropzonePosition, TopRightOfThePrimaryMonitor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // With an infinite scale the distance from the right edge stops at this value, so x is 1920 -
  // max, which still fits in 32 bits.
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  struct Case {
    MonitorInfo m;
    DropzonePosition want;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080, 1.0}, {1550, 32}},
      {{0, 0, 2880, 1620, 1.5}, {2325, 48}},
      {{0, 0, 3840, 2160, 2.0}, {3100, 64}},
      {{0, 0, 1366, 768, 1.25}, {1366 - (437 + 25), 40}},  // 437.5 and 25 truncate
      {{0, 0, 1920, 1080, nan}, {1920, 0}},                // NaN scales to 0
      {{1920, 0, 1920, 1080, 1.0}, {3470, 32}},            // primary to the right of another screen
      {{-2560, -300, 2560, 1440, 1.0}, {-370, -268}},      // primary left of and above the origin
      {{0, 0, 1920, 1080, inf}, {1920 - max, max}},        // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropzone_position(c.m), c.want) << c.m.x << "," << c.m.y << " " << c.m.width << " @" << c.m.scale;
  }
  EXPECT_EQ(saturating_trunc_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  // Truncation goes towards zero: -2.9 becomes -2, where rounding down would give -3.
  EXPECT_EQ(saturating_trunc_i32(-2.9), -2);
}

TEST_F(DropzoneTest, NoPrimaryMonitorSkipsTheMoveOnly) {
  // Without a primary monitor there is nothing to compute a position from, so set_position is
  // missing below while the show and the focus are still requested.
  app.monitor.reset();
  call("show_floating_dropzone");
  EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"floating-dropzone.show", "floating-dropzone.set_focus"}));
}

TEST_F(DropzoneTest, StatusWithoutFileThenShowHideToggle) {
  EXPECT_EQ(call("get_floating_dropzone_status"), payload(false, false));
  EXPECT_TRUE(app.events().empty());
  // Asking for the status neither announces anything nor creates the state file.
  EXPECT_FALSE(state_text().has_value());

  EXPECT_EQ(call("show_floating_dropzone"), json(true));
  EXPECT_EQ(state_text(), dropzone_state_text({true, false}));
  // The position is that of a 1920 pixel wide monitor at the origin with scale 1: 1920 - 370 =
  // 1550.
  EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"floating-dropzone.set_position:1550,32",
                                                        "floating-dropzone.show", "floating-dropzone.set_focus"}));

  // Forced true while shown: placed, shown and focused again, saved and announced again.
  EXPECT_EQ(call("toggle_floating_dropzone", {{"forceState", true}}), json(true));
  // Two shows of three requests each; the index 3 below is the first request of the second show.
  EXPECT_EQ(app.window_ops().size(), 6u);
  EXPECT_EQ(app.window_ops()[3], "floating-dropzone.set_position:1550,32");

  EXPECT_EQ(call("toggle_floating_dropzone"), json(false));
  EXPECT_FALSE(DROPZONE_VISIBLE);
  EXPECT_EQ(app.window_ops().back(), "floating-dropzone.hide");
  EXPECT_EQ(state_text(), dropzone_state_text({false, false}));

  // A null forceState counts as none given, so this flips hidden to shown; the explicit false
  // after it hides.
  EXPECT_EQ(call("toggle_floating_dropzone", {{"forceState", nullptr}}), json(true));
  EXPECT_EQ(call("toggle_floating_dropzone", {{"forceState", false}}), json(false));
  EXPECT_EQ(call("hide_floating_dropzone"), json(true));  // hides again although hidden
  EXPECT_EQ(app.window_ops().back(), "floating-dropzone.hide");

  std::vector<json> got;
  for (auto& e : app.events_named(kEvent)) got.push_back(e.second);
  // In order: the show, the forced show, the toggle to hidden, the toggle with null, the forced
  // hide and the last hide. A call that leaves the state as it was is announced too.
  EXPECT_EQ(got, (std::vector<json>{payload(true, false), payload(true, false), payload(false, false),
                                    payload(true, false), payload(false, false), payload(false, false)}));
  // Equal counts mean that no event of another name was sent.
  EXPECT_EQ(app.events().size(), got.size());
}

TEST_F(DropzoneTest, PinningIsStoredAnnouncedAndKeptByLaterShows) {
  call("show_floating_dropzone");
  EXPECT_EQ(call("set_popover_pinned", {{"pinned", true}}), json(true));
  EXPECT_TRUE(DROPZONE_PINNED);
  EXPECT_TRUE(DROPZONE_VISIBLE);  // visibility unchanged
  EXPECT_EQ(app.window_ops().back(), "floating-dropzone.set_always_on_top:true");
  EXPECT_EQ(state_text(), dropzone_state_text({true, true}));
  EXPECT_EQ(app.events_named(kEvent).back().second, payload(true, true));

  // Neither command carries a pinned value, so the stored text and the event show that hiding and
  // showing take over the earlier one.
  call("hide_floating_dropzone");
  call("show_floating_dropzone");
  EXPECT_EQ(state_text(), dropzone_state_text({true, true}));
  EXPECT_EQ(app.events_named(kEvent).back().second, payload(true, true));

  call("set_popover_pinned", {{"pinned", false}});
  EXPECT_EQ(app.window_ops().back(), "floating-dropzone.set_always_on_top:false");
  EXPECT_EQ(state_text(), dropzone_state_text({true, false}));
}

TEST_F(DropzoneTest, PinnedWithoutABooleanIsRejectedAndChangesNothing) {
  // No pinned at all, a null and the text "true" are all errors: only a JSON boolean is accepted,
  // and nothing is converted. The checks after the loop show that the refusal comes before the
  // flag, the file, the events or the window are touched.
  for (const json& args : {json::object(), json{{"pinned", nullptr}}, json{{"pinned", "true"}}}) {
    auto r = dispatch_sync(&app, "set_popover_pinned", args);
    EXPECT_FALSE(r.ok()) << args.dump();
  }
  EXPECT_FALSE(DROPZONE_PINNED);
  EXPECT_FALSE(state_text().has_value());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.window_ops().empty());
}

TEST_F(DropzoneTest, StatusReadsStoredPinnedButInMemoryVisible) {
  write_state("{\"pinned\": true, \"visible\": true}");
  EXPECT_EQ(call("get_floating_dropzone_status"), payload(false, true));
  // The status call also copies the stored pinned into the flag, which SetUp had cleared.
  EXPECT_TRUE(DROPZONE_PINNED);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(DropzoneTest, MissingWindowOrAppSkipsOnlyTheWindowRequests) {
  app.remove_window("floating-dropzone");
  call("show_floating_dropzone");
  call("set_popover_pinned", {{"pinned", true}});
  EXPECT_TRUE(app.window_ops().empty());
  // One event for the show and one for the pinning: the announcements go to the app and do not
  // depend on the window.
  EXPECT_EQ(app.events_named(kEvent).size(), 2u);
  EXPECT_EQ(state_text(), dropzone_state_text({true, true}));

  // The tool server and tests run commands without an app.
  auto r = dispatch_sync(nullptr, "toggle_floating_dropzone", json::object());
  ASSERT_TRUE(r.ok());
  // The show above left the flag true, so this toggle goes to hidden. Pinned stays true in the
  // saved state, even with no app to ask or tell.
  EXPECT_EQ(*r, json(false));
  EXPECT_EQ(state_text(), dropzone_state_text({false, true}));
}

TEST_F(DropzoneTest, ShowMainWindowRaisesItOrAnswersTrueWhenGone) {
  EXPECT_EQ(call("show_main_window"), json(true));
  EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus"}));
  app.remove_window("main");
  EXPECT_EQ(call("show_main_window"), json(true));
  EXPECT_EQ(app.window_ops().size(), 3u);
}

TEST_F(DropzoneTest, WindowAndStateFileFailuresAreLoggedAndEachStepStillRuns) {
  // A failing window still records each request before it reports the error, which is why the list
  // below is complete.
  app.fake_window("main")->fails = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("show_main_window"), json(true));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus"}));
  EXPECT_EQ(err,
            "[Quorvane] Failed to unminimize the main window: window not found\n"
            "[Quorvane] Failed to show the main window: window not found\n"
            "[Quorvane] Failed to focus the main window: window not found\n");

  const fs::path missing = dir.path() / "no" / "such" / "folder";
  setenv("HOME", missing.c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("show_floating_dropzone"), json(true));
  // The save fails on another thread, so its message is certain to be in the captured output only
  // after the flush.
  flush_dropzone_state();
  err = ::testing::internal::GetCapturedStderr();
  // The text after the colon is the reason for the failure, and it is left open here.
  EXPECT_NE(err.find("[Quorvane] Failed to save the drop zone state to " +
                     (missing / ".quorvane-floating-dropzone.json").string() + ": "),
            std::string::npos)
      << err;
  EXPECT_TRUE(DROPZONE_VISIBLE);
}

TEST_F(DropzoneTest, SetupRestoresPinnedAndStartsHidden) {
  write_state("{\"pinned\": true, \"visible\": true}");
  setup_dropzone(app);
  EXPECT_TRUE(DROPZONE_PINNED);
  EXPECT_FALSE(DROPZONE_VISIBLE);  // the stored visible is never used
  EXPECT_EQ(app.window_ops(),
            (std::vector<std::string>{"floating-dropzone.set_always_on_top:true", "floating-dropzone.hide"}));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(state_text(), std::string("{\"pinned\": true, \"visible\": true}"));  // not rewritten

  // Clearing the flag first means that the true expected below can only have come from the file.
  // With the window gone, the number of requests stays at 2.
  DROPZONE_PINNED = false;
  app.remove_window("floating-dropzone");
  setup_dropzone(app);
  EXPECT_TRUE(DROPZONE_PINNED);
  EXPECT_EQ(app.window_ops().size(), 2u);
}

TEST_F(DropzoneTest, CloseRequestHidesInsteadAndOtherEventsPassThrough) {
  call("show_floating_dropzone");
  // The flag is still false after the show, so the pinned of true expected after the close can
  // only come from this file.
  write_state("{\"pinned\": true, \"visible\": true}");  // pinned as stored, whatever memory says
  const size_t ops = app.window_ops().size();

  struct Case {
    const char* label;
    WindowEventType kind;
  };
  // Neither a close of another window nor another event of the drop zone is taken: both the label
  // and the kind have to match. The counts after the loop show that no request or event was added.
  for (const Case& c :
       {Case{"main", WindowEventType::CloseRequested}, Case{"main", WindowEventType::Destroyed},
        Case{"floating-dropzone", WindowEventType::Destroyed}, Case{"floating-dropzone", WindowEventType::Other},
        Case{"other", WindowEventType::CloseRequested}}) {
    EXPECT_FALSE(on_dropzone_window_event(&app, c.label, c.kind)) << c.label;
  }
  EXPECT_EQ(app.window_ops().size(), ops);
  EXPECT_EQ(app.events_named(kEvent).size(), 1u);

  // True tells the caller that the hook has dealt with the close, by hiding the window.
  EXPECT_TRUE(on_dropzone_window_event(&app, "floating-dropzone", WindowEventType::CloseRequested));
  EXPECT_EQ(app.window_ops().back(), "floating-dropzone.hide");
  EXPECT_FALSE(DROPZONE_VISIBLE);
  EXPECT_EQ(state_text(), dropzone_state_text({false, true}));
  EXPECT_EQ(app.events_named(kEvent).back().second, payload(false, true));

  // The next toggle shows it again.
  EXPECT_TRUE(toggle_dropzone_from_tray(app));
  // A show ends with the focus request, so finding it last means that the whole sequence ran.
  EXPECT_EQ(app.window_ops().back(), "floating-dropzone.set_focus");
}

}  // namespace
}  // namespace qv
