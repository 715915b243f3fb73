// The kinds of error a caller decides on: each made by its real producer and told apart by
// its real caller by kind, never by wording; the texts users and peers read stay as they were.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "commands/clipboard/clipboard_compress.h"
#include "commands/clipboard/clipboard_flow.h"
#include "commands/video/ffmpeg_download.h"
#include "core/cancel.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/ffmpeg/locator.h"
#include "engine/output/replace_file.h"
#include "engine/pdf/recompress_pdf.h"
#include "engine/pipeline/compress_file.h"
#include "engine/results/incomplete_source.h"
#include "mcp/tools.h"
#include "unit/codecs_test_util.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::TempDir;

TEST(ErrorKinds, TheTextsStayAsTheyWere) {
  const struct {
    Error error;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {cancelled_error(), ErrorKind::Cancelled, "Compression cancelled"},
      {incomplete_source_error(), ErrorKind::IncompleteSource, "The file is incomplete"},
      {no_clipboard_image_error(), ErrorKind::NoImage, "No image found on clipboard"},
      {clipboard_image_too_large_error(), ErrorKind::TooLarge,
       "The clipboard image is too large to compress (more than 512 MiB of pixels)"},
      {make_error("anything else"), ErrorKind::Failed, "anything else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text, c.text);
    EXPECT_EQ(c.error.kind, c.kind);
    // Handed on through a Status and a Result of another type, the kind goes with the text.
    const Status st = c.error;
    const Result<std::string> handed = st.failure();
    EXPECT_EQ(handed.error(), c.text);
    EXPECT_EQ(handed.error_kind(), c.kind);
  }
}

using qv::testing::settled_pdf;

// Cancellation, made by the start of a file or by the delivery of the copy that stands for an
// unchanged source, ends the file as cancelled: it is not read as a copy that failed (which
// would be reported with the decoder's error, or pass for a result without its copy).
TEST(ErrorKinds, CancelledEndsTheFileWhereverItIsMade) {
  const struct {
    const char* name;
    const char* file;
    bool cancelled_first;  // else the cancel comes while the source is copied
  } cases[] = {
      {"before the file starts", "a.png", true},
      {"copying an undecodable image that is preserved", "b.png", false},
      {"copying a document that is not smaller", "c.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path src = t / "src" / c.file;
    fs::create_directories(src.parent_path());
    if (fs::path(c.file).extension() == ".pdf") settled_pdf(src, t / "scratch.pdf");
    else testing::write(src, "no decoder reads this as an image");
    const std::string before = *read_file(src);
    CancelToken token;
    if (c.cancelled_first) token.cancel();
    auto real = replace_ops().open;
    // The source is opened through these ops only to be copied.
    replace_ops().open = [&](const char* p, int flags, unsigned mode) {
      if (fs::path(p) == src && (flags & O_ACCMODE) == O_RDONLY) token.cancel();
      return real(p, flags, mode);
    };
    auto r = compress_file(src.string(), c.file, (t / "out").string(), read_compression_options(json::object()),
                           std::nullopt, &token);
    reset_replace_ops();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_kind(), ErrorKind::Cancelled);
    EXPECT_EQ(r.error(), "Compression cancelled");
    EXPECT_EQ(*read_file(src), before);
    EXPECT_TRUE(!fs::exists(t / "out") || names_in(t / "out").empty()) << "no copy, no work file";
  }
}

// The clipboard run makes "no image" of every failed read except one too large, and the
// notification tells the user to copy an image only for that kind: the same texts under
// another kind take the other ways.
TEST(ErrorKinds, TheClipboardsReadFailuresByKind) {
  TempDir t;
  testing::ScopedHome home(t.path());
  const std::string too_large = "The clipboard image is too large to compress (more than 512 MiB of pixels)";
  const struct {
    const char* name;
    std::optional<Error> read_error;  // none: the clipboard holds no image
    ErrorKind kind;
    std::string text;
    std::string notification;
  } cases[] = {
      {"nothing on the clipboard", std::nullopt, ErrorKind::NoImage, "No image found on clipboard",
       "No image found on your clipboard. Copy an image or screenshot first!"},
      {"an image too large", clipboard_image_too_large_error(), ErrorKind::TooLarge, too_large,
       "Clipboard compression failed: " + too_large},
      {"a read failing with that text alone", make_error(too_large), ErrorKind::NoImage, "No image found on clipboard",
       "No image found on your clipboard. Copy an image or screenshot first!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app;
    app.clipboard_error = c.read_error;
    const Result<json> r = compress_clipboard_image(app, read_compression_options(json::object()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_kind(), c.kind);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(clipboard_notification(r, true), std::make_pair(std::string("Quorvane"), c.notification));
    EXPECT_TRUE(app.events().empty());
  }
  // A failure that is no "no image" keeps its text, though it names one.
  EXPECT_EQ(clipboard_notification(make_error("No image found on clipboard"), true).second,
            "Clipboard compression failed: No image found on clipboard");
}

// The kinds the page and the tool server's callers decide on, made deep down and handed up
// through every re-wrap (a prefixed or reworded text keeps its kind): each reaches its caller
// with its kind and its text as it was, and the page gets both in the bridge's form.
TEST(ErrorKinds, SurviveTheRewrapsOnTheirWayToThePageAndTheToolServer) {
  TempDir t;
  testing::ScopedHome home(t.path());
  FfmpegEnv none;  // no FFmpeg, and no download address in this build
  none.fixed.clear();
  set_ffmpeg_env_override(none);
  const std::string photo = (t / "photo.png").string();
  testing::write(photo, "anything");
  const std::string video = (t / "clip.mp4").string();
  testing::write(video, "anything");
  const std::string truncated = (t / "cut.png").string();
  {
    auto whole = encode_image_bytes(testing::gradient(200, 150), ImageFormat::PNG, 100);
    ASSERT_TRUE(whole.ok());
    testing::write(truncated, whole->substr(0, whole->size() / 2));
  }
  const std::string missing = (t / "gone.png").string();
  const Error no_handler = make_error("No application is registered as handling this file", ErrorKind::NoHandler);
  const std::string no_engine = kFfmpegNotInstalledText;
  const struct {
    const char* name;
    std::function<Result<json>(testing::FakeApp&)> run;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"no handler, a file opened from the page",
       [&](testing::FakeApp& app) {
         app.open_error = no_handler;
         return dispatch_sync(&app, "open_file", {{"filePath", photo}});
       },
       ErrorKind::NoHandler,
       "Failed to open " + photo + ": No application is associated with this file (" + no_handler.text + ")"},
      {"another failure of the opener from the page",
       [&](testing::FakeApp& app) {
         app.open_error = make_error("No application is registered as handling this file");
         return dispatch_sync(&app, "open_output_folder", {{"folderPath", photo}});
       },
       ErrorKind::CannotOpen, "Failed to open " + photo + ": " + no_handler.text},
      {"a missing path opened from the page",
       [&](testing::FakeApp& app) {
         return dispatch_sync(&app, "open_file", {{"filePath", missing}});
       },
       ErrorKind::CannotOpen, "Path does not exist: " + missing},
      {"a clipboard image too large, from the page",
       [&](testing::FakeApp& app) {
         app.clipboard_error = clipboard_image_too_large_error();
         return dispatch_sync(&app, "compress_clipboard_image", {{"options", json::object()}});
       },
       ErrorKind::TooLarge, clipboard_image_too_large_error().text},
      {"no video engine for the page's metadata",
       [&](testing::FakeApp& app) {
         return dispatch_sync(&app, "get_video_metadata", {{"filePath", video}});
       },
       ErrorKind::NoVideoEngine, no_engine},
      {"no video engine for the page's trim",
       [&](testing::FakeApp& app) {
         return dispatch_sync(&app, "trim_video", {{"options", {{"inputPath", video}}}});
       },
       ErrorKind::NoVideoEngine, no_engine},
      {"no video engine for the page's video",
       [&](testing::FakeApp& app) {
         return dispatch_sync(&app, "compress_video",
                              {{"inputPath", video}, {"outputFolder", ""}, {"options", json::object()}});
       },
       ErrorKind::NoVideoEngine, no_engine},
      {"no video engine for the tool server's compress tool",
       [&](testing::FakeApp&) {
         return mcp::execute_mcp_tool_call("compress_media", {{"filePath", video}});
       },
       ErrorKind::NoVideoEngine, no_engine},
      {"an incomplete source, where a whole one is asked for",
       [&](testing::FakeApp&) -> Result<json> {
         CompressFileEnv env;
         env.whole_source = true;
         auto r = compress_file(truncated, "cut.png", (t / "out").string(), CompressionOptions{}, std::nullopt, env);
         if (!r) return r.failure();
         return json(*r);
       },
       ErrorKind::IncompleteSource, kIncompleteSourceText},
      {"cancelled before the tool server's file starts",
       [&](testing::FakeApp&) -> Result<json> {
         CancelToken token;
         token.cancel();
         auto r = compress_file(photo, "photo.png", (t / "out").string(), CompressionOptions{}, std::nullopt, &token);
         if (!r) return r.failure();
         return json(*r);
       },
       ErrorKind::Cancelled, kCancelledText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app;
    const Result<json> r = c.run(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_kind(), c.kind);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(json::parse(error_wire_text(r.failure())), (json{{"kind", error_kind_name(c.kind)}, {"text", c.text}}));
  }
  set_ffmpeg_env_override(std::nullopt);
}

}  // namespace
}  // namespace qv
