// Files written to look like media: an HLS playlist or an ffconcat list under a video's or a
// picture's name, naming a private clip the program was never given. Debian's FFmpeg would read
// that clip into the output; every way in refuses the file up front and nothing opens the clip.
// Real media still comes out as the unguarded argument list makes it.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "bridge/bridge.h"
#include "commands/file_ops/preview.h"
#include "commands/video/compress_video.h"
#include "commands/video/thumbnail.h"
#include "commands/video/trim.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/codecs/codecs.h"
#include "engine/pipeline/compress_file.h"
#include "mcp/tools.h"
#include "unit/support/files.h"
#include "unit/support/photos.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/temp_dir.h"
#include "unit/support/video_answer.h"

using namespace qv;
using namespace qv::testing;

namespace {

// Tells whether anything opened or read a file since the last look.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& p) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_ACCESS), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool opened() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    while (::read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

// The machine's FFmpeg behind a script that keeps each run's arguments, one file a run.
class LoggedFfmpeg : public RealFfmpegTest {
 protected:
  void SetUp() override {
    RealFfmpegTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(t / "log");
    const fs::path wrapper = t / "bin/ffmpeg";
    fs::create_directories(wrapper.parent_path());
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "n=$(mktemp '"
                           << (t / "log").string()
                           << "/run.XXXXXX')\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$n\"\n"
                              "exec '"
                           << ffmpeg.string() << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    FfmpegEnv env;
    env.fixed = {wrapper};
    set_ffmpeg_env_override(env);
  }
  void TearDown() override { set_ffmpeg_env_override(std::nullopt); }

  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(t / "log")) {
      std::ifstream in(e.path());
      std::vector<std::string> args;
      for (std::string l; std::getline(in, l);) args.push_back(l);
      out.push_back(args);
    }
    return out;
  }
  void forget_runs() {
    fs::remove_all(t / "log");
    fs::create_directories(t / "log");
  }
  // The one logged run that holds `marker`.
  std::vector<std::string> run_with(const std::string& marker) const {
    std::vector<std::vector<std::string>> found;
    for (auto& r : runs())
      if (std::find(r.begin(), r.end(), marker) != r.end()) found.push_back(r);
    EXPECT_EQ(found.size(), 1u) << marker;
    return found.empty() ? std::vector<std::string>{} : found.front();
  }

  void ffmpeg_make(const fs::path& out, std::vector<std::string> args) {
    fs::create_directories(out.parent_path());
    std::vector<std::string> argv = {ffmpeg.string(), "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    auto r = run_process(argv);
    ASSERT_TRUE(r.ok() && r->success()) << out << ": " << (r.ok() ? r->err : r.error());
  }

  // The decoded frames of every stream, one checksum each.
  std::string frame_sums(const fs::path& p) {
    auto r = run_process({ffmpeg.string(), "-v", "error", "-i", p.string(), "-map", "0", "-f", "framemd5", "-"});
    EXPECT_TRUE(r.ok() && r->success()) << p;
    return r.ok() ? r->out : "";
  }

  // `args` of a logged run without the options that hold its input to one reader, writing `out`
  // instead: the list as it was before those options came.
  std::vector<std::string> unguarded(std::vector<std::string> args, const std::string& reader, const fs::path& out) {
    auto i = std::find(args.begin(), args.end(), "-i");
    EXPECT_GE(i - args.begin(), 4);
    if (i - args.begin() < 4) return {};
    EXPECT_EQ(std::vector<std::string>(i - 4, i),
              (std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-f", reader}));
    args.erase(i - 4, i);
    args.back() = out.string();
    args.insert(args.begin(), ffmpeg.string());
    return args;
  }

  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string playlist_naming(const fs::path& clip) {
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + clip.string() + "\n#EXT-X-ENDLIST\n";
}

}  // namespace

TEST_F(LoggedFfmpeg, PlaylistsAndListsUnderMediaNamesAreRefusedAndNeverOpenWhatTheyName) {
  const fs::path secret = t / "private/secret.mp4";
  ffmpeg_make(secret, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libx264"});
  // The concat reader takes plain relative names only: the list stands beside the clip's folder.
  write(t / "in/holiday.mp4", playlist_naming(secret));
  write(t / "in/holiday.mkv", playlist_naming(secret));
  write(t / "list.mp4", "ffconcat version 1.0\nfile 'private/secret.mp4'\n");
  OpenWatch watch(secret);

  const std::string playlist = "The file is not a video this program reads (it is a playlist).";
  const std::string list = "The file is not a video this program reads (it is a list of other files).";
  struct Case {
    fs::path file;
    std::string why;
  } cases[] = {{t / "in/holiday.mp4", playlist}, {t / "in/holiday.mkv", playlist}, {t / "list.mp4", list}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const std::string before = read_file(c.file).value_or("");
    const auto beside = names_in(c.file.parent_path());
    for (const json& options : {json::object(), json{{"videoFormat", "webm"}}, json{{"videoFormat", "mkv"}}}) {
      SCOPED_TRACE(options.dump());
      auto r = flat(compress_video(nullptr, c.file.string(), (t / "out").string(), read_compression_options(options)));
      ASSERT_FALSE(r.rejects_call) << r.error.text;
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error.text, c.why);
      EXPECT_TRUE(names_in(t / "out").empty()) << "nothing written";
    }
    auto cut = trim_video({{"inputPath", c.file.string()}, {"startTime", 0.0}, {"endTime", 1.0}});
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ(*cut, (json{{"error", c.why}, {"success", false}}));
    // An answer would give the other file's facts.
    auto probed = dispatch_sync(nullptr, "get_video_metadata", {{"filePath", c.file.string()}});
    EXPECT_EQ(probed.ok() ? "answered " + probed->dump() : probed.error(), c.why);
    auto info = mcp::get_media_info({{"filePath", c.file.string()}});
    EXPECT_EQ(info.ok() ? "answered " + info->dump() : info.error(), c.why);
    EXPECT_EQ(generate_thumbnail(c.file.string()), std::nullopt);
    EXPECT_EQ(read_file(c.file).value_or(""), before);
    EXPECT_EQ(names_in(c.file.parent_path()), beside) << "no cut, no work file";
    EXPECT_FALSE(watch.opened()) << "an FFmpeg run opened the clip the file names";
  }
  // Every run held its input to the file and pipe protocols.
  const auto all = runs();
  EXPECT_FALSE(all.empty());
  for (const auto& r : all) {
    auto p = std::find(r.begin(), r.end(), "-protocol_whitelist");
    ASSERT_NE(p, r.end());
    EXPECT_EQ(*(p + 1), "file,pipe");
  }
}

TEST_F(LoggedFfmpeg, APlaylistUnderAPictureNameIsRefusedByTheImageRoutes) {
  const fs::path secret = t / "private/secret.mp4";
  ffmpeg_make(secret, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libx264"});
  OpenWatch watch(secret);
  // The HEIC route, and a TIFF that libtiff cannot read, which is FFmpeg's to try.
  for (const char* name : {"holiday.heic", "holiday.tif"}) {
    SCOPED_TRACE(name);
    const fs::path in = t / "in" / name;
    write(in, playlist_naming(secret));
    for (const char* format : {"original", "jpeg", "png"}) {
      SCOPED_TRACE(format);
      const fs::path out = t / "out" / format;
      auto r = compress_file(in.string(), name, out.string(),
                             read_compression_options({{"outputFormat", format}, {"quality", 70}}));
      if (std::string(name) == "holiday.heic") {
        EXPECT_EQ(r.ok() ? "compressed into " + r->compressed_file_path : r.error(),
                  "HEIC decode error: The file is not an image this program reads (it is a playlist).");
        EXPECT_TRUE(names_in(out).empty()) << "nothing written";
      } else {
        // A file no decoder reads is kept as it is: the text itself, nothing of the clip.
        for (const auto& f : names_in(out)) EXPECT_EQ(read_file(out / f).value_or(""), playlist_naming(secret)) << f;
      }
    }
    (void)image_preview_data_url(in);
    (void)image_pixel_size(in);
    (void)mcp::get_media_info({{"filePath", in.string()}});
    EXPECT_FALSE(watch.opened()) << "an FFmpeg run opened the clip the file names";
  }
}

TEST_F(LoggedFfmpeg, RealVideosCompressAsTheUnguardedArgumentsMakeThem) {
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    const char* reader;
  } cases[] = {
      {"clip.mp4", {"-c:v", "libx264", "-crf", "0", "-c:a", "aac"}, "mov"},
      {"clip.mkv", {"-c:v", "libx264", "-crf", "0", "-c:a", "aac"}, "matroska"},
      {"clip.ts", {"-c:v", "libx264", "-crf", "0", "-c:a", "aac"}, "mpegts"},
      {"clip.webm", {"-c:v", "libvpx-vp9", "-c:a", "libopus"}, "matroska"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Of a high quality, so that the rate factor the job takes writes a smaller file it keeps.
    const fs::path src = make_clip(std::string("in/") + c.name, c.codec, 2, "160x120");
    // The reader follows the source, whatever the output.
    for (const char* format : {"mp4", "mkv"}) {
      SCOPED_TRACE(format);
      forget_runs();
      const fs::path out_dir = t / "out" / format;
      // The rate factor, not a bit rate: x264's rate control with frame threads differs run by run.
      auto r = flat(
          compress_video(nullptr, src.string(), out_dir.string(), read_compression_options({{"videoFormat", format}})));
      ASSERT_TRUE(r.success) << r.error.text;
      ASSERT_FALSE(r.skipped);
      const fs::path out = r.compressed_file_path;
      ASSERT_TRUE(fs::exists(out));
      const auto encode = run_with("-progress");
      const fs::path again = t / ("again" + out.extension().string());
      auto rerun = run_process(unguarded(encode, c.reader, again));
      ASSERT_TRUE(rerun.ok() && rerun->success()) << (rerun.ok() ? rerun->err : rerun.error());
      EXPECT_EQ(frame_sums(out), frame_sums(again)) << "the reader named changes nothing of the output";
    }
  }
}

TEST_F(LoggedFfmpeg, RealTiffAndHeicCompressAsBefore) {
  const DecodedImage photo = ramp_photo(240, 160, 3);
  // An uncompressed TIFF, which FFmpeg rewrites with Deflate on the TIFF route.
  write(t / "base.png", encoded(photo, ImageFormat::PNG, 90));
  ffmpeg_make(t / "in/scan.tif", {"-i", (t / "base.png").string(), "-compression_algo", "raw"});
  auto tiff = compress_file((t / "in/scan.tif").string(), "scan.tif", (t / "out").string(),
                            read_compression_options(json::object()));
  ASSERT_TRUE(tiff.ok()) << tiff.error();
  const fs::path tiff_out = tiff->compressed_file_path;
  ASSERT_NE(tiff_out, t / "in/scan.tif");
  const auto encode = run_with("-compression_algo");
  auto rerun = run_process(unguarded(encode, "tiff_pipe", t / "again.tif"));
  ASSERT_TRUE(rerun.ok() && rerun->success()) << (rerun.ok() ? rerun->err : rerun.error());
  EXPECT_EQ(read_file(tiff_out).value_or("x"), read_file(t / "again.tif").value_or("y"));
  auto back = decode_image(read_file(tiff_out).value_or(""), "tif");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(psnr_rgb8(to_rgb8(*back), photo), 99.0) << "Deflate keeps every pixel";

  // HEIC: Debian's FFmpeg reads none, libheif decodes it as before.
  auto made = run_process({"heif-enc", "-q", "90", (t / "base.png").string(), "-o", (t / "in/photo.heic").string()});
  if (!made.ok() || !made->success()) GTEST_SKIP() << "no heif-enc here";
  auto heic = compress_file((t / "in/photo.heic").string(), "photo.heic", (t / "out").string(),
                            read_compression_options({{"quality", 90}}));
  ASSERT_TRUE(heic.ok()) << heic.error();
  auto pic = decode_image(read_file(heic->compressed_file_path).value_or(""), "jpg");
  ASSERT_TRUE(pic.ok()) << pic.error();
  auto source = decode_image(read_file(t / "in/photo.heic").value_or(""), "heic");
  ASSERT_TRUE(source.ok()) << source.error();
  EXPECT_GT(psnr_rgb8(to_rgb8(*pic), to_rgb8(*source)), 30.0) << "the picture the HEIC shows";
}
