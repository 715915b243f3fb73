// The clipboard: stored preferences and the shortcut switch, the page's clipboard
// commands, the in-memory compression with its file, write-back, history entry and
// event, and the shortcut/tray flow with its notifications.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/bridge.h"
#include "commands/clipboard/clipboard_compress.h"
#include "commands/clipboard/clipboard_flow.h"
#include "commands/clipboard/clipboard_settings.h"
#include "core/fs.h"
#include "core/saved_percent.h"
#include "engine/codecs/codecs.h"
#include "services/history_store.h"
#include "services/user_info.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::ScopedHome;
using testing::TempDir;

// The keys stand in byte order because the tests compare this text with the output of dump(),
// which sorts object keys. It also serves as input: the flow-options test parses it as stored
// settings.
const char* const kDefaultsText =
    R"({"autoWriteback":true,"globalShortcutEnabled":false,"globalShortcutKey":"CommandOrControl+Alt+C",)"
    R"("notifyOnCompress":true,"outputFormat":"original","quality":80})";

// A picture with some structure (gradients and a hard edge), partly transparent.
RgbaImage8 clipboard_picture(std::uint32_t w, std::uint32_t h) {
  RgbaImage8 img;
  img.width = w;
  img.height = h;
  // The width is widened to size_t before the multiplication, so the byte count is not worked out
  // in 32 bits. A 64x40 picture gets 10240 bytes.
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows are packed without padding, four bytes to a pixel. In a picture 64 wide, x = 3 and y
      // = 2 give (2 * 64 + 3) * 4 = 524.
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      // The cast wraps at 256, so the gradient restarts inside wider pictures: x = 37 gives 259,
      // stored as 3. Wrapping keeps neighbouring pixels different, which the lossy tests rely on
      // to see a change.
      p[0] = std::uint8_t(x * 7);
      p[1] = std::uint8_t(y * 5);
      p[2] = x < w / 2 ? 20 : 230;
      // The lower half is half transparent. The JPEG checks read an alpha value from the last row
      // and expect 255 there, which proves something only because it starts at 128.
      p[3] = y < h / 2 ? 255 : 128;
    }
  return img;
}

// Gives each test its own home folder and its own FakeApp, so settings, history and recorded calls
// start empty. Commands run through call(), which goes by name through the bridge. Afterwards a
// test reads the files under the home folder and what the FakeApp recorded: shortcuts, events,
// notifications and the clipboard picture.
class ClipboardTest : public ::testing::Test {
 protected:
  // The declaration order matters: scoped is built from home.path(), so home must exist first.
  // Destruction runs the other way round, so the ScopedHome ends before the folder object does.
  TempDir home;
  ScopedHome scoped{home.path()};
  FakeApp app;

  CommandOutcome call(const std::string& name, const json& args = json::object()) {
    return dispatch_sync(&app, name, args);
  }
  // An ASSERT inside a helper leaves only the helper. If the write fails, the test is marked as
  // failed but carries on with whatever the settings file held before.
  void store(const std::string& text) { ASSERT_TRUE(atomic_write(clipboard_settings_path(), text).ok()); }
  // A missing or unreadable file comes back as a marker text, so a comparison fails with a
  // readable message and no empty optional is dereferenced.
  std::string stored() { return read_file(clipboard_settings_path()).value_or("<none>"); }
};

// --- settings and the shortcut -------------------------------------------------------------

TEST_F(ClipboardTest, SettingsFileIsAnsweredAsStoredOrAsTheDefaults) {
  // This call has to come before anything is stored, because it covers the case of no settings
  // file at all.
  auto none = call("get_clipboard_settings");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->dump(), kDefaultsText);  // keys in byte order
  EXPECT_FALSE(fs::exists(clipboard_settings_path())) << "the defaults are never written";

  struct Case {
    const char* file;
    const char* answer;
  } cases[] = {
      {R"({"quality":50})", R"({"quality":50})"},  // no default keys added
      {" [1, \"x\"]\n", R"([1,"x"])"},             // need not be an object
      {"null", "null"},
      {R"({"z":{"b":1,"a":2},"a":0})", R"({"a":0,"z":{"a":2,"b":1}})"},
      {"", kDefaultsText},
      {"   ", kDefaultsText},
      {R"({"quality":50} trailing)", kDefaultsText},
      {R"({"quality":50}{})", kDefaultsText},
      {"{\"quality\":", kDefaultsText},
      {"\xEF\xBB\xBF{\"quality\":50}", kDefaultsText},  // a byte-order mark is not JSON
      {"{\"k\":\"\xFF\"}", kDefaultsText},              // not UTF-8
  };
  // Each round overwrites the file of the round before, and the next call must answer from the new
  // content. A cached answer would fail from the second row on.
  for (const auto& c : cases) {
    store(c.file);
    auto r = call("get_clipboard_settings");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dump(), c.answer) << "file: " << c.file;
  }
}

TEST_F(ClipboardTest, UpdateStoresCompactSortedJsonAndAppliesTheSwitch) {
  // The FakeApp logs an unregistration as "<unregister>" and a registration as its key text.
  // Switching on is therefore two entries, the old shortcut being dropped first, and switching off
  // is one.
  const std::vector<std::string> off = {"<unregister>"};
  const std::vector<std::string> on = {"<unregister>", "Control+Alt+C"};
  // The rows fix how the switch is read. globalShortcutEnabled decides whenever it is present, and
  // just a real true turns it on: "true", 1 and null all count as off, even with globalShortcut
  // set to true beside them. globalShortcut is consulted when the first key is absent. The first
  // row also shows that a stored "Shift+F1" is kept in the file while the registered key stays
  // Control+Alt+C.
  struct Case {
    const char* settings;
    const char* file;
    std::vector<std::string> shortcut_calls;
  } cases[] = {
      {R"({"quality":70,"globalShortcutEnabled":true,"globalShortcutKey":"Shift+F1"})",
       R"({"globalShortcutEnabled":true,"globalShortcutKey":"Shift+F1","quality":70})", on},
      {R"({"globalShortcut":true})", R"({"globalShortcut":true})", on},
      {R"({"globalShortcutEnabled":false,"globalShortcut":true})",
       R"({"globalShortcut":true,"globalShortcutEnabled":false})", off},
      {R"({"globalShortcutEnabled":"true","globalShortcut":true})",
       R"({"globalShortcut":true,"globalShortcutEnabled":"true"})", off},
      {R"({"globalShortcutEnabled":1})", R"({"globalShortcutEnabled":1})", off},
      {R"({"globalShortcutEnabled":null,"globalShortcut":true})",
       R"({"globalShortcut":true,"globalShortcutEnabled":null})", off},
      {"null", "null", off},
      {R"([true])", R"([true])", off},
      {R"({"b":{"y":[1,{"d":0,"c":"\u00e9"}],"x":2.5},"a":"text"})",
       "{\"a\":\"text\",\"b\":{\"x\":2.5,\"y\":[1,{\"c\":\"\xC3\xA9\",\"d\":0}]}}", off},
  };
  for (const auto& c : cases) {
    // The FakeApp lives for the whole test, so the log is emptied each round. Otherwise the calls
    // of earlier rows would be compared as well.
    app.shortcuts.clear();
    auto r = call("update_clipboard_settings", {{"settings", json::parse(c.settings)}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, true);
    EXPECT_EQ(stored(), c.file) << c.settings;
    EXPECT_EQ(app.shortcuts, c.shortcut_calls) << c.settings;
  }
  // What was stored last (null) is answered as it is.
  auto got = call("get_clipboard_settings");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->dump(), "{\"a\":\"text\",\"b\":{\"x\":2.5,\"y\":[1,{\"c\":\"\xC3\xA9\",\"d\":0}]}}");
  // A stored null is a value of its own. It is written and answered as null, whereas a file that
  // does not parse is answered with the defaults.
  call("update_clipboard_settings", {{"settings", nullptr}}).value();
  EXPECT_TRUE(call("get_clipboard_settings")->is_null());

  // Saved twice with the switch on: each save unregisters and registers again.
  app.shortcuts.clear();
  // The second save changes nothing in the file, yet the shortcut is still dropped and registered
  // again. The expected log therefore holds the same pair twice.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(call("update_clipboard_settings", {{"settings", {{"globalShortcutEnabled", true}}}}).ok());
  EXPECT_EQ(app.shortcuts,
            (std::vector<std::string>{"<unregister>", "Control+Alt+C", "<unregister>", "Control+Alt+C"}));

  // The start-up apply reads the file the same way.
  app.shortcuts.clear();
  // The file still holds the switched-on settings from the loop above, so applying them must give
  // the same two calls as a save does.
  apply_clipboard_shortcut_without_waiting(app);
  EXPECT_EQ(app.shortcuts, on);

  // Leaving the settings key out is an error, unlike passing null for it, which was stored above.
  auto missing = call("update_clipboard_settings", json::object());
  EXPECT_FALSE(missing.ok());
}

TEST_F(ClipboardTest, FailedWriteStillAnswersTrueAndTheShortcutFollowsTheOldFile) {
  store(R"({"globalShortcutEnabled":true})");
  // The file's place is a folder now: the write cannot replace it, the read gives the defaults.
  fs::remove(clipboard_settings_path());
  // A file cannot be renamed over a folder, and the child "x" keeps the folder from being removed
  // as an empty one. The settings path therefore stays unusable for writing and reading alike.
  fs::create_directories(clipboard_settings_path() / "x");
  auto r = call("update_clipboard_settings", {{"settings", {{"globalShortcutEnabled", true}}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  // The request asked for the switch to be on, yet only the unregistration is expected. The switch
  // follows what can be read back from the file, here the defaults with globalShortcutEnabled
  // false, and not the argument.
  EXPECT_EQ(app.shortcuts, std::vector<std::string>{"<unregister>"});

  // A second way to fail: the home folder itself does not exist. This inner scope is declared
  // after the fixture's own, so it is destroyed before it and the two nest properly.
  ScopedHome gone(home / "no" / "such" / "home");
  app.shortcuts.clear();
  r = call("update_clipboard_settings", {{"settings", {{"globalShortcutEnabled", true}}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  EXPECT_EQ(app.shortcuts, std::vector<std::string>{"<unregister>"});
}

TEST_F(ClipboardTest, CheckContentsAnswersTheFixedShapeInItsOwnOrder) {
  auto r = call("check_clipboard_contents");
  ASSERT_TRUE(r.ok());
  // The comparison uses wire_text() and not dump(), because dump() would sort the keys and put
  // filePaths first. The page gets hasImage, hasFiles, filePaths in that order.
  EXPECT_EQ(r.wire_text(), R"({"hasImage":false,"hasFiles":false,"filePaths":[]})");
  app.clipboard = clipboard_picture(3, 2);
  r = call("check_clipboard_contents");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.wire_text(), R"({"hasImage":true,"hasFiles":false,"filePaths":[]})");
}

// --- the compression's rules -----------------------------------------------------------------

TEST(ClipboardRules, OptionsPickTheEncoderAndTheQuality) {
  // Format names match in either case, and a name that is not recognised gives PNG. An integer
  // quality that is not negative is cut to one byte, so 300 becomes 300 - 256 = 44 and 256 becomes
  // 0. A fraction, a text or a negative number falls back to 80. Options that are null or an array
  // behave like an empty object.
  struct Case {
    json options;
    ClipboardFormat format;
    int quality;
  } cases[] = {
      {{{"outputFormat", "JPG"}}, ClipboardFormat::Jpeg, 80},
      {{{"outputFormat", "jpeg"}, {"quality", 300}}, ClipboardFormat::Jpeg, 44},
      {{{"outputFormat", "WebP"}, {"quality", 256}}, ClipboardFormat::Webp, 0},
      {{{"outputFormat", "original"}, {"quality", 75.5}}, ClipboardFormat::Png, 80},
      {{{"outputFormat", "avif"}, {"quality", "75"}}, ClipboardFormat::Png, 80},
      {{{"outputFormat", ""}, {"quality", -5}}, ClipboardFormat::Png, 80},
      {{{"outputFormat", " jpg"}, {"quality", 60}}, ClipboardFormat::Png, 60},  // no trimming
      {{{"outputFormat", 5}}, ClipboardFormat::Png, 80},
      {json::object(), ClipboardFormat::Png, 80},
      {nullptr, ClipboardFormat::Png, 80},
      {json::array({1}), ClipboardFormat::Png, 80},
  };
  for (const auto& c : cases) {
    // Reading runs in two steps: the first accepts any JSON value and picks out the options, the
    // second turns them into a format and a quality. The rows check both steps together.
    auto e = read_clipboard_encoding(read_compression_options(c.options));
    EXPECT_EQ(e.format, c.format) << c.options.dump();
    EXPECT_EQ(int(e.quality), c.quality) << c.options.dump();
  }
  // STREQ compares the characters. EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(clipboard_extension(ClipboardFormat::Jpeg), "jpeg");
  EXPECT_STREQ(clipboard_extension(ClipboardFormat::Webp), "webp");
  EXPECT_STREQ(clipboard_extension(ClipboardFormat::Png), "png");
}

TEST(ClipboardRules, ScaleDownKeepsTheLongerSideAtTheLimit) {
  // The longer side becomes the limit and the other is scaled by the same factor and rounded. For
  // 20000x10000 and a limit of 16383 the height is 10000 * 16383 / 20000 = 8191.5, so 8192. For
  // 100000x3 and 65535 it is 1.97, so 2. The last row uses the constant itself: the height is the
  // limit divided by 70, which rounds to 936 for limits from 65485 to 65554.
  struct Case {
    std::uint32_t w, h, limit, out_w, out_h;
  } cases[] = {
      {70000, 35000, 65535, 65535, 32768},  // 32767.5 rounds up
      {20000, 10000, 16383, 16383, 8192},
      {1, 100000, 16383, 1, 16383},  // the narrow side rounds to 0 and is raised to 1
      {16384, 16384, 16383, 16383, 16383},
      {100000, 3, 65535, 65535, 2},
      {16383, 16383, 16383, 16383, 16383},  // not scaled
      {70000, 1000, JPEG_MAX_DIMENSION, JPEG_MAX_DIMENSION, 936},
  };
  for (const auto& c : cases) {
    auto [w, h] = clipboard_scaled_size(c.w, c.h, c.limit);
    EXPECT_EQ(w, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.out_h) << c.w << "x" << c.h;
  }
  // libjpeg writes no side above its own limit.
  EXPECT_LE(JPEG_MAX_DIMENSION, 65500u);
  // WebP stores a side in 14 bits, so 16383 is the largest one it can hold.
  EXPECT_EQ(WEBP_MAX_DIMENSION, 16383u);
}

TEST(ClipboardRules, SavedPercentage) {
  EXPECT_EQ(saved_percent(100, 55), 45.0);
  EXPECT_EQ(saved_percent(200, 1), 100.0);  // 99.5 rounds away from zero
  // Savings below half a percent vanish: 4 of 1000 bytes is 0.4, which rounds to 0.
  EXPECT_EQ(saved_percent(1000, 996), 0.0);
  EXPECT_EQ(saved_percent(100, 100), 0.0);
  // A result larger than its source counts as nothing saved, not as a negative percentage.
  EXPECT_EQ(saved_percent(100, 250), 0.0);
  // An original size of zero must be caught before the division.
  EXPECT_EQ(saved_percent(0, 10), 0.0);
}

TEST(ClipboardRules, BatchRecordHasTheClipboardKeysOnly) {
  ClipboardRunFacts f;
  f.width = 1920;
  f.height = 1080;
  f.original_size = 8'294'400;
  // The compressed size is deliberately larger than the 1920 * 1080 * 4 = 8294400 bytes of pixels.
  // Subtracting unsigned sizes would wrap round here, so totalSavedBytes has to be held at 0.
  f.compressed_size = 9'000'000;
  f.saved_percentage = 0;
  f.timestamp_ms = 1718000000000;
  f.extension = "jpeg";
  f.seconds = 1.25;
  f.user_id = "anonymous";
  json b = clipboard_batch_record(f);
  std::vector<std::string> keys;
  // The full key list is compared, so an added key fails the test as much as a lost one. There is
  // no "synced" here, although a record read back from the history has it.
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"averageCompressionRatio", "batchId", "durationSeconds", "fileCount",
                                            "fileTypes", "files", "isWatchBatch", "osInfo", "savingsPercentage",
                                            "timestamp", "totalCompressedSize", "totalOriginalSize", "totalSavedBytes",
                                            "totalTimeTakenSeconds", "userId"}));
  EXPECT_EQ(b["batchId"], "batch-clip-1718000000000");
  EXPECT_EQ(b["fileCount"], 1);
  EXPECT_EQ(b["totalSavedBytes"], 0);  // larger than the pixels: nothing saved
  EXPECT_EQ(b["fileTypes"], json::array({"jpeg"}));
  EXPECT_EQ(b["isWatchBatch"], false);
  EXPECT_EQ(b["osInfo"], build_os_info());
  EXPECT_EQ(b["durationSeconds"], 1.25);
  EXPECT_EQ(b["totalTimeTakenSeconds"], 1.25);
  // The raw strings use the delimiter j because the text contains a closing parenthesis followed
  // by a quote, after 1920x1080, which would end a plain raw string early.
  EXPECT_EQ(
      b["files"][0].dump(),
      R"j({"actualOutputFormat":"jpeg","compressedPath":"clipboard_1718000000000.jpeg","compressedSize":9000000,)j"
      R"j("originalFileName":"Clipboard Image (1920x1080)","originalSize":8294400,"savedPercentage":0.0,)j"
      R"j("status":"Done"})j");
  EXPECT_EQ(clipboard_file_name(0, "png"), "clipboard_0.png");
}

// --- one run ------------------------------------------------------------------------------------

TEST_F(ClipboardTest, PngRunWritesTheFileWritesBackRecordsAndAnnouncesOnce) {
  app.clipboard = clipboard_picture(64, 40);
  // A copy is taken because the run writes its result back into app.clipboard, which can then no
  // longer serve as the reference.
  const RgbaImage8 before = *app.clipboard;
  // Neither level of this folder exists yet, so the run has to create both. No outputFormat is
  // given, so the output is PNG and the low quality must not change a pixel.
  const fs::path folder = home / "out" / "deeper";
  auto r = call("compress_clipboard_image", {{"options", {{"outputFolder", folder.string()}, {"quality", 5}}}});
  ASSERT_TRUE(r.ok()) << r.error();

  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"compressedSize", "durationMs", "fileName", "originalSize",
                                            "savedPercentage", "success"}));
  EXPECT_EQ((*r)["success"], true);
  // The original size is the raw pixel data, 64 * 40 * 4 = 10240 bytes, since a clipboard picture
  // has no file of its own.
  EXPECT_EQ((*r)["originalSize"], 64 * 40 * 4);
  const std::string name = (*r)["fileName"];
  ASSERT_EQ(name.rfind("clipboard_", 0), 0u);
  ASSERT_EQ(name.substr(name.size() - 4), ".png");
  // Cuts the milliseconds out of the name: "clipboard_" takes 10 characters and ".png" 4. From
  // "clipboard_1718000000000.png", 27 characters long, 13 digits remain.
  const std::string ms = name.substr(10, name.size() - 14);

  // The file holds exactly the encoded bytes, a lossless picture of the clipboard's.
  auto bytes = read_file(folder / name);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), (*r)["compressedSize"].get<std::size_t>());
  auto decoded = decode_image(*bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(to_rgba8(*decoded).data, before.pixels);
  // PNG is lossless, so this shows that the clipboard is unharmed but not that a write-back took
  // place. The tests with JPEG and WebP output show that.
  EXPECT_EQ(app.clipboard->pixels, before.pixels);

  auto events = app.events_named("clipboard-compression-complete");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the same object as the command's answer, so the page can treat both alike.
  EXPECT_EQ(events[0].second, *r);

  auto history = load_history();
  ASSERT_EQ(history.size(), 1u);
  const json& b = history[0];
  // File name and batch id share one timestamp. Two separate clock readings could differ by a
  // millisecond and break the link between the record and its file.
  EXPECT_EQ(b["batchId"], "batch-clip-" + ms);
  EXPECT_EQ(b["synced"], false);
  EXPECT_EQ(b["files"][0]["compressedPath"], name);
  EXPECT_EQ(b["files"][0]["originalFileName"], "Clipboard Image (64x40)");
  EXPECT_EQ(b["totalCompressedSize"], (*r)["compressedSize"]);
  EXPECT_EQ(b["savingsPercentage"], (*r)["savedPercentage"]);
}

TEST_F(ClipboardTest, LossyRunsWriteBackWhatTheEncoderProduced) {
  // The qualities lie outside the usual 0 to 100 on purpose: 300 and 256 are cut to 44 and 0,
  // while 200 fits in a byte and must not make the encoder fail.
  struct Case {
    const char* format;
    int quality;
    const char* ext;
  } cases[] = {{"JPG", 300, "jpeg"}, {"jpeg", 256, "jpeg"}, {"WebP", 200, "webp"}, {"webp", 0, "webp"}};
  for (const auto& c : cases) {
    // The picture is set afresh because the round before replaced it with its own lossy result.
    app.clipboard = clipboard_picture(50, 30);
    auto r = call("compress_clipboard_image", {{"options", {{"outputFormat", c.format}, {"quality", c.quality}}}});
    ASSERT_TRUE(r.ok()) << c.format << ": " << r.error();
    const std::string name = (*r)["fileName"];
    EXPECT_EQ(name.substr(name.rfind('.') + 1), c.ext);
    ASSERT_TRUE(app.clipboard);
    EXPECT_EQ(app.clipboard->width, 50u);
    EXPECT_EQ(app.clipboard->height, 30u);
    EXPECT_EQ(app.clipboard->pixels.size(), 50u * 30 * 4);
    EXPECT_NE(app.clipboard->pixels, clipboard_picture(50, 30).pixels) << "the lossy result goes back";
    // The index is the alpha byte of the first pixel in row 29, the last one. It was 128, and JPEG
    // has no alpha channel, so it comes back as 255.
    if (std::string(c.ext) == "jpeg") { EXPECT_EQ(app.clipboard->pixels[3 + 4 * 50 * 29], 255) << "alpha dropped"; }
  }
  EXPECT_EQ(load_history().size(), 4u);
  EXPECT_EQ(app.events_named("clipboard-compression-complete").size(), 4u);
}

TEST_F(ClipboardTest, WriteBackFollowsTheOptionThenTheStoredSetting) {
  // A boolean in the options decides first, then a boolean in the stored settings, then true. A
  // value of another type is passed over: the option "true" leaves the stored false in force, and
  // a stored "false" text leads to the default, true.
  struct Case {
    const char* stored;  // nullptr: no settings file
    json options;
    bool written_back;
  } cases[] = {
      {R"({"autoWriteback":true})", {{"autoWriteback", false}}, false},
      {R"({"autoWriteback":false})", {{"autoWriteback", true}}, true},
      {R"({"autoWriteback":false})", json::object(), false},
      {R"({"autoWriteback":false})", {{"autoWriteback", "true"}}, false},
      {R"({"autoWriteback":"false"})", json::object(), true},
      {nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    // With an error_code the removal does not throw, and the outcome is ignored on purpose: in the
    // first round there is no file to remove.
    std::error_code ec;
    fs::remove(clipboard_settings_path(), ec);
    if (c.stored) store(c.stored);
    // JPEG output: a write-back changes the pixels.
    json options = c.options.is_object() ? c.options : json::object();
    options["outputFormat"] = "jpg";
    app.clipboard = clipboard_picture(20, 20);
    ASSERT_TRUE(call("compress_clipboard_image", {{"options", options}}).ok());
    EXPECT_EQ(app.clipboard->pixels != clipboard_picture(20, 20).pixels, c.written_back)
        << (c.stored ? c.stored : "no file") << " " << c.options.dump();
  }
  // A failed clipboard write changes nothing else.
  app.clipboard_write_fails = true;
  app.clipboard = clipboard_picture(20, 20);
  // The picture has been compressed by the time the write-back is tried, so a refused clipboard
  // write must not turn the run into a failure.
  EXPECT_TRUE(call("compress_clipboard_image", {{"options", json::object()}}).ok());
}

TEST_F(ClipboardTest, FailedRunsLeaveNoTrace) {
  struct Case {
    // A 4x4 picture needs 64 bytes and gets 63. With both sides at 0xFFFFFFFF, four bytes a pixel
    // come to more than 64 bits can count, so a plain product would wrap. A picture with a zero
    // side needs no bytes and has none, so its size adds up, yet the run must still fail; the
    // wording is left open there.
    std::optional<RgbaImage8> image;
    json options;
    const char* error;  // nullptr: any non-empty text
  } cases[] = {
      {std::nullopt, json::object(), "No image found on clipboard"},
      {RgbaImage8{4, 4, std::vector<std::uint8_t>(63)}, json::object(),
       "Failed to construct image buffer from clipboard"},
      {RgbaImage8{0xFFFFFFFFu, 0xFFFFFFFFu, {}}, json::object(), "Failed to construct image buffer from clipboard"},
      {RgbaImage8{0, 5, {}}, json::object(), nullptr},
      {RgbaImage8{5, 0, {}}, {{"outputFormat", "jpg"}}, nullptr},
      {RgbaImage8{0, 0, {}}, {{"outputFormat", "webp"}}, nullptr},
  };
  const fs::path folder = home / "out";
  for (const auto& c : cases) {
    app.clipboard = c.image;
    json options = c.options;
    // The folder is named in each run so that the check below can show that a failing run does not
    // create it.
    options["outputFolder"] = folder.string();
    auto r = call("compress_clipboard_image", {{"options", options}});
    ASSERT_FALSE(r.ok()) << options.dump();
    if (c.error) EXPECT_EQ(r.error(), c.error);
    else EXPECT_FALSE(r.error().empty());
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(load_history().empty());
  // The file itself must be absent, which also shows that load_history() above did not create one
  // by reading.
  EXPECT_FALSE(fs::exists(history_file_path()));
}

TEST_F(ClipboardTest, OutputFolderProblemsAndExtraPixelBytesAreIgnored) {
  const fs::path file = home / "a file";
  ASSERT_TRUE(atomic_write(file, "keep").ok());
  RgbaImage8 img = clipboard_picture(8, 8);
  img.pixels.resize(img.pixels.size() + 10, 7);  // bytes beyond width x height x 4 are ignored
  // A regular file used as the folder, and a path below that file, cannot be created as folders.
  // The run still succeeds, with its history record, because saving the file is not a condition
  // for success.
  for (const std::string& folder : {file.string(), (file / "sub").string(), std::string()}) {
    app.clipboard = img;
    auto r = call("compress_clipboard_image", {{"options", {{"outputFolder", folder}}}});
    ASSERT_TRUE(r.ok()) << folder << ": " << r.error();
    EXPECT_EQ((*r)["originalSize"], 8 * 8 * 4);
    // The picture held 266 bytes and 256 belong to 8x8, so what comes back has the exact size and
    // not the surplus.
    EXPECT_EQ(app.clipboard->pixels.size(), 8u * 8 * 4);
  }
  EXPECT_EQ(read_file(file).value_or(""), "keep");
  EXPECT_EQ(load_history().size(), 3u);
}

TEST_F(ClipboardTest, SignedInUserIdGoesIntoTheBatch) {
  // Two ids are given and the one at the top level must win over the nested user.id.
  ASSERT_TRUE(write_user_info(json::parse(R"({"id":"user-7","user":{"id":"x"}})")).ok());
  app.clipboard = clipboard_picture(4, 4);
  ASSERT_TRUE(call("compress_clipboard_image", {{"options", json::object()}}).ok());
  auto history = load_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["userId"], "user-7");
}

// --- the shortcut and tray flow ------------------------------------------------------------------

TEST(ClipboardFlowRules, OptionsFromTheStoredSettings) {
  // Exactly three settings are passed on, each checked by itself, so one bad value does not
  // discard the others. A fraction, a negative number or a text as quality gives 80. The 300
  // passes unchanged, because cutting it to a byte belongs to the later step that reads the
  // encoding.
  struct Case {
    const char* settings;
    const char* options;
  } cases[] = {
      {kDefaultsText, R"({"autoWriteback":true,"outputFormat":"original","quality":80})"},
      {"{}", R"({"autoWriteback":true,"outputFormat":"original","quality":80})"},
      {"null", R"({"autoWriteback":true,"outputFormat":"original","quality":80})"},
      {R"({"quality":75.5,"outputFormat":5,"autoWriteback":"false"})",
       R"({"autoWriteback":true,"outputFormat":"original","quality":80})"},
      {R"({"quality":-3})", R"({"autoWriteback":true,"outputFormat":"original","quality":80})"},
      {R"({"quality":"60"})", R"({"autoWriteback":true,"outputFormat":"original","quality":80})"},
      {R"({"quality":300,"outputFormat":"WebP","autoWriteback":false})",
       R"({"autoWriteback":false,"outputFormat":"WebP","quality":300})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clipboard_flow_options(json::parse(c.settings)).dump(), c.options) << c.settings;
}

TEST(ClipboardFlowRules, SizeTexts) {
  // Up to and including 1048576 bytes the text is in whole KB, rounded down: 2047 / 1024 gives 1.
  // One byte more switches to MB with two decimals, and 3000000 / 1048576 = 2.861 becomes 2.86.
  // The largest value rounds to 2^64 as a double, and 2^64 / 2^20 = 17592186044416.
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 KB"},
      {500, "0 KB"},
      {2047, "1 KB"},
      {1'048'576, "1024 KB"},
      {1'048'577, "1.00 MB"},
      {3'000'000, "2.86 MB"},
      {std::numeric_limits<std::uint64_t>::max(), "17592186044416.00 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_clipboard_size(c.n), c.text) << c.n;
}

TEST(ClipboardFlowRules, NotificationTexts) {
  // The percentage does not match the sizes, which would give about 65. The expected texts say 45,
  // so the notification must show the stored value and not work out its own.
  const json result = {{"success", true},         {"originalSize", 3'000'000},     {"compressedSize", 1'048'577},
                       {"savedPercentage", 45.0}, {"fileName", "clipboard_1.png"}, {"durationMs", 3}};
  json unchanged = result;
  unchanged["savedPercentage"] = 0.0;
  json fraction = result;
  fraction["savedPercentage"] = 33.25;
  // The "no image" advice depends on the error's exact wording. Percentages are shown without
  // needless zeros: 45.0 as 45, and 33.25 in full. In the last row a negative size, a missing size
  // and a percentage given as text each count as 0, so a malformed result still gives a readable
  // notification.
  struct Case {
    Result<json> outcome;
    bool writeback;
    const char* title;
    const char* text;
  } cases[] = {
      {no_clipboard_image_error(), true, "Quorvane",
       "No image found on your clipboard. Copy an image or screenshot first!"},
      {make_error("Failed to construct image buffer from clipboard"), true, "Quorvane",
       "Clipboard compression failed: Failed to construct image buffer from clipboard"},
      {make_error("no image"), false, "Quorvane", "Clipboard compression failed: no image"},  // case-sensitive
      {result, true, "\u26A1 Quorvane Clipboard",
       "Compressed: 2.86 MB \u2192 1.00 MB (-45%). Copied back to clipboard!"},
      {result, false, "\u26A1 Quorvane Clipboard", "Compressed: 2.86 MB \u2192 1.00 MB (-45%)."},
      {unchanged, true, "\u26A1 Quorvane Clipboard",
       "Compressed: 2.86 MB \u2192 1.00 MB (-0%). Copied back to clipboard!"},
      {fraction, true, "\u26A1 Quorvane Clipboard",
       "Compressed: 2.86 MB \u2192 1.00 MB (-33.25%). Copied back to clipboard!"},
      {json{{"success", true}, {"originalSize", -1}, {"savedPercentage", "45"}}, true, "\u26A1 Quorvane Clipboard",
       "Compressed: 0 KB \u2192 0 KB (-0%). Copied back to clipboard!"},
  };
  for (const auto& c : cases) {
    auto [title, text] = clipboard_notification(c.outcome, c.writeback);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ClipboardTest, FlowNotifiesUnlessSwitchedOffAndSendsNoEventOfItsOwn) {
  // No settings file: PNG, write-back and a notification.
  app.clipboard = clipboard_picture(30, 30);
  compress_clipboard_and_notify(app);
  ASSERT_EQ(app.notifications.size(), 1u);
  EXPECT_EQ(app.notifications[0].first, "\u26A1 Quorvane Clipboard");
  EXPECT_NE(app.notifications[0].second.find("Copied back to clipboard!"), std::string::npos);
  // One event, although both the compression and the flow ran: the compression sends it and the
  // flow must not add a second.
  EXPECT_EQ(app.events_named("clipboard-compression-complete").size(), 1u);
  auto history = load_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["fileTypes"], json::array({"png"}));

  // Nothing on the clipboard.
  app.clipboard.reset();
  // A failed run notifies the user as well, but under the plain title and without an event; the
  // count of two events further down depends on that.
  compress_clipboard_and_notify(app);
  ASSERT_EQ(app.notifications.size(), 2u);
  EXPECT_EQ(app.notifications[1],
            std::make_pair(std::string("Quorvane"),
                           std::string("No image found on your clipboard. Copy an image or screenshot first!")));

  // Switched off: silent on success and on failure; the page still hears of the success once.
  store(R"({"notifyOnCompress":false,"outputFormat":"JPEG","autoWriteback":false,"quality":40})");
  app.clipboard = clipboard_picture(30, 30);
  compress_clipboard_and_notify(app);
  EXPECT_EQ(app.clipboard->pixels, clipboard_picture(30, 30).pixels) << "no write-back with autoWriteback false";
  app.clipboard.reset();
  compress_clipboard_and_notify(app);
  // Still the two from before, so neither the success nor the failure just above added a
  // notification.
  EXPECT_EQ(app.notifications.size(), 2u);
  EXPECT_EQ(app.events_named("clipboard-compression-complete").size(), 2u);
  history = load_history();
  ASSERT_EQ(history.size(), 2u);
  // New records go to the end of the history, so the JPEG run is at index 1, after the PNG run.
  EXPECT_EQ(history[1]["fileTypes"], json::array({"jpeg"}));
}

}  // namespace
}  // namespace qv
