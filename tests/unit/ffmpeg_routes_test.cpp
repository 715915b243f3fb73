// The FFmpeg-assisted routes against a scripted FFmpeg: the argument vectors
// they build, how they read its answers, and every way a run can fail.
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/file_ops/preview.h"
#include "core/fs.h"
#include "core/process_slot.h"
#include "engine/codecs/codecs.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/runner.h"
#include "engine/image/image.h"
#include "engine/output/output_paths.h"
#include "engine/routes/ffmpeg_decode.h"
#include "engine/routes/ffmpeg_encode.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::Dimensions;
using qv::json;
using qv::testing::FakeFfmpeg;
using qv::testing::TempDir;
using qv::testing::write;
using Args = std::vector<std::string>;

namespace {

// Makes a plain grey picture of the given size, used both as what the scripted FFmpeg writes and
// as a source file. Widening to size_t first keeps the byte count from being computed in 32 bits.
std::string png_bytes(std::uint32_t w, std::uint32_t h) {
  qv::DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = qv::ColorType::RGB8;
  img.data.assign(static_cast<size_t>(w) * h * 3, 120);
  return *qv::encode_image_bytes(img, qv::ImageFormat::PNG, 80);
}

// Our decode files left in the private temporary folder.
std::vector<std::string> decoder_leftovers() {
  // Filtering by the two decoders' prefixes keeps other files in the folder from disturbing the
  // comparison. Tests compare a listing taken before the decodes with one taken after.
  std::vector<std::string> out;
  auto dir = qv::private_temp_dir();
  if (!dir) return out;
  for (auto& e : fs::directory_iterator(*dir)) {
    std::string n = e.path().filename().string();
    // rfind with position 0 can match only at the start of the name, which makes this a prefix
    // test.
    if (n.rfind("qv-heic-dec-", 0) == 0 || n.rfind("qv-spec-dec-", 0) == 0) out.push_back(n);
  }
  return out;
}

// Taken from the guard itself, so the tests check that the list is passed on, not which readers it
// holds.
const std::string kImageReaders(qv::allowed_readers(qv::InputKind::Image));

// The kind of text FFmpeg prints when given an input and no output. Line ends are mixed, and the
// size is followed by a bracket instead of a comma. The tests expect the reader from the first
// line and 4000x3000 from the third. ArgumentTable also compares this pointer.
const char* kProbe4000 =
    "Input #0, tiff_pipe, from 'x.tif':\n"
    "  Duration: N/A, bitrate: N/A\r\n"
    "  Stream #0:0: Video: tiff, rgb24, 4000x3000 [SAR 1:1 DAR 4:3], 25 tbr, 25 tbn\n"
    "At least one output file must be specified\n";

}  // namespace

TEST(FfmpegDimensions, ParseTable) {
  // The rows fix the parser's limits. Hex tags such as 0x31637668 and triples such as 0x640x480
  // are not sizes, and 4x4 and 9x9 are passed over. A side of 99999 counts, 100000 does not.
  // 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits; it must be refused and the scan go on
  // to 30x40. Audio lines do not count. A tile grid's size does, and it wins over the 512x512
  // stream listed after it.
  struct Cell {
    const char* text;
    std::optional<Dimensions> want;
  } cells[] = {
      {"  Stream #0:0: Video: hevc (Main) (hvc1 / 0x31637668), yuv420p(tv, bt709), 512x512, 1 fps\n",
       Dimensions{512, 512}},
      {"Stream #0:0: Video: mjpeg, yuvj420p, 4x4, 100000x200, 64x48\n", Dimensions{64, 48}},
      {"Stream #0:0: Video: png, rgb24(pc), 100000x200\n", std::nullopt},
      {"Stream #0:1[0x2]: Video: hevc, 9x9\n  Stream group: Tile Grid 4032x3024\n", Dimensions{4032, 3024}},
      {"Stream group #0:0[0x1]: Tile Grid: hevc, yuv420p, 4032x3024\r\nStream #0:0: Video: hevc, 512x512\n",
       Dimensions{4032, 3024}},
      {"Audio: aac, 44100 Hz, 1280x720\n", std::nullopt},
      {"Video: rawvideo, +640x+480\n", Dimensions{640, 480}},
      {"Video: rawvideo, 0x640x480\n", std::nullopt},
      {"Video: raw 99999x10 [x]\n", Dimensions{99999, 10}},
      {"Video: h264, 4294967297x20, 30x40\n", Dimensions{30, 40}},
      {"", std::nullopt},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qv::parse_ffmpeg_dimensions(c.text), c.want);
  }
}

TEST(FfmpegDimensions, IsHeicByExtensionOrBrand) {
  TempDir t;
  // The size is written with its high byte first, as the box header stores it. It is passed in
  // separately from the content, so a row can declare a box shorter than the bytes that follow.
  auto ftyp = [](const std::string& major, const std::string& compat, std::uint32_t size) {
    std::string b;
    b += static_cast<char>(size >> 24);
    b += static_cast<char>(size >> 16);
    b += static_cast<char>(size >> 8);
    b += static_cast<char>(size);
    return b + "ftyp" + major + "\0\0\0\0" + compat;
  };
  // Built with an explicit length, because a literal that starts with a zero byte reads as an
  // empty C string.
  std::string zero4("\0\0\0\0", 4);
  auto box = [&](const std::string& major, const std::string& compat, std::uint32_t size) {
    std::string b = ftyp(major, "", size);
    // For the same reason ftyp's result ends after the major brand, at 12 bytes. Replacing at that
    // end inserts the four bytes of the minor version, and the compatible brands then start at
    // offset 16.
    b.replace(12, 4, zero4);
    return b + compat;
  };
  // The extension alone is enough, in either case and whatever the content: photo.heic holds JPEG
  // bytes and PIC.HIF nothing. Otherwise the brands decide. small-box.bin declares 16 bytes, so
  // its mif1 at offset 16 lies outside the box and does not count. In minor.bin "heic" fills the
  // minor version, which is not a brand. short.bin stops after 11 bytes, inside the major brand;
  // its literal is split because the "f" would otherwise be read as part of the \x18 escape.
  struct Cell {
    const char* name;
    std::string bytes;
    bool heic;
  } cells[] = {
      {"photo.heic", "\xFF\xD8\xFF\xE0 a jpeg really", true},
      {"IMG_0001.jpg", box("heic", "mif1heic", 24), true},
      {"a.avif", box("avif", "avifmif1miaf", 28), true},
      {"b.avif", box("avif", "avif", 20), false},
      {"short.bin",
       std::string("\0\0\0\x18"
                   "ftypheic",
                   11),
       false},
      {"small-box.bin", box("avif", "mif1", 16), false},
      {"major.bin", box("mif1", "", 16), true},
      {"minor.bin", box("avif", "", 16).replace(12, 4, "heic") + "avif", false},
      {"text.txt", "hello world, not an image", false},
      {"PIC.HIF", "", true},
  };
  for (auto& c : cells) {
    SCOPED_TRACE(c.name);
    write(t / c.name, c.bytes);
    EXPECT_EQ(qv::is_heic_file(t / c.name), c.heic);
  }
  EXPECT_FALSE(qv::is_heic_file(t / "missing.jpg"));
}

TEST(FfmpegRunner, ChildIsolationAndPidSlot) {
  FakeFfmpeg fake;
  TempDir t;
  fake.set_probe_text("x\n");
  pid_t seen = 0;
  std::optional<pid_t> in_slot;
  qv::FfmpegRunOptions ro;
  // The slot is read inside the callback because it is empty again once run_ffmpeg returns. This
  // also fixes an order: the pid must be stored before on_start is called.
  ro.process.on_start = [&](pid_t p) {
    seen = p;
    in_slot = qv::ffmpeg_process_slot().get();
  };
  auto r = qv::run_ffmpeg(fake.program(), {"-i", "/dev/null"}, ro);
  ASSERT_TRUE(r.ok()) << r.error();
  // ok() says that the program ran, not that it succeeded: exit code 1 comes back as a normal
  // answer. Probing relies on this, as FFmpeg exits with an error when it is given no output.
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "x\n");
  EXPECT_EQ(in_slot, seen) << "the pid is in the slot while the child runs";
  EXPECT_FALSE(qv::ffmpeg_process_slot().get().has_value()) << "and gone afterwards";
  EXPECT_EQ(fake.stdin_target(), "/dev/null");
  auto pg = fake.pid_and_group();
  auto sp = pg.find(' ');
  // A pid equal to its group id means the child leads its own group, so a signal sent to that
  // group does not reach the test runner.
  EXPECT_EQ(pg.substr(0, sp), pg.substr(sp + 1)) << "own process group: " << pg;

  // A program found through an empty PATH entry is relative; it still runs, by its absolute path.
  auto old = fs::current_path();
  fs::current_path(fake.program().parent_path());
  auto rel = qv::run_ffmpeg("ffmpeg", {"-i", "/dev/null"});
  // Restored before the assertion, which may leave the test early.
  fs::current_path(old);
  ASSERT_TRUE(rel.ok()) << rel.error();
  EXPECT_EQ(rel->err, "x\n");
}

TEST(FfmpegFileArg, PercentPathsGoThroughAPlainLink) {
  TempDir t;
  write(t / "a%d b.tif", "tiff");
  // Declared outside the block so that the link's name outlives the object that owns the link. The
  // end of the block destroys that object, and the link must go with it.
  fs::path link;
  {
    auto a = qv::FfmpegFileArg::make(t / "a%d b.tif");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->arg().find('%'), std::string::npos) << a->arg();
    // The extension has to survive in the link's name, since FFmpeg picks an output format by it.
    EXPECT_EQ(fs::path(a->arg()).extension(), ".tif");
    EXPECT_TRUE(fs::equivalent(a->arg(), t / "a%d b.tif"));
    link = a->arg();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link left behind";
  // Neither sub nor b.tif exists here: the ".." is folded out of the text alone, and a path
  // without "%" needs no file behind it.
  auto plain = qv::FfmpegFileArg::make(t / "sub/../b.tif");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->arg(), (t / "b.tif").string()) << "ordinary paths are passed as they are";
}

TEST(FfmpegProbe, ArgumentsAndAnswers) {
  FakeFfmpeg fake;
  TempDir t;
  write(t / "sub/x.tif", "tiff");
  fake.set_probe_text(kProbe4000);
  auto old = fs::current_path();
  fs::current_path(t.path());
  auto d = qv::probe_dimensions_ffmpeg("sub/x.tif");
  fs::current_path(old);
  EXPECT_EQ(d, (Dimensions{4000, 3000}));
  ASSERT_EQ(fake.calls().size(), 1u);
  // FFmpeg chooses among the image readers only, from files and pipes only.
  EXPECT_EQ(fake.calls()[0], (Args{"-protocol_whitelist", "file,pipe", "-format_whitelist", kImageReaders, "-i",
                                   (t / "sub/x.tif").string()}))
      << "absolute paths only";
  EXPECT_EQ(qv::probe_image_ffmpeg(t / "sub/x.tif").reader, "tiff_pipe");
  // The refused reader is the name in the leading bracket, "hls". The quoted png_pipe comes from
  // the whitelist and must not be mistaken for it.
  fake.set_probe_text("[hls @ 0x55d0a1c2e940] Format not on whitelist 'png_pipe'\nx.tif: Invalid argument\n");
  const qv::ImageProbe playlist = qv::probe_image_ffmpeg(t / "sub/x.tif");
  EXPECT_EQ(playlist.refused_reader, "hls");
  EXPECT_EQ(playlist.reader, "");
  EXPECT_FALSE(playlist.dimensions);

  fake.set_probe_text("nothing useful\n");
  EXPECT_FALSE(qv::probe_dimensions_ffmpeg(t / "sub/x.tif"));
  // Having no program at all gives the same empty answer as a text without a size.
  FakeFfmpeg::uninstall();
  EXPECT_FALSE(qv::probe_dimensions_ffmpeg(t / "sub/x.tif"));
}

TEST(FfmpegDecode, ArgumentsResultAndCleanup) {
  FakeFfmpeg fake;
  TempDir t;
  write(t / "pic.heic", "not really heic");
  fake.set_result(png_bytes(30, 20));
  auto before = decoder_leftovers();
  auto img = qv::decode_heic_ffmpeg(t / "pic.heic");
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 30u);
  EXPECT_EQ(img->height, 20u);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  const Args& a = calls[0];
  // Checked first, because the lines below read elements up to index 11.
  ASSERT_EQ(a.size(), 12u);
  // No probe comes first: FFmpeg chooses, among the image readers only.
  EXPECT_EQ(Args(a.begin(), a.begin() + 11),
            (Args{"-y", "-protocol_whitelist", "file,pipe", "-format_whitelist", kImageReaders, "-i",
                  (t / "pic.heic").string(), "-frames:v", "1", "-update", "1"}));
  // The output comes last in the arguments. Its name carries the decoder's prefix and the process
  // id, which keeps two running programs apart, and the file must be gone once its pixels have
  // been read back.
  fs::path tmp = a[11];
  EXPECT_EQ(tmp.parent_path(), *qv::private_temp_dir());
  EXPECT_EQ(tmp.filename().string().rfind("qv-heic-dec-" + std::to_string(getpid()) + "-", 0), 0u) << tmp;
  EXPECT_EQ(tmp.extension(), ".png");
  EXPECT_FALSE(fs::exists(tmp));

  // Two decodes never share a temporary file.
  ASSERT_TRUE(qv::decode_special_format_ffmpeg(t / "pic.heic").ok());
  // The last argument of the latest call is the second decoder's output file.
  auto second = fake.calls().back().back();
  EXPECT_NE(second, tmp.string());
  EXPECT_EQ(fs::path(second).filename().string().rfind("qv-spec-dec-", 0), 0u);
  EXPECT_EQ(decoder_leftovers(), before);
}

TEST(FfmpegDecode, FailureTexts) {
  FakeFfmpeg fake;
  TempDir t;
  const fs::path src = t / "pic.heic";
  write(src, "x");
  const std::string none =
      "Unable to decode HEIC image \"" + src.string() + "\": no compatible decoder found (sips or FFmpeg required)";
  const std::string special = "Could not decode specialized color format for \"" + src.string() + "\"";
  // result is what the scripted FFmpeg writes as its output. The HEIC text is compared by its
  // start, which leaves the end of the parse error open, while the special decoder answers all
  // four rows with one and the same text.
  struct Cell {
    const char* name;
    FakeFfmpeg::Mode mode;
    std::string result;
    bool installed;
    std::string heic_prefix;
  } cells[] = {
      {"no program", FakeFfmpeg::Mode::Write, "", false, none},
      {"non-zero exit", FakeFfmpeg::Mode::Fail, "", true, none},
      {"exit 0 without output", FakeFfmpeg::Mode::NoOutput, "", true, none},
      {"unreadable output", FakeFfmpeg::Mode::Write, "garbage, not a png", true,
       "Failed to parse FFmpeg decoded PNG: Cannot guess format for "},
  };
  auto before = decoder_leftovers();
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    // Set again in every row, because the installed state and the mode carry over from the row
    // before.
    c.installed ? fake.install() : FakeFfmpeg::uninstall();
    fake.set_mode(c.mode);
    fake.set_result(c.result);
    fake.clear_calls();
    auto h = qv::decode_heic_ffmpeg(src);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().rfind(c.heic_prefix, 0), 0u) << h.error();
    auto s = qv::decode_special_format_ffmpeg(src);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), special);
    // One run for each of the two decoders; without a program nothing is started.
    EXPECT_EQ(fake.calls().size(), c.installed ? 2u : 0u);
    EXPECT_EQ(decoder_leftovers(), before);
  }
  // A reader FFmpeg refused (a playlist's) is named whichever decoder was asked.
  fake.install();
  fake.set_mode(FakeFfmpeg::Mode::Refused);
  const std::string playlist = "The file is not an image this program reads (it is a playlist).";
  EXPECT_EQ(qv::decode_heic_ffmpeg(src).error(), playlist);
  EXPECT_EQ(qv::decode_special_format_ffmpeg(src).error(), playlist);
  EXPECT_EQ(decoder_leftovers(), before);
  fake.set_mode(FakeFfmpeg::Mode::Write);
  fake.clear_calls();
  EXPECT_EQ(qv::decode_heic_ffmpeg(t / "gone.heic").error(),
            "File does not exist: \"" + (t / "gone.heic").string() + "\"");
  EXPECT_EQ(qv::decode_special_format_ffmpeg(t / "gone.heic").error(),
            "File does not exist: \"" + (t / "gone.heic").string() + "\"");
  // The missing source is noticed before a run, although the program is installed and set to
  // write.
  EXPECT_TRUE(fake.calls().empty());
}

TEST(FfmpegEncode, ArgumentTable) {
  FakeFfmpeg fake;
  TempDir t;
  const fs::path in = t / "photo.tif", out = t / "out/photo.jpg";
  // The source has 300 bytes and the result 200, so the 200 returned below has to be the output's
  // size.
  write(in, std::string(300, 't'));
  fs::create_directories(out.parent_path());
  fake.set_result(std::string(200, 'r'));
  // The encode names the reader the size probe found; without one FFmpeg chooses among the image readers.
  const Args named = {"-y",        "-protocol_whitelist", "file,pipe", "-f",      "tiff_pipe", "-i",
                      in.string(), "-frames:v",           "1",         "-update", "1"};
  const Args chosen = {"-y",
                       "-protocol_whitelist",
                       "file,pipe",
                       "-format_whitelist",
                       kImageReaders,
                       "-i",
                       in.string(),
                       "-frames:v",
                       "1",
                       "-update",
                       "1"};

  // Scales come from the probed 4000x3000: width 1000 gives 1000 * 3000 / 4000 = 750, and height
  // 300 gives 400. Percent without a number keeps the size but still sends the filter. With no
  // probed size, or an exact width of 0, the filter is dropped and the encode still runs. JPEG
  // qualities fit 31 - 28 * quality / 100, rounded, lower being better: 90 gives 5.8, so 6. Above
  // 100 counts as 100. Missing, negative, text and 75.0 all give 9, while a whole 75 gives 10.
  struct Cell {
    const char* name;
    const char* target;  // "" for the TIFF compressor
    json options;
    const char* probe;
    Args own;  // between the head and the output
  } cells[] = {
      {"tiff plain", "", json::object(), kProbe4000, {"-compression_algo", "deflate"}},
      {"percent without a percent",
       "",
       {{"resizeMode", "percent"}},
       kProbe4000,
       {"-compression_algo", "deflate", "-vf", "scale=4000:3000"}},
      {"width 1000",
       "",
       {{"resizeMode", "width"}, {"resizeWidth", 1000}},
       kProbe4000,
       {"-compression_algo", "deflate", "-vf", "scale=1000:750"}},
      {"probe fails",
       "",
       {{"resizeMode", "width"}, {"resizeWidth", 1000}},
       "no size here\n",
       {"-compression_algo", "deflate"}},
      {"exact with width 0",
       "jpg",
       {{"resizeMode", "exact"}, {"resizeWidth", 0}, {"resizeHeight", 50}},
       kProbe4000,
       {"-q:v", "9"}},
      {"mode none", "png", {{"resizeMode", "none"}, {"resizeWidth", 10}}, kProbe4000, {}},
      {"quality 100", "jpg", {{"quality", 100}}, kProbe4000, {"-q:v", "3"}},
      {"quality missing", "jpeg", json::object(), kProbe4000, {"-q:v", "9"}},
      {"quality 0", "jpg", {{"quality", 0}}, kProbe4000, {"-q:v", "31"}},
      {"quality 25", "jpg", {{"quality", 25}}, kProbe4000, {"-q:v", "24"}},
      {"quality 50", "jpg", {{"quality", 50}}, kProbe4000, {"-q:v", "17"}},
      {"quality 75", "jpg", {{"quality", 75}}, kProbe4000, {"-q:v", "10"}},
      {"quality 90", "jpg", {{"quality", 90}}, kProbe4000, {"-q:v", "6"}},
      {"quality 300", "jpg", {{"quality", 300}}, kProbe4000, {"-q:v", "3"}},
      {"quality 75.0", "jpg", {{"quality", 75.0}}, kProbe4000, {"-q:v", "9"}},
      {"quality text", "jpg", {{"quality", "75"}}, kProbe4000, {"-q:v", "9"}},
      {"quality -1", "jpg", {{"quality", -1}}, kProbe4000, {"-q:v", "9"}},
      {"heic with height",
       "heic",
       {{"resizeMode", "height"}, {"resizeHeight", 300}},
       kProbe4000,
       {"-vf", "scale=400:300"}},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    fake.clear_calls();
    fake.set_probe_text(c.probe);
    std::string target = c.target;
    // The output is called photo.jpg in every row, so the options must follow the target and not
    // the output's name.
    auto r = target.empty() ? qv::compress_tiff_with_ffmpeg(in, out, qv::read_compression_options(c.options))
                            : qv::convert_with_ffmpeg(in, out, target, qv::read_compression_options(c.options));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 200u);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u) << "the size probe, then the encode";
    EXPECT_EQ(calls[0],
              (Args{"-protocol_whitelist", "file,pipe", "-format_whitelist", kImageReaders, "-i", in.string()}));
    // This compares pointers, not text. It works because the rows use kProbe4000 itself; a copy of
    // the same text in a row would select the wrong head.
    Args want = c.probe == kProbe4000 ? named : chosen;
    want.insert(want.end(), c.own.begin(), c.own.end());
    // FFmpeg applies options to the next file named, so the row's own arguments must stand between
    // the input and the output.
    want.push_back(out.string());
    EXPECT_EQ(calls[1], want);
  }
}

TEST(FfmpegEncode, FailureModes) {
  FakeFfmpeg fake;
  TempDir t;
  const fs::path in = t / "photo.tif", out = t / "photo.png";
  write(in, std::string(300, 't'));
  fake.set_probe_text(kProbe4000);
  const std::string tiff_text = "Direct TIFF compression not available on this platform without FFmpeg";
  const std::string conv_text = "Direct conversion via sips or FFmpeg is not available";
  // runs counts the processes for one call of one function: the probe and the encode make 2. The
  // loop calls both functions and so expects 4, or 0 without a program. Exit code 0 is not enough
  // for success: the last two rows fail because the output is missing or empty.
  struct Cell {
    const char* name;
    FakeFfmpeg::Mode mode;
    bool installed;
    size_t runs;
  } cells[] = {
      {"no program", FakeFfmpeg::Mode::Write, false, 0},
      {"non-zero exit", FakeFfmpeg::Mode::Fail, true, 2},
      {"exit 0 without output", FakeFfmpeg::Mode::NoOutput, true, 2},
      {"exit 0 with an empty file", FakeFfmpeg::Mode::Empty, true, 2},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    c.installed ? fake.install() : FakeFfmpeg::uninstall();
    fake.set_mode(c.mode);
    fake.clear_calls();
    auto a = qv::compress_tiff_with_ffmpeg(in, out, qv::read_compression_options(json::object()));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), tiff_text);
    auto b = qv::convert_with_ffmpeg(in, out, "png", qv::read_compression_options(json::object()));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), conv_text);
    EXPECT_EQ(fake.calls().size(), 2 * c.runs);
  }
  // A source whose reader the probe refused (a playlist's) is not handed to FFmpeg again.
  fake.install();
  fake.set_mode(FakeFfmpeg::Mode::Write);
  fake.set_probe_text("[hls @ 0x55d0a1c2e940] Format not on whitelist 'tiff_pipe'\nphoto.tif: Invalid argument\n");
  fake.clear_calls();
  // The rows above used the same output path, so it is cleared to let the last check show that
  // nothing was written.
  fs::remove(out);
  EXPECT_EQ(qv::compress_tiff_with_ffmpeg(in, out, qv::read_compression_options(json::object())).error(), tiff_text);
  EXPECT_EQ(qv::convert_with_ffmpeg(in, out, "png", qv::read_compression_options(json::object())).error(), conv_text);
  // One probe for each function; an encode after the refusal would raise the count.
  EXPECT_EQ(fake.calls().size(), 2u) << "the probes alone";
  EXPECT_FALSE(fs::exists(out));
}

namespace {
// Collects six bits per character and gives out a byte whenever eight or more are ready. "TW" is
// 19 and 22, which makes 12 bits with the value 1238; shifted right by 4 that is 77, or "M", and 4
// bits wait for the next character. The mask drops bits already given out.
std::string unbase64(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : s) {
    int v = val(c);
    // A character outside the alphabet ends the decoding, the "=" padding included, and fewer than
    // eight waiting bits are dropped.
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}
}  // namespace

TEST(HeicThumbnail, FitsIn256AndSmallOnesStay) {
  FakeFfmpeg fake;
  TempDir t;
  write(t / "pic.heic", "x");
  // The longer side comes down to 256 and the other follows, rounded to the nearest pixel: 756 *
  // 256 / 1008 = 192, and 100 * 256 / 3000 = 8.53 gives 9. 200x100 already fits and is not
  // enlarged.
  struct Cell {
    std::uint32_t w, h, tw, th;
  } cells[] = {{1008, 756, 256, 192}, {200, 100, 200, 100}, {100, 3000, 9, 256}};
  for (const auto& c : cells) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // pic.heic holds a single byte; the picture being shrunk is the one the scripted FFmpeg
    // writes.
    fake.set_result(png_bytes(c.w, c.h));
    auto url = qv::heic_thumbnail_data_url(t / "pic.heic");
    ASSERT_TRUE(url.has_value());
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(url->rfind(prefix, 0), 0u);
    // Reading the header from the decoded bytes checks the picture itself, not just the type named
    // in the URL.
    auto h = qv::read_image_header(unbase64(url->substr(prefix.size())), "jpg");
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->format, qv::ImageFormat::JPEG);
    EXPECT_EQ(h->width, c.tw);
    EXPECT_EQ(h->height, c.th);
  }
  // Neither FFmpeg nor the codecs can read it: none.
  fake.set_mode(FakeFfmpeg::Mode::Fail);
  EXPECT_FALSE(qv::heic_thumbnail_data_url(t / "pic.heic").has_value());
}

TEST(HeaderDimensions, KnownThenHeaderOfTheNamedFormat) {
  TempDir t;
  write(t / "a.png", png_bytes(33, 22));
  write(t / "a.xyz", png_bytes(33, 22));
  write(t / "b.jpg", png_bytes(33, 22));  // a PNG under a JPEG name: the extension decides
  // The file is missing, which shows that a known size is returned without needing it.
  EXPECT_EQ(qv::known_or_header_dimensions(Dimensions{5, 6}, t / "missing.png"), (Dimensions{5, 6}));
  EXPECT_EQ(qv::known_or_header_dimensions(std::nullopt, t / "a.png"), (Dimensions{33, 22}));
  // The bytes are those of a.png, but this extension names no format, so no header is tried.
  EXPECT_FALSE(qv::known_or_header_dimensions(std::nullopt, t / "a.xyz"));
  EXPECT_FALSE(qv::known_or_header_dimensions(std::nullopt, t / "b.jpg"));
  EXPECT_FALSE(qv::known_or_header_dimensions(std::nullopt, t / "missing.png"));
}

TEST(OpenImageFile, FailureTexts) {
  TempDir t;
  write(t / "junk.png", "definitely not an image");
  auto missing = qv::open_image_file(t / "missing.png");
  ASSERT_FALSE(missing.ok());
  // The reason after the colon is left open; the path and the wording before it are fixed.
  EXPECT_EQ(missing.error().rfind("Cannot open file \"" + (t / "missing.png").string() + "\": ", 0), 0u);
  auto junk = qv::open_image_file(t / "junk.png");
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().rfind("Cannot guess format for ", 0) == 0 || junk.error().rfind("Decode error for ", 0) == 0)
      << junk.error();
  write(t / "real.bin", png_bytes(7, 8));
  // Unlike known_or_header_dimensions, this goes by content: ".bin" names no format, yet the PNG
  // opens.
  auto ok = qv::open_image_file(t / "real.bin");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->width, 7u);
}
