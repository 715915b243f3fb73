// A real batch: about twenty generated images of mixed formats through the
// command bridge into a temporary folder, while another process appends to the
// same history file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "bridge/bridge.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/codecs/codecs.h"
#include "services/history_store.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::FakeApp;
using testing::ScopedHome;
using testing::TempDir;

// Shared by the child, which appends this many records, and the batch test, which expects them all
// in the history.
constexpr int kChildAppends = 30;

// Run by the test below in a second process: appends to the history under $HOME.
TEST(HistoryChild, Append) {
  // Without this gate a plain run of the test binary would add records to whatever history $HOME
  // leads to.
  if (!std::getenv("QV_HISTORY_CHILD")) GTEST_SKIP() << "only as the second process of the batch test";
  // Each id is different, child-0 to child-29, so the parent can tell a lost record from a
  // repeated one.
  for (int i = 0; i < kChildAppends; ++i) append_history_batch(json{{"batchId", "child-" + std::to_string(i)}});
}

DecodedImage grainy_ramp(std::uint32_t w, std::uint32_t h, unsigned seed) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = ColorType::RGB8;
  img.data.resize(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  // The ramp wraps at 256 and is halved to 0-127, then grain of 0-23 is added, so a sample is at
  // most 150 and the cast cuts nothing. With seed 1, x 100, y 10 and k 0 the sum is 331, which
  // wraps to 75 and halves to 37 before the grain. The generator is consumed in row order, so
  // changing the loop order changes the picture for a given seed.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned k = 0; k < 3; ++k)
        img.data[(static_cast<size_t>(y) * w + x) * 3 + k] =
            static_cast<std::uint8_t>((x * (3 + k) + y * 2 + seed * 11) % 256 / 2 + rng() % 24);
  return img;
}

using qv::testing::write;

std::string enc(ImageFormat f, unsigned seed, std::uint8_t q = 95) {
  auto b = encode_image_bytes(grainy_ramp(96, 72, seed), f, q);
  // EXPECT and not ASSERT, because ASSERT can only return from a void function. A failed encode
  // gives an empty string, which then fails the batch test's checks for that file.
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::string();
}

using qv::testing::self_exe;

TEST(BatchIntegration, MixedFormatsThroughTheBridge) {
  TempDir t;
  ScopedHome home(t / "home");
  fs::create_directories(t / "home");
  fs::path src = t / "src", out = t / "out";

  struct In {
    std::string rel;
    std::string bytes;
    std::string expected_out;  // relative to out; empty: the file fails
    json overrides;
  };
  // File names must differ across all folders here, since the results are later looked up by name
  // alone.
  std::vector<In> ins;
  for (int i = 0; i < 4; ++i)
    ins.push_back(
        {"a/p" + std::to_string(i) + ".png", enc(ImageFormat::PNG, i, 0), "a/p" + std::to_string(i) + ".png", {}});
  for (int i = 0; i < 4; ++i)
    ins.push_back({"a/deep/j" + std::to_string(i) + ".jpg",
                   enc(ImageFormat::JPEG, 10 + i),
                   "a/deep/j" + std::to_string(i) + ".jpg",
                   {}});
  for (int i = 0; i < 3; ++i)
    ins.push_back(
        {"b/w" + std::to_string(i) + ".webp", enc(ImageFormat::WebP, 20 + i), "b/w" + std::to_string(i) + ".webp", {}});
  for (int i = 0; i < 2; ++i)
    ins.push_back(
        {"b/b" + std::to_string(i) + ".bmp", enc(ImageFormat::BMP, 30 + i), "b/b" + std::to_string(i) + ".bmp", {}});
  ins.push_back({"g0.gif", enc(ImageFormat::GIF, 40), "g0.gif", {}});
  // Two frames, so this file must come out unchanged with the reason checked near the end, while
  // g0.gif is an ordinary single picture.
  ins.push_back(
      {"anim.gif", read_file(fs::path(QV_FIXTURES_DIR) / "images/two-frames.gif").value_or(""), "anim.gif", {}});
  ins.push_back({"t0.tif", enc(ImageFormat::TIFF, 41), "t0.tif", {}});
  // The only input whose extension changes without an override: HEIC is delivered as JPEG.
  ins.push_back({"h.heic", read_file(fs::path(QV_FIXTURES_DIR) / "images/photo.heic").value_or(""), "h.jpeg", {}});
  // Not an image, although its entry below says so; it still counts as a success and must arrive
  // byte for byte.
  ins.push_back({"notes.txt", "not a picture", "notes.txt", {}});
  ins.push_back({"photo.png", enc(ImageFormat::PNG, 50, 0), "photo.jpeg", {{"outputFormat", "jpeg"}}});
  ins.push_back({"empty.png", "", "", {}});
  // 4 PNG, 4 JPEG, 3 WebP and 2 BMP files make 13, and the seven single entries bring it to 20.
  // The counts expected below rest on this number.
  ASSERT_EQ(ins.size(), 20u);
  // Neither this file nor the empty folder is listed among the batch's files, so they can reach
  // the output only by the mirroring of the source tree.
  write(src / "a/readme.md", "mirrored");
  fs::create_directories(src / "c/empty");

  json files = json::array();
  for (const auto& in : ins) {
    write(src / in.rel, in.bytes);
    json e = {{"path", (src / in.rel).string()},
              {"name", fs::path(in.rel).filename().string()},
              {"relativePath", in.rel},
              {"type", "image"}};
    // An entry written with {} holds a null json, so only photo.png sends an overrides member.
    if (!in.overrides.is_null()) e["overrides"] = in.overrides;
    files.push_back(e);
  }

  // The second process appends while the batch runs.
  std::thread child([&] {
    ProcessOptions po;
    // The variable lifts the skip in HistoryChild.Append, and HOME points the child at the same
    // folder as this process, so both write to one history file.
    po.extra_env = {"QV_HISTORY_CHILD=1", "HOME=" + (t / "home").string()};
    auto r = run_process({self_exe(), "--gtest_filter=HistoryChild.Append"}, po);
    EXPECT_TRUE(r.ok() && r->success());
  });

  FakeApp app;
  auto r = dispatch_sync(
      &app, "compress_images",
      json{{"filesArray", files}, {"outputFolder", out.string()}, {"compressionOptions", {{"quality", 75}}}});
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process. It also means that all the child's
  // records are written before the history is read.
  child.join();
  ASSERT_TRUE(r.ok()) << r.error();
  const json& a = *r;
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(a["totalFilesCount"], 20);
  EXPECT_EQ(a["successfulCompressionsCount"], 19);
  EXPECT_EQ(a["failedCompressionsCount"], 1);
  ASSERT_EQ(a["results"].size(), 20u);

  std::map<std::string, json> by_name;
  for (const auto& res : a["results"]) by_name[res["originalFileName"]] = res;
  for (const auto& in : ins) {
    std::string name = fs::path(in.rel).filename().string();
    SCOPED_TRACE(name);
    // A missing result would appear here as a null json and fail the comparisons that follow.
    const json& res = by_name[name];
    if (in.expected_out.empty()) {
      EXPECT_EQ(res["success"], false);
      EXPECT_EQ(res["error"], "Input file is empty: \"empty.png\"");
      continue;
    }
    fs::path o = out / in.expected_out;
    EXPECT_EQ(res["compressedFilePath"], o.string());
    ASSERT_TRUE(fs::is_regular_file(o));
    EXPECT_EQ(res["compressedFileSize"], fs::file_size(o));
    std::string bytes = read_file(o).value_or("");
    std::string ext = lower_extension(o);
    if (ext == "txt") {
      EXPECT_EQ(bytes, in.bytes);
    } else {
      // The format is read from the delivered bytes and not from the name, so a file merely
      // renamed to its new extension is caught. The two spellings, jpg for jpeg and tif for tiff,
      // have to be allowed for.
      std::string fmt(source_format_name(guess_format(bytes)));
      EXPECT_TRUE(fmt == ext || (fmt == "jpeg" && ext == "jpg") || (fmt == "tiff" && ext == "tif")) << fmt;
    }
  }
  EXPECT_EQ(by_name["anim.gif"]["reason"], "Animated or multi-page files are kept unchanged.");
  EXPECT_EQ(read_file(out / "a/readme.md").value_or(""), "mirrored");
  EXPECT_TRUE(fs::is_directory(out / "c/empty"));

  // Events: one "processing" and one outcome per file, then "complete" last.
  int processing = 0, done = 0, errors = 0;
  auto ev = app.events_named("compression-progress");
  for (auto& e : ev) {
    processing += e.second["status"] == "processing";
    done += e.second["status"] == "Done";
    errors += e.second["status"] == "error";
  }
  // Every file is announced, the empty one included, so the 19 done and the 1 error add up to the
  // 20 processing events.
  EXPECT_EQ(processing, 20);
  EXPECT_EQ(done, 19);
  EXPECT_EQ(errors, 1);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().second["status"], "complete");

  // One history record of the batch, and every record of the other process.
  auto list = load_history();
  // 1 record for the batch and 30 from the child make 31. Fewer would mean that one process
  // overwrote what the other had appended.
  EXPECT_EQ(list.size(), static_cast<size_t>(1 + kChildAppends));
  int ours = 0;
  std::set<std::string> ids;
  for (auto& b : list) {
    ids.insert(b["batchId"].get<std::string>());
    if (b["batchId"] == a["batchId"]) {
      ++ours;
      EXPECT_EQ(b["files"].size(), 20u);
      EXPECT_EQ(b["fileCount"], 20);
      EXPECT_EQ(b["synced"], false);
      EXPECT_EQ(b["userId"], "anonymous");
    }
  }
  EXPECT_EQ(ours, 1);
  // The size of the list alone would not show a record stored twice in place of a lost one; 31
  // different ids do.
  EXPECT_EQ(ids.size(), static_cast<size_t>(1 + kChildAppends));
  // No work file remains anywhere.
  for (auto& e : fs::recursive_directory_iterator(t.path())) {
    std::string n = e.path().filename().string();
    EXPECT_EQ(n.find(".qv-tmp-"), std::string::npos) << n;
    EXPECT_EQ(n.find(".part-"), std::string::npos) << n;
  }
}

}  // namespace
}  // namespace qv
