// A job delivers only what it made of the very file it read: a source rewritten, replaced or
// grown meanwhile keeps its newer content and the file fails; in place the replacement keeps
// the owner, permission bits and extended attributes, and a hard-linked or read-only file is
// kept as it is; a batch never takes what lies in its own output folder; the tool server's
// paths are absolute or start at the home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "commands/compression/compress_images.h"
#include "commands/file_ops/scan.h"
#include "commands/video/compress_video.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/output/delivery.h"
#include "engine/output/replace_file.h"
#include "engine/pipeline/compress_file.h"
#include "mcp/tools.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/photos.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/temp_dir.h"
#include "unit/support/video_answer.h"

namespace qv {
namespace {

using testing::names_in;
using testing::TempDir;
using testing::write;

using qv::testing::slurp;

using qv::testing::photo_jpeg;

// The PSNR of two encoded pictures of one size, in dB; 0 when either does not decode.
double decoded_psnr(const std::string& a, const std::string& b) {
  // A picture that does not decode gives 0 dB, which lies below the 22 dB floor of the callers, so
  // a broken output fails the same check as a poor one.
  auto da = decode_image(a), db = decode_image(b);
  return da && db ? testing::psnr_rgb8(*da, *db) : 0;
}

// Runs `change` once, when the finished work file is taken up for its delivery.
struct ChangeAtDelivery {
  // Wraps the shared `open` that the delivery goes through. The real function is copied into
  // `real` before it is replaced, so the wrapper passes calls on to it and does not call itself.
  // The lambda is mutable because it keeps `done` in its own state from one call to the next.
  explicit ChangeAtDelivery(std::function<void()> change) {
    auto real = replace_ops().open;
    replace_ops().open = [real, change = std::move(change), done = false](const char* p, int flags,
                                                                          unsigned mode) mutable {
      // An open with O_CREAT is the work file being made, which is too early, so the first open of
      // a work file name without that flag is taken as the moment. `done` is set before the change
      // runs, and later opens go straight to the real function.
      if (!done && is_work_file_name(fs::path(p).filename().string()) && !(flags & O_CREAT)) {
        done = true;
        change();
      }
      return real(p, flags, mode);
    };
  }
  // Callers put this object in an inner block, so the real operations are back before the results
  // are checked and before the next case installs its own hook. A hook left behind would keep
  // references to locals that no longer exist.
  ~ChangeAtDelivery() { reset_replace_ops(); }
};

// The three ways a file is saved again while it is compressed; `newer` is what it holds then.
enum class Change { Rewritten, Replaced, Appended };
const char* change_name(Change c) {
  return c == Change::Rewritten ? "rewritten in place" : c == Change::Replaced ? "replaced by a rename" : "appended to";
}
// Makes the change and returns the bytes the source holds afterwards, which the callers compare
// with the file once the job has ended. `newer_picture` plays no part when the change is Appended.
std::string apply_change(Change c, const fs::path& src, const std::string& newer_picture) {
  if (c == Change::Rewritten) {
    // An editor's save: truncated and written again, the same inode.
    const int fd = ::open(src.c_str(), O_WRONLY | O_TRUNC);
    EXPECT_TRUE(write_all(fd, newer_picture).ok());
    ::close(fd);
    return newer_picture;
  }
  // The new content is written beside the source and renamed over it, so the path leads to another
  // inode. The ".new" name is gone after the rename and does not show up in the folder listings
  // checked later.
  if (c == Change::Replaced) {
    write(src.string() + ".new", newer_picture);
    fs::rename(src.string() + ".new", src);
    return newer_picture;
  }
  // Here the inode and the old bytes at the front stay the same, and the file grows at its end.
  // The result is read back because it is the old content plus this tail.
  const std::string tail = "appended while it was compressed";
  const int fd = ::open(src.c_str(), O_WRONLY | O_APPEND);
  EXPECT_TRUE(write_all(fd, tail).ok());
  ::close(fd);
  return slurp(src);
}

// Six cases: three kinds of change, each in place and to a folder. In each the job has read the
// old picture and finished its work file when the source changes, so what it made no longer
// belongs to the file at that path.
TEST(SourceIdentity, AnImageChangedWhileItIsCompressedKeepsItsNewerContentAndFails) {
  for (bool in_place : {true, false})
    for (Change change : {Change::Rewritten, Change::Replaced, Change::Appended}) {
      SCOPED_TRACE(std::string(in_place ? "in place, " : "to a folder, ") + change_name(change));
      TempDir t;
      const fs::path src = t / "p.jpg", out = t / "out";
      write(src, photo_jpeg(320, 240, 1));
      const std::string newer_picture = photo_jpeg(320, 240, 9);
      std::string newer;
      json opts = {{"quality", 40}};
      if (in_place) opts["outputMode"] = "inplace";
      // Starts as an error because the real result is assigned inside the block below and read
      // after the hook is gone.
      Result<FileCompressionResult> r = make_error("");
      {
        // The hook runs inside compress_file and fills `newer` through the reference, so `newer`
        // is set by the time the call returns. If the hook had not fired, `newer` would stay empty
        // and the comparison with the source would fail.
        ChangeAtDelivery at([&] { newer = apply_change(change, src, newer_picture); });
        r = compress_file(src.string(), "p.jpg", in_place ? "" : out.string(), read_compression_options(opts));
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_kind(), ErrorKind::SourceChanged);
      EXPECT_EQ(r.error(), kSourceChangedText);
      EXPECT_EQ(slurp(src), newer) << "the newer file stays as it is";
      // The listing also proves that the work file was removed. For the folder case "out" itself
      // is expected, since the folder is there although nothing was delivered into it.
      const std::vector<std::string> left =
          in_place ? std::vector<std::string>{"p.jpg"} : std::vector<std::string>{"out", "p.jpg"};
      EXPECT_EQ(names_in(t.path()), left);
      if (!in_place) { EXPECT_EQ(names_in(out), std::vector<std::string>{}) << "nothing delivered"; }
    }

  // Unchanged, the same call delivers, and its output shows the source.
  TempDir t;
  const fs::path src = t / "p.jpg";
  write(src, photo_jpeg(320, 240, 1));
  const std::string before = slurp(src);
  // The counterpart to the cases above: same picture and quality, no hook. It shows that the
  // refusals come from the change and not from the options or the picture.
  auto r =
      compress_file(src.string(), "p.jpg", "", read_compression_options({{"quality", 40}, {"outputMode", "inplace"}}));
  ASSERT_TRUE(r.ok()) << r.error();
  // Smaller than before and still at least 22 dB close to the old picture: together these tell a
  // compressed copy of this source from an untouched file or some other picture.
  EXPECT_LT(fs::file_size(src), before.size());
  EXPECT_GT(decoded_psnr(before, slurp(src)), 22.0);
}

// What an indexer or a backup tool does to a file while it is compressed: its attributes change,
// its content does not.
struct AttributeChange {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table below capture nothing.
  void (*apply)(const fs::path&);
};
// Each entry moves the inode's change time while the bytes and the modification time stay as they
// were. A job that took the change time alone as proof of new content would refuse these files for
// no reason.
const AttributeChange kAttributeChanges[] = {
    {"chmod", [](const fs::path& p) { EXPECT_EQ(::chmod(p.c_str(), 0600), 0); }},
    {"an extended attribute set",
     [](const fs::path& p) { EXPECT_EQ(::setxattr(p.c_str(), "user.baloo.rating", "8", 1, 0), 0); }},
    {"touch -a",
     [](const fs::path& p) {
       // The first entry is the access time, set to now; the second is the modification time,
       // which UTIME_OMIT leaves untouched.
       const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
       EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
     }},
};

// The reverse of the test before: the hook fires at the same moment, but the content is still what
// the job read, so the delivery has to go through.
TEST(SourceIdentity, AnImageWhoseAttributesAloneChangeWhileItIsCompressedInPlaceIsReplaced) {
  for (const auto& c : kAttributeChanges) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path src = t / "p.jpg";
    write(src, photo_jpeg(320, 240, 1));
    const std::string before = slurp(src);
    Result<FileCompressionResult> r = make_error("");
    {
      ChangeAtDelivery at([&] { c.apply(src); });
      r = compress_file(src.string(), "p.jpg", "",
                        read_compression_options({{"quality", 40}, {"outputMode", "inplace"}}));
    }
    ASSERT_TRUE(r.ok()) << r.error();
    // A successful result can also mean that the file was left as it was, as with linked and
    // read-only files further down, so a real replacement is asserted separately.
    EXPECT_FALSE(r->skipped);
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"p.jpg"});
    EXPECT_LT(fs::file_size(src), before.size());
    EXPECT_GT(decoded_psnr(before, slurp(src)), 22.0);
  }
}

// A save of the same length within one tick of the modification time leaves size and times as
// they were: the bytes at the file's two ends still tell it.
TEST(SourceIdentity, ARewriteOfTheSameSizeAndTimeIsStillRefused) {
  TempDir t;
  const fs::path src = t / "p.jpg";
  write(src, photo_jpeg(320, 240, 1));
  // The times are taken before the job starts, so that the hook can put back the very values the
  // job saw when it read the file.
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  std::string newer;
  Result<FileCompressionResult> r = make_error("");
  {
    ChangeAtDelivery at([&] {
      newer = slurp(src);
      // XOR with a non-zero value changes the byte whatever it held, and the length stays equal.
      newer[newer.size() - 3] ^= 0x5a;  // in the last few bytes, as an editor's new trailer would be
      const int fd = ::open(src.c_str(), O_WRONLY | O_TRUNC);
      EXPECT_TRUE(write_all(fd, newer).ok());
      // The times are set after the write, because writing moves the modification time itself.
      // With size, inode and both times equal again, the content has to give the change away.
      const timespec times[2] = {st.st_atim, st.st_mtim};
      EXPECT_EQ(::futimens(fd, times), 0);
      ::close(fd);
    });
    r = compress_file(src.string(), "p.jpg", "",
                      read_compression_options({{"quality", 40}, {"outputMode", "inplace"}}));
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_kind(), ErrorKind::SourceChanged);
  EXPECT_EQ(slurp(src), newer);
}

// Gives the video cases a suite of their own on top of the fixture, which supplies make_clip and
// the temp folder `t`.
class SourceIdentityVideo : public testing::RealFfmpegTest {};

TEST_F(SourceIdentityVideo, AVideoChangedWhileItIsCompressedKeepsItsNewerContentAndFails) {
  // Quality 1 is the fine end of the mpeg4 encoder's scale, so the clip is large for its length
  // and a pass at CRF 35 has room to make it smaller. The second clip differs in length and
  // picture size, so its bytes cannot be mistaken for those of the first.
  const fs::path clip = make_clip("clip.mp4", {"-c:v", "mpeg4", "-q:v", "1", "-c:a", "aac"}, 2, "320x240");
  const fs::path other = make_clip("other.mp4", {"-c:v", "mpeg4", "-q:v", "1", "-c:a", "aac"}, 1, "160x120");
  const std::string newer_clip = slurp(other);
  for (bool in_place : {true, false})
    for (Change change : {Change::Rewritten, Change::Replaced, Change::Appended}) {
      SCOPED_TRACE(std::string(in_place ? "in place, " : "to a folder, ") + change_name(change));
      TempDir d;
      const fs::path src = d / "v.mp4", out = d / "out";
      // The clips are encoded once and copied for each case, because the hook and the in-place
      // delivery alter the file they work on.
      fs::copy_file(clip, src);
      std::string newer;
      json opts = {{"videoCrf", 35}};
      if (in_place) opts["outputMode"] = "inplace";
      qv::testing::VideoAnswer r;
      {
        // The whole second clip serves as the newer content for the first two changes; the third
        // adds its short text to the copy of the first clip.
        ChangeAtDelivery at([&] { newer = apply_change(change, src, newer_clip); });
        r = qv::testing::flat(
            compress_video(nullptr, src.string(), in_place ? "" : out.string(), read_compression_options(opts)));
      }
      // Plain expectations, so that after a wrong answer the state of the files is still reported,
      // which tells whether newer content was lost.
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error.kind, ErrorKind::SourceChanged) << r.error.text;
      EXPECT_EQ(slurp(src), newer) << "the newer file stays as it is";
      const std::vector<std::string> left =
          in_place ? std::vector<std::string>{"v.mp4"} : std::vector<std::string>{"out", "v.mp4"};
      EXPECT_EQ(names_in(d.path()), left);
      if (!in_place) { EXPECT_EQ(names_in(out), std::vector<std::string>{}); }
    }
}

// The same table of attribute changes as for images, run through compress_video.
TEST_F(SourceIdentityVideo, AVideoWhoseAttributesAloneChangeWhileItIsCompressedInPlaceIsReplaced) {
  const fs::path clip = make_clip("clip.mp4", {"-c:v", "mpeg4", "-q:v", "1", "-c:a", "aac"}, 1, "320x240");
  for (const auto& c : kAttributeChanges) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path src = d / "v.mp4";
    fs::copy_file(clip, src);
    qv::testing::VideoAnswer r;
    {
      ChangeAtDelivery at([&] { c.apply(src); });
      r = qv::testing::flat(compress_video(nullptr, src.string(), "",
                                           read_compression_options({{"videoCrf", 35}, {"outputMode", "inplace"}})));
    }
    EXPECT_TRUE(r.success) << r.error.text;
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"v.mp4"});
    // `src` has been replaced by now, so the untouched clip it was copied from gives the old size.
    EXPECT_LT(fs::file_size(src), fs::file_size(clip));
  }
}

// ---------------------------------------------------------------- in place keeps what the file was

TEST(SourceIdentity, InPlaceKeepsOwnerModeAndAttributesAndKeepsLinkedOrReadOnlyFilesUnchanged) {
  const json in_place = {{"quality", 40}, {"outputMode", "inplace"}};
  {
    SCOPED_TRACE("owner, mode and extended attributes");
    TempDir t;
    const fs::path src = t / "p.jpg";
    write(src, photo_jpeg(320, 240, 2));
    const std::string before = slurp(src);
    ::chmod(src.c_str(), 0640);
    // The length 8 counts the characters of "camera-7" without the closing zero. On a file system
    // without user attributes the test stops here, since the checks below would have nothing to
    // find.
    ASSERT_EQ(::setxattr(src.c_str(), "user.origin", "camera-7", 8, 0), 0) << "no user attributes here";
    // Giving a file to another owner needs root, so the owner is checked only in a run as root.
    // User and group get different numbers, so that swapping the two would show.
    const bool root = ::geteuid() == 0;
    if (root) { ASSERT_EQ(::chown(src.c_str(), 4321, 4322), 0); }
    auto r = compress_file(src.string(), "p.jpg", "", read_compression_options(in_place));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_FALSE(r->skipped);
    EXPECT_GT(decoded_psnr(before, slurp(src)), 22.0);
    struct stat st {};
    ASSERT_EQ(::stat(src.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits. 0640 is not what a
    // new file gets under the common umask of 022, which would be 0644, so a mode that was not
    // carried over shows.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The buffer is zeroed because getxattr returns the 8 stored bytes without a terminator; the
    // zeros after them end the string for the comparison below.
    char value[32] = {};
    EXPECT_EQ(::getxattr(src.c_str(), "user.origin", value, sizeof value), 8);
    EXPECT_STREQ(value, "camera-7");
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
  }
  // `make` turns a fresh picture into the special case, and `reason` is the text the skipped
  // result must carry.
  struct Cell {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  } cells[] = {
      {"a second hard link", [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "other-name.jpg"); },
       kHardLinkedReason},
      {"read-only", [](const fs::path& p) { ::chmod(p.c_str(), 0444); }, kReadOnlyReason},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path src = t / "p.jpg";
    write(src, photo_jpeg(320, 240, 3));
    const std::string before = slurp(src);
    c.make(src);
    // Listed after `make` has run, so the second link belongs to the expected names and a leftover
    // work file would stand out.
    const auto names = names_in(t.path());
    auto r = compress_file(src.string(), "p.jpg", "", read_compression_options(in_place));
    // Leaving such a file alone is a success with `skipped` set and a reason, not an error.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->skipped);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(slurp(src), before);
    EXPECT_EQ(names_in(t.path()), names);
    // Only the linked case has this second name. A count of 2 shows that both names still lead to
    // one inode; equal bytes alone would not prove that.
    if (fs::exists(t / "other-name.jpg")) { EXPECT_EQ(fs::hard_link_count(src), 2u); }
  }
}

// The video side of the same rule. The answer carries the reason in `note`, and the link count
// shows that the pair was not split.
TEST_F(SourceIdentityVideo, InPlaceKeepsAHardLinkedVideoUnchanged) {
  const fs::path src = make_clip("v.mp4", {"-c:v", "mpeg4", "-q:v", "1", "-c:a", "aac"}, 1, "320x240");
  fs::create_hard_link(src, t / "second.mp4");
  const std::string before = slurp(src);
  auto r = qv::testing::flat(
      compress_video(nullptr, src.string(), "", read_compression_options({{"outputMode", "inplace"}})));
  EXPECT_TRUE(r.success) << r.error.text;
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(r.note, kHardLinkedReason);
  EXPECT_EQ(slurp(src), before);
  EXPECT_EQ(fs::hard_link_count(src), 2u);
}

// ---------------------------------------------------------------- a batch and its own outputs

TEST(SourceIdentity, ABatchNeverTakesWhatLiesInItsOwnOutputFolder) {
  TempDir t;
  testing::ScopedHome home(t / "home");
  // The output folder lies inside the input folder, so a recursive scan of `in` also walks through
  // what an earlier run delivered.
  const fs::path in = t / "photos", out = in / "out";
  write(in / "a.jpg", photo_jpeg(160, 120, 4));
  write(in / "b.jpg", photo_jpeg(160, 120, 5));
  const json opts = {{"quality", 40}, {"preserveFolderStructure", true}};
  BatchHooks hooks = default_batch_hooks();
  // With these three hooks null the batch runs without a user lookup, a history record or an
  // upload, and the test stays within its temp folder.
  hooks.read_user = nullptr;
  hooks.append_history = nullptr;
  hooks.start_upload = nullptr;
  testing::FakeApp app;
  // The first run scans two pictures and leaves two outputs. The second scan then meets four
  // pictures, and still two results and two files are expected: the outputs are passed over as
  // input, and the new ones take the names of the old.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    // The folder is added again: the scan lists the earlier outputs too.
    const ordered_json scanned = scanned_files_json(scan_paths({in.string()}, true));
    // The scan answers with an ordered_json while the batch takes a plain json, hence the detour
    // through text.
    auto r = compress_images(&app, json::parse(scanned.dump()), out.string(), opts, hooks);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["results"].size(), 2u) << r->dump();
    std::set<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) files.insert(fs::relative(e.path(), out).string());
    EXPECT_EQ(files.size(), 2u) << "outputs of outputs were made";
    // Folder structure is kept, so an output taken as input would land one level down, at a path
    // with a slash. Names without one show that nothing was nested.
    for (const auto& f : files) EXPECT_EQ(f.find('/'), std::string::npos) << f;
  }
  // The output folder dropped itself: its files are the user's choice.
  const ordered_json scanned = scanned_files_json(scan_paths({out.string()}, true));
  // Now `out` is the input and the results go to a sibling folder. The same two files are no
  // longer inside the output folder of this batch, so both are taken.
  auto r = compress_images(&app, json::parse(scanned.dump()), (t / "again").string(), opts, hooks);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["results"].size(), 2u);
}

// ---------------------------------------------------------------- the tool server's paths

TEST(SourceIdentity, ToolServerPathsAreAbsoluteOrStartAtHome) {
  TempDir t;
  testing::ScopedHome home(t / "home");
  write(t / "home/in/a.jpg", photo_jpeg(160, 120, 6));
  const std::string a = (t / "home/in/a.jpg").string();
  // The server's working folder is nobody's choice: nothing may land there.
  const fs::path cwd = fs::current_path();
  fs::create_directories(t / "cwd");
  // A relative path would be resolved against this folder. It is empty and lies in the temp
  // folder, so a file that landed here by mistake is easy to see.
  fs::current_path(t / "cwd");
  struct Cell {
    const char* tool;
    json args;
    const char* error;             // the one line of a refusal, or empty
    std::vector<std::string> out;  // the files then in that folder (below the temp folder)
    // The folder, below the temp folder, whose listing must equal `out`. Refused calls look at
    // "cwd", where a relative path would have ended up.
    const char* out_folder;
  } cells[] = {
      {"compress_media",
       {{"filePath", "in/a.jpg"}},
       "Invalid parameter filePath: an absolute path is needed, not \"in/a.jpg\"",
       {},
       "cwd"},
      {"compress_media",
       {{"filePath", a}, {"outputPath", "out"}},
       "Invalid parameter outputPath: an absolute path is needed, not \"out\"",
       {},
       "cwd"},
      {"get_media_info",
       {{"filePath", "./in/a.jpg"}},
       "Invalid parameter filePath: an absolute path is needed, not \"./in/a.jpg\"",
       {},
       "cwd"},
      {"batch_compress",
       {{"inputDir", "in"}},
       "Invalid parameter inputDir: an absolute path is needed, not \"in\"",
       {},
       "cwd"},
      {"compress_media", {{"filePath", "~/in/a.jpg"}, {"outputPath", "~/out"}}, "", {"a.jpg"}, "home/out"},
      {"batch_compress", {{"inputDir", "~/in"}, {"outputDir", "~/batch"}}, "", {"a.jpg"}, "home/batch"},
      {"batch_compress",
       {{"inputDir", (t / "home/in").string()}, {"outputDir", ""}},
       "",
       {"a.jpg", "a_compressed.jpg"},
       "home/in"},
  };
  // The cases share one home and depend on their order. The last one has no output folder and puts
  // a_compressed.jpg beside its source; were it run earlier, the batch over "~/in" would find two
  // pictures instead of one.
  for (const auto& c : cells) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    auto r = mcp::execute_mcp_tool_call(c.tool, c.args);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // A call can succeed as a whole and still report a failure inside its answer, so the text is
      // searched for an error member as well.
      EXPECT_EQ(r->dump().find("\"error\""), std::string::npos) << r->dump();
    }
    EXPECT_EQ(names_in(t / c.out_folder), c.out);
  }
  auto info = mcp::execute_mcp_tool_call("get_media_info", {{"filePath", "~/in/a.jpg"}});
  ASSERT_TRUE(info.ok()) << info.error();
  // The answer names the full path, so the "~" was expanded to the home folder and not merely
  // accepted.
  EXPECT_EQ((*info)["filePath"], a);
  EXPECT_EQ((*info)["dimensions"], (json{{"height", 120}, {"width", 160}}));
  // The working folder belongs to the whole process, so it is put back before the temp folder goes
  // away with `t` and before other tests run.
  fs::current_path(cwd);
  EXPECT_EQ(names_in(t / "cwd"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(t / "home/Quorvane"));
}

}  // namespace
}  // namespace qv
