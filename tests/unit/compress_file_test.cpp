// compress_file end to end on files made in the test: the whole result of each
// outcome, the keep rule, in-place work, timestamps, quality and format cells.
#include "engine/pipeline/compress_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // before jpeglib.h, which needs FILE
#include <sys/stat.h>

#include <jpeglib.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/output/output_paths.h"
#include "engine/pipeline/color_head.h"
#include "engine/pipeline/size_search.h"
#include "engine/resize/resize.h"
#include "engine/results/incomplete_source.h"
#include "unit/codecs_test_util.h"
#include "unit/support/file_result.h"
#include "unit/support/files.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/photos.h"
#include "unit/support/temp_dir.h"

// JPEG encodes and decodes started: these stand in for libjpeg's entry points (which they call).
std::atomic<int> jpeg_encodes{0}, jpeg_decodes{0};

// Defined with C linkage under the library's own name, so a call resolved by the dynamic linker
// reaches this definition first when libjpeg is a shared library. The count goes up when a
// compression starts, so an encode that fails later still counts.
extern "C" void jpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables) {
  using Fn = void (*)(j_compress_ptr, boolean);
  // RTLD_NEXT looks past the object holding this code; a plain lookup by name could find this same
  // function again and recurse without end. The static keeps the pointer, so the lookup runs once.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jpeg_start_compress"));
  ++jpeg_encodes;
  real(cinfo, write_all_tables);
}

// Reading a JPEG's header does not pass through here, so a header-only look at a file leaves the
// count alone. Only a decode that goes on to produce pixels is counted.
extern "C" boolean jpeg_start_decompress(j_decompress_ptr cinfo) {
  using Fn = boolean (*)(j_decompress_ptr);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jpeg_start_decompress"));
  ++jpeg_decodes;
  // The library's answer is passed on unchanged, because FALSE tells the caller that the data
  // source has suspended and the call must be repeated.
  return real(cinfo);
}

namespace qv {
namespace {

using testing::TempDir;

// Random bytes have almost no redundancy, so a PNG of them stays near its raw size (64 x 48 x 3 =
// 9216 bytes) and a JPEG at a middling quality is smaller. The generator is seeded, so the same
// size and seed give the same pixels on each run.
DecodedImage noisy(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = ColorType::RGB8;
  img.data.resize(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  // Each call to the generator gives 32 bits, and the cast keeps the low eight.
  for (auto& b : img.data) b = static_cast<std::uint8_t>(rng());
  return img;
}

// Sixteen colours scattered at random: a palette PNG of it is far smaller than a full-colour one.
DecodedImage testing_gradient(std::uint32_t w, std::uint32_t h) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = ColorType::RGB8;
  img.data.resize(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(7);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    // The draw gives 0 to 15. Red alone tells the sixteen colours apart, as it runs from 0 to 240
    // in steps of 16, while green falls from 255 to 60. The image therefore fits a 16-entry
    // palette without loss.
    unsigned c = rng() % 16;
    img.data[i * 3] = static_cast<std::uint8_t>(c * 16);
    img.data[i * 3 + 1] = static_cast<std::uint8_t>(255 - c * 13);
    img.data[i * 3 + 2] = static_cast<std::uint8_t>((c * 77) & 255);
  }
  return img;
}

// One grey value throughout. A PNG of this shrinks to very little, while a JPEG must still carry
// its tables and headers, so turning a small flat PNG into a JPEG makes it larger. The rows about
// growth depend on that.
DecodedImage flat(std::uint32_t w, std::uint32_t h) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = ColorType::RGB8;
  img.data.assign(static_cast<size_t>(w) * h * 3, 200);
  return img;
}

using qv::testing::encoded;
std::string full_png(const DecodedImage& img) { return encoded(img, ImageFormat::PNG, 0); }  // q 0: full colour

using qv::testing::slurp;
using qv::testing::write;
// A missing file counts as 0 bytes instead of throwing, so an output that was not written shows up
// as a failed comparison in the test that asked.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}
std::string fixture_bytes(const std::string& name) { return slurp(fs::path(QV_FIXTURES_DIR) / "images" / name); }

json dims(std::uint32_t w, std::uint32_t h, const std::string& f) {
  return json{{"width", w}, {"height", h}, {"format", f}};
}

// Whole percent, kept as a double: 1000 bytes down to 333 is 66.7, which rounds to 67. Testing
// size >= orig first keeps the unsigned subtraction from wrapping when the output grew, and also
// covers an original of 0 bytes, which would otherwise divide by zero.
double pct(std::uint64_t orig, std::uint64_t size) {
  return size >= orig ? 0.0 : std::round(double(orig - size) / double(orig) * 100.0);
}

// Files left in a folder that look like work files.
std::vector<std::string> leftovers(const fs::path& dir) {
  // The walk goes into subfolders, so one call on a test's root covers both the source folder and
  // the output folder.
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.find(".qv-tmp-") != std::string::npos || n.find(".part-") != std::string::npos) out.push_back(n);
  }
  return out;
}

// What a row's expected and check functions get to see. The size is that of the source before the
// run, and the result stays null when compress_file failed.
struct Ctx {
  fs::path src;  // the source file
  fs::path out;  // the output folder
  std::uint64_t size = 0;
  json result;
};

// The expected answer is a function and not a value, because the temporary paths and the size of
// the encoded file are known only after the run. The source bytes are a function too, so they are
// made when the row runs.
struct Row {
  std::string name;
  std::string file;
  std::function<std::string()> bytes;
  json options;
  std::function<json(const Ctx&)> expected;  // the whole result, durationMs as 0
  std::function<void(const Ctx&)> check;
  bool in_place = false;
};

// Runs one row in fresh folders; answers the context with the result (durationMs zeroed).
Ctx run_row(const TempDir& t, const Row& row) {
  Ctx c;
  fs::create_directories(t / "src");
  c.src = t / "src" / row.file;
  c.out = t / "out";
  write(c.src, row.bytes());
  // Measured before compress_file runs, since in-place work replaces or removes the source and its
  // first size could not be read afterwards.
  c.size = size_of(c.src);
  json opts = row.options;
  // In-place rows need both halves: the option set here and the empty output folder passed below.
  if (row.in_place) opts["outputMode"] = "inplace";
  auto r = testing::as_json(
      compress_file(c.src.string(), row.file, row.in_place ? "" : c.out.string(), read_compression_options(opts)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // The result is left null here; the Outcomes loop tests for that and goes on to the next row, as
  // the failure has already been recorded.
  if (!r.ok()) return c;
  c.result = *r;
  // The duration differs from run to run, so its type is checked first and the value is then set
  // to 0. Without that the whole answer could not be compared as one text.
  EXPECT_TRUE(c.result["durationMs"].is_number_unsigned());
  c.result["durationMs"] = 0;
  return c;
}

json encoded_result(const Ctx& c, const std::string& name, const fs::path& path, std::uint32_t w, std::uint32_t h,
                    const std::string& src_fmt, const std::string& out_fmt) {
  // Taken from the file on disk and not from the answer, so a reported size that differs from what
  // was delivered fails the comparison.
  std::uint64_t n = size_of(path);
  return json{{"actualOutputFormat", out_fmt},
              {"compressedFilePath", path.string()},
              {"compressedFileSize", n},
              {"dimensionsAfter", dims(w, h, out_fmt)},
              {"dimensionsBefore", dims(w, h, src_fmt)},
              {"durationMs", 0},
              {"originalFileName", name},
              {"originalFileSize", c.size},
              {"originalFormat", src_fmt},
              {"savedPercentage", pct(c.size, n)},
              {"skipped", false},
              {"success", true}};
}

// The answer for a source that was recognised but whose new encoding was not delivered: size and
// dimensions are the same before and after, and success and skipped are both true. The copied flag
// says whether path is a fresh copy or the source itself.
json not_kept_result(const Ctx& c, const std::string& name, const std::string& path, bool copied, std::uint32_t w,
                     std::uint32_t h, const std::string& fmt, const char* reason) {
  return json{{"actualOutputFormat", fmt},
              {"compressedFilePath", path},
              {"compressedFileSize", c.size},
              {"copiedAsIs", copied},
              {"dimensionsAfter", dims(w, h, fmt)},
              {"dimensionsBefore", dims(w, h, fmt)},
              {"durationMs", 0},
              {"originalFileName", name},
              {"originalFileSize", c.size},
              {"originalFormat", fmt},
              {"reason", reason},
              {"savedPercentage", 0.0},
              {"skipped", true},
              {"success", true}};
}

// Unlike the not-kept answer, this one has no actualOutputFormat, originalFormat or copiedAsIs,
// and its dimensions are 0 x 0. The answers are compared whole, so one of those keys turning up
// would fail the row. The first notes.txt row shows that the copy is made even with
// copyUncompressed off.
json preserved_result(const Ctx& c, const std::string& name, const std::string& path, const std::string& fmt,
                      const char* reason = kUnreadableImageReason) {
  return json{{"compressedFilePath", path},
              {"compressedFileSize", c.size},
              {"dimensionsAfter", dims(0, 0, fmt)},
              {"dimensionsBefore", dims(0, 0, fmt)},
              {"durationMs", 0},
              {"originalFileName", name},
              {"originalFileSize", c.size},
              {"reason", reason},
              {"savedPercentage", 0.0},
              {"skipped", true},
              {"success", true}};
}

// Each row makes a source, runs it through run_row and compares the whole answer with the one
// built by its expected function. The optional check then looks at what the answer cannot show,
// such as the bytes of a copy or a file that must not exist.
TEST(CompressFile, Outcomes) {
  auto noisy_png = [] { return full_png(noisy(64, 48)); };
  auto smooth_png = [] { return full_png(testing_gradient(64, 48)); };
  auto flat_png = [] { return full_png(flat(64, 48)); };
  // Noise stored at quality 5 is already tiny, so encoding it again at 30 gives more bytes. That
  // makes it the source for the rows where the same format does not shrink.
  auto poor_jpeg = [] { return encoded(noisy(64, 48, 3), ImageFormat::JPEG, 5); };
  const std::vector<Row> rows = {
      {"png to jpeg, smaller",
       "photo.png",
       noisy_png,
       {{"outputFormat", "jpeg"}},
       [](const Ctx& c) { return encoded_result(c, "photo.png", c.out / "photo.jpeg", 64, 48, "png", "jpeg"); },
       [](const Ctx& c) { EXPECT_GT(c.result["savedPercentage"].get<double>(), 0); }},
      {"format change that grows is kept",
       "photo.png",
       flat_png,
       {{"outputFormat", "JPEG"}},
       [](const Ctx& c) { return encoded_result(c, "photo.png", c.out / "photo.jpeg", 64, 48, "png", "jpeg"); },
       [](const Ctx& c) {
         // A change of format is delivered even when it grows, unless onlyIfSmaller is the boolean
         // true. The saving is then reported as 0.0 and does not go negative; comparing the text
         // also shows that it is still a floating-point number.
         EXPECT_GT(c.result["compressedFileSize"].get<std::uint64_t>(), c.size);
         EXPECT_EQ(c.result["savedPercentage"].dump(), "0.0");
       }},
      {"onlyIfSmaller as text counts as off",
       "photo.png",
       flat_png,
       {{"outputFormat", "jpeg"}, {"onlyIfSmaller", "true"}},
       [](const Ctx& c) { return encoded_result(c, "photo.png", c.out / "photo.jpeg", 64, 48, "png", "jpeg"); },
       nullptr},
      {"onlyIfSmaller drops a larger jpeg; the png copy keeps its extension",
       "photo.png",
       flat_png,
       {{"outputFormat", "jpeg"}, {"onlyIfSmaller", true}},
       [](const Ctx& c) {
         return not_kept_result(c, "photo.png", (c.out / "photo.png").string(), true, 64, 48, "png",
                                kKeptUnchangedReason);
       },
       [](const Ctx& c) {
         // The copy holds PNG bytes, so it must be named .png even though JPEG was asked for.
         EXPECT_EQ(slurp(c.out / "photo.png"), slurp(c.src));
         EXPECT_FALSE(fs::exists(c.out / "photo.jpeg"));
       }},
      {"same format that does not shrink is not kept",
       "photo.jpg",
       poor_jpeg,
       {{"outputFormat", "jpeg"}, {"quality", 30}},
       [](const Ctx& c) {
         // The source is photo.jpg and the request says jpeg, which counts as the same format. The
         // copy takes the requested spelling in its name, while the format fields keep the
         // source's own "jpg".
         return not_kept_result(c, "photo.jpg", (c.out / "photo.jpeg").string(), true, 64, 48, "jpg",
                                kKeptUnchangedReason);
       },
       [](const Ctx& c) { EXPECT_EQ(slurp(c.out / "photo.jpeg"), slurp(c.src)); }},
      {"not kept without copyUncompressed reports the source",
       "photo.jpg",
       poor_jpeg,
       {{"quality", 30}, {"copyUncompressed", false}},
       [](const Ctx& c) {
         // With copying turned off, the path in the answer is the source's own and the flag is
         // false; the check below makes sure that nothing appeared in the output folder.
         return not_kept_result(c, "photo.jpg", c.src.string(), false, 64, 48, "jpg", kKeptUnchangedReason);
       },
       [](const Ctx& c) { EXPECT_FALSE(fs::exists(c.out / "photo.jpg")); }},
      {"text file is preserved by copy",
       "notes.txt",
       [] { return std::string("hello, not a picture\n"); },
       {{"copyUncompressed", false}},
       [](const Ctx& c) { return preserved_result(c, "notes.txt", (c.out / "notes.txt").string(), "txt"); },
       [](const Ctx& c) { EXPECT_EQ(slurp(c.out / "notes.txt"), slurp(c.src)); }},
      {"text file asked as webp keeps its own extension",
       "notes.txt",
       [] { return std::string("plain text"); },
       {{"outputFormat", "webp"}},
       [](const Ctx& c) { return preserved_result(c, "notes.txt", (c.out / "notes.txt").string(), "txt"); },
       [](const Ctx& c) { EXPECT_FALSE(fs::exists(c.out / "notes.webp")); }},
      {"text file in place is left alone", "notes.txt", [] { return std::string("plain text"); }, json::object(),
       [](const Ctx& c) { return preserved_result(c, "notes.txt", c.src.string(), "txt"); },
       [](const Ctx& c) { EXPECT_EQ(slurp(c.src), "plain text"); }, true},
      {"animated gif is kept unchanged",
       "anim.gif",
       [] { return fixture_bytes("two-frames.gif"); },
       {{"outputFormat", "webp"}},
       [](const Ctx& c) {
         // The dimensions come from the fixture's header, so the row does not repeat them as
         // numbers. The source can still be read at this point because work into a folder leaves
         // it in place.
         auto h = read_image_header_file(c.src);
         return not_kept_result(c, "anim.gif", (c.out / "anim.gif").string(), true, h->width, h->height, "gif",
                                kAnimatedReason);
       },
       [](const Ctx& c) { EXPECT_FALSE(fs::exists(c.out / "anim.webp")); }},
      {"multi-page tiff is kept unchanged", "pages.tif", [] { return fixture_bytes("two-pages.tif"); }, json::object(),
       [](const Ctx& c) {
         auto h = read_image_header_file(c.src);
         return not_kept_result(c, "pages.tif", (c.out / "pages.tif").string(), true, h->width, h->height, "tif",
                                kAnimatedReason);
       },
       nullptr},
      {"heic with original output becomes jpeg",
       "photo.heic",
       [] { return fixture_bytes("photo.heic"); },
       {{"outputFormat", "original"}},
       [](const Ctx& c) {
         // Asking for the original format does not give HEIC back: the output is a JPEG with the
         // extension .jpeg, and the check looks at its bytes as well as its name.
         auto h = read_image_header_file(c.src);
         return encoded_result(c, "photo.heic", c.out / "photo.jpeg", h->width, h->height, "heic", "jpeg");
       },
       [](const Ctx& c) { EXPECT_EQ(guess_format(slurp(c.out / "photo.jpeg")), ImageFormat::JPEG); }},
      {"in place, same format, replaces the source", "photo.png", smooth_png, json::object(),
       [](const Ctx& c) { return encoded_result(c, "photo.png", c.src, 64, 48, "png", "png"); },
       [](const Ctx& c) {
         // The source path now holds the result, so its present size is compared with the one
         // saved before the run.
         EXPECT_LT(size_of(c.src), c.size);
         EXPECT_TRUE(leftovers(c.src.parent_path()).empty());
       },
       true},
      {"in place, format change, removes the source",
       "photo.png",
       noisy_png,
       {{"outputFormat", "jpeg"}},
       [](const Ctx& c) {
         // The new file goes beside the source under the new extension, and the source itself must
         // then be gone.
         return encoded_result(c, "photo.png", c.src.parent_path() / "photo.jpeg", 64, 48, "png", "jpeg");
       },
       [](const Ctx& c) {
         EXPECT_FALSE(fs::exists(c.src));
         EXPECT_TRUE(leftovers(c.src.parent_path()).empty());
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder of its own for each row, since many rows share the name photo.png and would
    // otherwise meet each other's outputs.
    TempDir t;
    Ctx c = run_row(t, row);
    if (c.result.is_null()) continue;
    // Compared as text because a comparison of json values takes 0 and 0.0 as equal, while the
    // text keeps them apart.
    EXPECT_EQ(c.result.dump(), row.expected(c).dump());
    if (row.check) row.check(c);
    EXPECT_TRUE(leftovers(t.path()).empty());
  }
}

// ---------------------------------------------------------------- files no decoder reads

std::uint32_t crc32_of(std::string_view bytes) {
  // The CRC-32 that PNG chunks carry, worked out bit by bit without a table. The register starts
  // as all ones and is inverted at the end, so empty input gives 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // The mask 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in just for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Overwrites bytes already in the string, most significant first, so the string must reach at +
// bytes. For example 65000 (0xFDE8) in two bytes is written as FD, then E8. Higher bits that do
// not fit are dropped.
void put_be(std::string& s, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xFF);
}

// A whole JPEG whose frame header claims another size.
std::string jpeg_claiming(std::string jpeg, std::uint16_t w, std::uint16_t h) {
  // FF C0 opens the baseline frame header. Two bytes of marker, two of length and one of sample
  // precision come first, which puts the height at +5 and the width at +7, in that order.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  put_be(jpeg, sof + 5, h, 2);
  put_be(jpeg, sof + 7, w, 2);
  return jpeg;
}

// A whole PNG whose IHDR claims another size (its checksum made to match).
std::string png_claiming(std::string png, std::uint32_t w, std::uint32_t h) {
  // Eight bytes of signature, four of length and four of type put the width at 16 and the height
  // at 20. The header's data is 13 bytes long, so its checksum sits at 29 and covers the 17 bytes
  // of type and data from 12. With a stale checksum the file could be refused for that and not for
  // its size.
  put_be(png, 16, w, 4);
  put_be(png, 20, h, 4);
  put_be(png, 29, crc32_of(std::string_view(png).substr(12, 17)), 4);
  return png;
}

// A PNG with an (empty) ICC profile chunk before its data.
std::string png_with_icc(const std::string& png) {
  // The chunk's type, the profile name "icc", the zero that ends the name and the zero for the
  // compression method, with no profile bytes after them: nine bytes in all.
  std::string body = std::string("iCCP") + "icc" + std::string(1, '\0') + std::string(1, '\0');
  std::string chunk(4, '\0');
  // A chunk's length counts its data and leaves out the four bytes of type, so 9 - 4 = 5 is
  // written here. The checksum below does cover the type.
  put_be(chunk, 0, static_cast<std::uint32_t>(body.size() - 4), 4);
  chunk += body;
  std::string crc(4, '\0');
  put_be(crc, 0, crc32_of(body), 4);
  chunk += crc;
  // 33 is where the header chunk ends: 8 bytes of signature, then 4 + 4 + 13 + 4 for the chunk.
  // The profile chunk has to come after the header and before the image data.
  return png.substr(0, 33) + chunk + png.substr(33);
}

// A CMYK JPEG, made by ImageMagick; empty without it.
std::string cmyk_jpeg(const fs::path& dir) {
  const fs::path out = dir / "cmyk.jpg";
  const std::string cmd = "convert -size 64x48 gradient:red-blue -colorspace CMYK " + out.string() + " 2>/dev/null";
  // A failing command, including a missing convert program, gives an empty string. The caller
  // tests for that and leaves out the CMYK checks, so the test still runs without ImageMagick.
  if (std::system(cmd.c_str()) != 0) return {};
  return slurp(out);
}

// The PNG with its image data left out (IEND follows the header chunks): no decoder takes it.
std::string without_image_data(const std::string& png) {
  // Both searches land on a chunk's type, and its length field starts four bytes earlier, hence
  // the - 4 on each side. The cut removes whole chunks, so those that remain keep valid lengths
  // and checksums.
  const std::size_t data = png.find("IDAT"), end = png.find("IEND");
  return png.substr(0, data - 4) + png.substr(end - 4);
}

// Sources that look like an image or a PDF but cannot be decoded. Each must come through as a
// skipped, byte-for-byte copy with the reason that fits it, and the source must stay as it was.
TEST(CompressFile, AFileNoDecoderReadsIsKeptAndSaysWhy) {
  TempDir fixtures;
  const std::string jpeg = encoded(noisy(640, 480, 4), ImageFormat::JPEG, 90);
  const std::string png = full_png(noisy(64, 48, 5));
  testing::write_pdf(
      fixtures / "doc.pdf",
      {testing::PdfImage{testing::jpeg_bytes(std::vector<unsigned char>(600 * 400 * 3, 128), 600, 400, 3, 95), 600,
                         400}});
  // The leading newline in the search below matters: it finds the table's own keyword and passes
  // over the "xref" inside "startxref" near the end of the file.
  std::string pdf = slurp(fixtures / "doc.pdf");
  // The cross-reference table made garbage, the length unchanged.
  const std::size_t table = pdf.find("\nxref");
  ASSERT_NE(table, std::string::npos);
  // Starting one past the match leaves the newline in place but overwrites the keyword itself. The
  // bound stops the damage at the end of a short file.
  for (std::size_t i = table + 1; i < std::min(pdf.size(), table + 200); ++i)
    if (pdf[i] != '\n') pdf[i] = '#';
  const std::string cmyk = cmyk_jpeg(fixtures.path());
  struct Row {
    std::string what, file, bytes;
    const char* reason;
  };
  // A claim of 65000 x 65000 is over four billion pixels and 50000 x 50000 is 2.5 billion,
  // although the files themselves are small. The two PNGs without image data differ by the profile
  // chunk alone, and that changes the expected reason from unreadable to preserved.
  std::vector<Row> rows = {
      // A size above the decode budget is said as such (no other decoder could take it either).
      {"a 640x480 JPEG claiming 65000x65000", "photo.jpg", jpeg_claiming(jpeg, 65000, 65000), kTooLargeImageReason},
      {"a PNG claiming 50000x50000", "shot.png", png_claiming(png, 50000, 50000), kTooLargeImageReason},
      {"a PNG with an ICC profile claiming 50000x50000", "icc.png", png_claiming(png_with_icc(png), 50000, 50000),
       kTooLargeImageReason},
      {"a PNG without image data", "bad.png", without_image_data(png), kUnreadableImageReason},
      {"a PNG with an ICC profile without image data", "badicc.png", without_image_data(png_with_icc(png)),
       kPreservedReason},
      {"a PDF with a garbage cross-reference table", "doc.pdf", pdf, kUnreadablePdfReason},
  };
  // Added just when ImageMagick made the file; the other rows do not need it.
  if (!cmyk.empty())
    rows.push_back(
        {"a CMYK JPEG claiming 65000x65000", "cmyk.jpg", jpeg_claiming(cmyk, 65000, 65000), kTooLargeImageReason});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir t;
    const fs::path src = t / "src" / row.file, out = t / "out";
    fs::create_directories(src.parent_path());
    write(src, row.bytes);
    auto r =
        testing::as_json(compress_file(src.string(), row.file, out.string(), read_compression_options(json::object())));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["reason"], row.reason) << r->dump();
    EXPECT_EQ((*r)["skipped"], true);
    // No size is reported that nothing decoded.
    EXPECT_EQ((*r)["dimensionsBefore"]["width"], 0);
    EXPECT_EQ((*r)["dimensionsAfter"]["height"], 0);
    EXPECT_EQ(slurp(src), row.bytes);
    // The path is taken from the answer, so this checks the reported location together with the
    // bytes of the copy.
    EXPECT_EQ(slurp((*r)["compressedFilePath"].get<std::string>()), row.bytes);
  }

  // The colour test on its own: only CMYK or an ICC profile count.
  EXPECT_FALSE(holds_cmyk_or_icc(jpeg));
  EXPECT_FALSE(holds_cmyk_or_icc(png));
  // The profile in this chunk is empty, so the presence of the chunk is enough; the profile's
  // contents do not have to be valid.
  EXPECT_TRUE(holds_cmyk_or_icc(png_with_icc(png)));
  EXPECT_FALSE(holds_cmyk_or_icc("plain text"));
  // The braces keep the if inside the gtest macro from pairing with the outer one, which compilers
  // warn about.
  if (!cmyk.empty()) { EXPECT_TRUE(holds_cmyk_or_icc(cmyk)); }
}

// Cases where compress_file answers with an error and not with a skipped result. Each checks the
// start of the message and the kind of error, and that no file other than the source is left
// behind.
TEST(CompressFile, Errors) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> bytes;  // none: the file does not exist
    json options;
    std::string expected;  // prefix of the error text
    bool cancelled = false;
  };
  // Text asked for as HEIF is an error here, while the Outcomes test shows text asked for as WebP
  // being preserved by copy. The cancelled row's one byte is no image, so its answer also shows
  // that cancellation wins over preserving the file.
  const std::vector<Case> cases = {
      {"empty", "e.png", std::string(), json::object(), "Input file is empty: \"e.png\""},
      {"missing", "m.png", std::nullopt, json::object(),
       "Cannot read input file \"m.png\": No such file or directory (os error 2)"},
      {"cancelled", "c.png", std::string("x"), json::object(), "Compression cancelled", true},
      {"heic output from a png",
       "h.png",
       full_png(noisy(8, 8)),
       {{"outputFormat", "heic"}},
       "Native HEIC encoding is supported natively on macOS"},
      {"heic output from text", "h.txt", std::string("text"), {{"outputFormat", "HEIF"}}, "Decode error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path src = t / c.file;
    if (c.bytes) write(src, *c.bytes);
    CancelToken token;
    // Cancelled before the call, so the outcome does not depend on timing.
    if (c.cancelled) token.cancel();
    auto r = testing::as_json(compress_file(src.string(), c.file, (t / "out").string(),
                                            read_compression_options(c.options), std::nullopt, &token));
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The decode error's remaining text is left open.
    EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
    EXPECT_EQ(r.error_kind(), c.cancelled ? ErrorKind::Cancelled : ErrorKind::Failed);
    // An empty source and a cancelled run must stop before the output folder is made. The other
    // rows may leave the folder, but the loop below allows no file in it.
    if (c.name == std::string("empty") || c.cancelled) { EXPECT_FALSE(fs::exists(t / "out")); }
    for (auto& e : fs::recursive_directory_iterator(t.path()))
      EXPECT_FALSE(e.is_regular_file() && e.path() != src) << e.path();
  }
}

TEST(CompressFile, FailedWriteLeavesNothing) {
  TempDir t;
  fs::path src = t / "photo.png";
  write(src, full_png(noisy(32, 32)));
  // A regular file sits where the folder should go, so creating the output must fail whatever the
  // user's permissions are, even for root.
  write(t / "blocker", "a file where the output folder should be");
  auto r = testing::as_json(compress_file(src.string(), "photo.png", (t / "blocker").string(),
                                          read_compression_options(json{{"outputFormat", "jpeg"}})));
  ASSERT_FALSE(r.ok());
  // Error 20 is ENOTDIR on Linux: part of the path is not a directory.
  EXPECT_NE(r.error().find("(os error 20)"), std::string::npos) << r.error();
  EXPECT_TRUE(leftovers(t.path()).empty());
}

TEST(CompressFile, QualityAndFormatCells) {
  DecodedImage img = noisy(64, 48, 9);
  struct Case {
    json quality;
    int expected;
  };
  // Just a whole number is taken as a quality; the floating-point 75.0, the text "75", a negative
  // number and a missing option all fall back to 80. A number above 255 keeps its low eight bits:
  // 300 - 256 = 44.
  const std::vector<Case> cases = {{60, 60}, {75.0, 80}, {"75", 80}, {-1, 80}, {300, 44}, {nullptr, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality.dump());
    TempDir t;
    fs::path src = t / "q.png";
    write(src, full_png(img));
    json opts = {{"outputFormat", "jpeg"}};
    // Null in the table means that the option is left out, not that a null is passed.
    if (!c.quality.is_null()) opts["quality"] = c.quality;
    auto r =
        testing::as_json(compress_file(src.string(), "q.png", (t / "out").string(), read_compression_options(opts)));
    ASSERT_TRUE(r.ok()) << r.error();
    // The answer does not name the quality used, so the size stands in for it. PNG is lossless, so
    // encoding the same pixels directly at the expected quality must give the same number of
    // bytes.
    EXPECT_EQ((*r)["compressedFileSize"],
              encoded(img, ImageFormat::JPEG, static_cast<std::uint8_t>(c.expected)).size());
  }
  struct Fmt {
    json format;
    std::string out_ext;
  };
  // Formats another encoder stands in for are named after what is written.
  for (const auto& f : std::vector<Fmt>{{"ORIGINAL", "png"},
                                        {5, "png"},
                                        {"", "png"},
                                        {"WebP", "webp"},
                                        {"svg", "jpg"},
                                        {"jxl", "jpg"},
                                        {"xyz", "jpg"},
                                        {"icns", "ico"}}) {
    SCOPED_TRACE(f.format.dump());
    TempDir t;
    fs::path src = t / "f.png";
    write(src, full_png(img));
    auto r = testing::as_json(compress_file(src.string(), "f.png", (t / "out").string(),
                                            read_compression_options(json{{"outputFormat", f.format}})));
    ASSERT_TRUE(r.ok()) << r.error();
    // Three things must agree: the format in the answer, the extension on disk and, further down,
    // the format recognised from the bytes. Unknown names such as "xyz" end up as JPEG, and a
    // format that is not text, such as 5, keeps the source's PNG.
    EXPECT_EQ((*r)["actualOutputFormat"], f.out_ext);
    fs::path written = (*r)["compressedFilePath"].get<std::string>();
    EXPECT_EQ(written.extension().string(), "." + f.out_ext);
    const std::map<std::string, ImageFormat> bytes_of = {
        {"png", ImageFormat::PNG}, {"webp", ImageFormat::WebP}, {"jpg", ImageFormat::JPEG}, {"ico", ImageFormat::ICO}};
    EXPECT_EQ(guess_format(slurp(written)), bytes_of.at(f.out_ext));
  }
}

TEST(CompressFile, Timestamps) {
  struct Case {
    json options;
    bool copied;
  };
  // The metadata member decides when it has a say: disabled, or with keepTimestamps false, it
  // overrides a true at the top level. An empty metadata object has no say, so the top-level
  // option counts. With neither given, times are not kept.
  const std::vector<Case> cases = {
      {{{"metadata", {{"enabled", false}, {"keepTimestamps", true}}}, {"keepTimestamps", true}}, false},
      {{{"metadata", json::object()}, {"keepTimestamps", true}}, true},
      {{{"metadata", {{"keepTimestamps", true}}}}, true},
      {{{"metadata", {{"keepTimestamps", false}}}, {"keepTimestamps", true}}, false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    // The reading of the options is checked apart from its effect on the file, so a failure shows
    // which of the two went wrong.
    EXPECT_EQ(read_compression_options(c.options).keep_timestamps, c.copied);
    TempDir t;
    fs::path src = t / "ts.png";
    write(src, full_png(noisy(16, 16)));
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(src, old_time);
    json opts = c.options;
    opts["outputFormat"] = "jpeg";
    auto r =
        testing::as_json(compress_file(src.string(), "ts.png", (t / "out").string(), read_compression_options(opts)));
    ASSERT_TRUE(r.ok()) << r.error();
    auto out_time = fs::last_write_time(fs::path((*r)["compressedFilePath"].get<std::string>()));
    auto diff = std::chrono::duration_cast<std::chrono::seconds>(out_time - old_time).count();
    // Two seconds allow for file systems that store times coarsely. An output that did not take
    // the old time is about 400 days away, some 34.5 million seconds, so the two outcomes cannot
    // be confused.
    EXPECT_EQ(std::llabs(diff) < 2, c.copied) << diff;
  }
}

// Kept times are the source's as they were before anything read it: on a relatime mount the
// first read moves an access time older than the modification time, and that read's time
// must not be what the output gets.
TEST(CompressFile, KeptTimesAreReadBeforeTheSource) {
  // The access time is older than the modification time on purpose, since that is the state in
  // which a relatime mount updates it on the next read.
  const timespec atime{978307200, 123000000}, mtime{1104537600, 456000000};  // 2001 and 2005
  struct Case {
    const char* name;
    json options;
    bool in_place;
    const char* delivered;  // below the source's folder or the output folder
    bool batch_times;       // the times handed in by a caller that read them earlier
  };
  const std::vector<Case> cases = {
      {"in place, same format", {{"keepTimestamps", true}}, true, "ts.png", false},
      {"in place, format change", {{"keepTimestamps", true}, {"outputFormat", "jpeg"}}, true, "ts.jpeg", false},
      {"folder output, metadata member",
       {{"metadata", {{"keepTimestamps", true}}}, {"outputFormat", "webp"}},
       false,
       "ts.webp",
       false},
      {"folder output, same name",
       {{"keepTimestamps", true}, {"outputFormat", "png"}, {"quality", 100}},
       false,
       "ts.png",
       false},
      {"times read by the caller", {{"keepTimestamps", true}}, true, "ts.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path src = t / "src/ts.png";
    fs::create_directories(src.parent_path());
    // The condition groups as (batch_times or in_place). Those rows take the sixteen-colour image,
    // which shrinks as a palette PNG and so really is replaced in the same-format rows; the folder
    // rows take noise.
    write(src, c.batch_times || c.in_place ? full_png(testing_gradient(64, 48)) : full_png(noisy(64, 48)));
    // utimensat expects the access time first and the modification time second.
    const timespec times[2] = {atime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    CompressFileEnv env;
    if (c.batch_times) {
      // The order is the point: the times are taken first, and the read that follows may move the
      // access time. If compress_file looked at the file again and ignored these values, it would
      // pass on the later time.
      env.source_times = read_file_times(src);
      (void)slurp(src);  // the caller's own read, after it took the times
    }
    json opts = c.options;
    if (c.in_place) opts["outputMode"] = "inplace";
    auto r = testing::as_json(compress_file(src.string(), "ts.png", c.in_place ? "" : (t / "out").string(),
                                            read_compression_options(opts), std::nullopt, env));
    ASSERT_TRUE(r.ok()) << r.error();
    const fs::path delivered = (c.in_place ? src.parent_path() : t / "out") / c.delivered;
    EXPECT_EQ((*r)["compressedFilePath"], delivered.string()) << r->dump();
    // An empty text means no difference. Nothing in this test opens the delivered file before this
    // line, so its access time is still the one it was given.
    EXPECT_EQ(qv::testing::times_differ(delivered, atime, mtime), "");
  }
}

TEST(CompressFile, TargetSizeReportsTheDeliveredFile) {
  TempDir t;
  fs::path src = t / "big.png";
  write(src, full_png(noisy(400, 300, 5)));
  // About 6 KB cannot be met by noise at 400 x 300: quality falls, then the image shrinks.
  auto r = testing::as_json(compress_file(
      src.string(), "big.png", (t / "out").string(),
      read_compression_options(json{{"outputFormat", "jpeg"}, {"targetSizeMode", "true"}, {"targetSizeMB", "0.006"}})));
  ASSERT_TRUE(r.ok()) << r.error();
  fs::path out((*r)["compressedFilePath"].get<std::string>());
  // After a search with many attempts, the size in the answer must be that of the file on disk and
  // not of an earlier try. The dimensions below are checked in the same way, against the delivered
  // file's own header.
  EXPECT_EQ((*r)["compressedFileSize"], size_of(out));
  auto h = read_image_header_file(out);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*r)["dimensionsAfter"]["width"], h->width);
  EXPECT_EQ((*r)["dimensionsAfter"]["height"], h->height);
  // Shows that the image really was shrunk. Without that, the dimensions before and after would be
  // equal, and mixing them up would go unnoticed.
  EXPECT_LT(h->width, 400u);
  EXPECT_EQ((*r)["dimensionsBefore"]["width"], 400);

  // targetSizeMode without a usable size: no loop at all, not even the quality retry.
  fs::path flat_src = t / "flat.png";
  write(flat_src, full_png(flat(64, 48)));
  auto plain = testing::as_json(compress_file(
      flat_src.string(), "flat.png", (t / "out2").string(),
      read_compression_options(json{{"outputFormat", "jpeg"}, {"targetSizeMode", true}, {"targetSizeMB", 0}})));
  ASSERT_TRUE(plain.ok());
  // A plain encode at the default quality of 80 must give exactly this size.
  EXPECT_EQ((*plain)["compressedFileSize"], encoded(flat(64, 48), ImageFormat::JPEG, 80).size());
}

// Generated photos against targets from generous to impossible: every delivered file is at or under
// its target, or its answer is marked as over with the reason and the smallest size reached.
TEST(CompressFile, TargetSizeIsMetOrTheAnswerSaysItWasNot) {
  using testing::PhotoKind;
  // From far more than a 240 x 180 photo needs down to roughly a hundred bytes, less than a JPEG's
  // tables alone take up.
  const double targets_mb[] = {4, 0.02, 0.003, 0.0001};
  // Counted so that the end of the test can tell that both outcomes really happened.
  int met = 0, missed = 0;
  TempDir t;
  for (PhotoKind kind : {PhotoKind::Noise, PhotoKind::Gradient, PhotoKind::LineArt}) {
    const DecodedImage photo = testing::generated_photo(kind, 240, 180);
    const fs::path src = t / (std::string(testing::photo_name(kind)) + ".png");
    write(src, full_png(photo));
    for (const char* format : {"jpeg", "webp", "png"}) {
      // Palette quantising of noise is slow and adds nothing the other photos do not show.
      if (kind == PhotoKind::Noise && std::string(format) == "png") continue;
      for (double mb : targets_mb) {
        const std::string label =
            std::string(testing::photo_name(kind)) + " as " + format + " under " + std::to_string(mb) + " MB";
        SCOPED_TRACE(label);
        // The label names the photo, the format and the target, so each run gets its own folder
        // and no output is renamed because of an earlier one.
        const fs::path out = t / "out" / label;
        auto r = testing::as_json(compress_file(
            src.string(), src.filename().string(), out.string(),
            read_compression_options(json{{"outputFormat", format}, {"targetSizeMode", true}, {"targetSizeMB", mb}})));
        ASSERT_TRUE(r.ok()) << r.error();
        const std::uint64_t target = target_bytes_from_mb(mb);
        const std::uint64_t size = (*r)["compressedFileSize"];
        const fs::path delivered((*r)["compressedFilePath"].get<std::string>());
        EXPECT_EQ(size_of(delivered), size);
        const std::uint32_t w = (*r)["dimensionsAfter"]["width"], h = (*r)["dimensionsAfter"]["height"];
        // The branch is chosen by comparing sizes and not by the marker in the answer, so a marker
        // that is missing and one that is wrongly set both fail.
        if (size <= target) {
          ++met;
          EXPECT_FALSE(r->contains("targetSizeMissed")) << r->dump();
        } else {
          ++missed;
          EXPECT_EQ((*r)["targetSizeMissed"], true) << r->dump();
          // Missing the target is not a failure: the smallest result is still delivered, and the
          // answer only adds the marker and the reason.
          EXPECT_EQ((*r)["success"], true);
          const std::string reason = (*r)["reason"];
          EXPECT_EQ(reason.rfind("Target size of ", 0), 0u) << reason;
          EXPECT_NE(reason.find(" could not be reached: the smallest result is "), std::string::npos) << reason;
          const std::string at = " at " + std::to_string(w) + " × " + std::to_string(h) + ".";
          // Compares the end of the text. The min keeps the start position from going below zero,
          // which would wrap and make substr throw when the reason is shorter than the ending.
          EXPECT_EQ(reason.substr(reason.size() - std::min(reason.size(), at.size())), at) << reason;
          // Nothing smaller was left to try: the search went down to the floor.
          if ((*r)["skipped"] == false) {
            // Both sides must be at the floor, so a 240 x 180 photo ends up square here. A skipped
            // answer is left out because its dimensions are the source's own.
            EXPECT_EQ(w, MIN_TARGET_DIMENSION);
            EXPECT_EQ(h, MIN_TARGET_DIMENSION);
          }
        }
        // What was delivered is the photo at the reported size.
        auto back = decode_image_file(delivered);
        ASSERT_TRUE(back.ok()) << back.error();
        // These stop the test on a mismatch, because the comparison below needs two images of the
        // same size.
        ASSERT_EQ(back->width, w);
        ASSERT_EQ(back->height, h);
        // The reference is the generated photo itself, scaled to the delivered size if that
        // differs, so damage from scaling down is not counted as encoding loss.
        const DecodedImage want = to_rgb8(w == photo.width && h == photo.height ? photo : resize_image(photo, w, h));
        // Noise survives strong lossy compression badly, so its bar is 9 dB against 18 for the
        // smooth and drawn photos. The bars are low and tell the right picture from a wrong one;
        // they do not judge quality.
        EXPECT_GT(testing::psnr_rgb8(to_rgb8(*back), want), kind == PhotoKind::Noise ? 9.0 : 18.0);
      }
    }
  }
  // Without these two, a change that made every target reachable, or none, would leave one branch
  // unchecked and the test would still pass.
  EXPECT_GT(met, 0);
  EXPECT_GT(missed, 0);
}

// jpg and jpeg count as one format in either order, but tif and tiff do not: the names are
// compared, not the formats behind them.
TEST(CompressFile, SmallHelpers) {
  EXPECT_TRUE(is_same_format("jpg", "jpeg"));
  EXPECT_TRUE(is_same_format("jpeg", "jpg"));
  EXPECT_FALSE(is_same_format("tif", "tiff"));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {
TEST(CompressFile, UnchangedCopyUnderTheSourcesNameIsClaimed) {
  // x.png is not made smaller as JPEG, so it is copied as x.png; that name is
  // already another output of the same batch, so the copy takes the next free one.
  TempDir t;
  fs::path src = t / "x.png";
  write(src, full_png(flat(32, 32)));
  OutputRegistry claims;
  // The claim stands in for the other output of the batch. The test writes no file at that path
  // itself, so it is the registry that makes the copy move on to "x (1).png".
  ASSERT_TRUE(claims.claim(t / "out" / "x.png"));
  CompressFileEnv env;
  // The environment holds a pointer, so the registry must live until compress_file has returned.
  env.claims = &claims;
  json opts = {{"outputFormat", "jpeg"}, {"onlyIfSmaller", true}, {"keepOriginalFilename", true}};
  auto r = testing::as_json(
      compress_file(src.string(), "x.png", (t / "out").string(), read_compression_options(opts), std::nullopt, env));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["copiedAsIs"], true);
  EXPECT_EQ((*r)["compressedFilePath"], (t / "out" / "x (1).png").string());
  EXPECT_EQ(slurp(t / "out" / "x (1).png"), slurp(src));
}
// A large photo kept as JPEG is decoded once and encoded once when the first encoding is smaller;
// only an encoding that is not smaller earns the quality steps.
TEST(CompressFileJpeg, LargePhotoToJpegIsDecodedAndEncodedOnce) {
  TempDir t;
  const std::uint32_t w = 3000, h = 2000;  // a photo's size, at a test's pace
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = ColorType::RGB8;
  img.data.resize(std::size_t{w} * h * 3);
  // Two gentle ramps with a little noise on top, nearer to a photo than flat colour or pure noise.
  // The ramps multiply before they divide, because x / w in whole numbers would be 0 everywhere;
  // the last column gives 2999 * 180 / 3000 = 179.
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t k = 0; k < 3; ++k)
        img.data[(std::size_t{y} * w + x) * 3 + k] =
            static_cast<std::uint8_t>(x * 180 / w + y * 60 / h + k * 10 + (rng() & 7));
  struct Case {
    int source_quality, quality;
    bool once;
  };
  // From 92 down to 75 the first encoding is already smaller, so one is enough. From 40 up to 80
  // it is larger, so lower qualities have to be tried.
  for (const Case& c : std::vector<Case>{{92, 75, true}, {40, 80, false}}) {
    SCOPED_TRACE(std::to_string(c.source_quality) + " to " + std::to_string(c.quality));
    auto src = encode_image_bytes(img, ImageFormat::JPEG, static_cast<std::uint8_t>(c.source_quality));
    ASSERT_TRUE(src.ok());
    const fs::path in = t / ("photo" + std::to_string(c.source_quality) + ".jpg");
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before compress_file opens the file.
    std::ofstream(in, std::ios::binary) << *src;
    // Set to zero after the source was encoded, since that encode and those of earlier tests go
    // through the same counters.
    jpeg_encodes = 0;
    jpeg_decodes = 0;
    auto r = compress_file(in.string(), in.filename().string(), (t / "out").string(),
                           read_compression_options(json{{"outputFormat", "jpeg"}, {"quality", c.quality}}));
    ASSERT_TRUE(r.ok()) << r.error();
    // One decode is expected in both cases: the quality steps must work from the pixels already in
    // memory and not read the file again.
    EXPECT_EQ(jpeg_decodes.load(), 1);
    if (c.once) EXPECT_EQ(jpeg_encodes.load(), 1);
    else EXPECT_GT(jpeg_encodes.load(), 1);  // 80 is larger than a source at 40: the steps go on
  }
}

// A watched file still being written: with a whole source asked for, a JPEG, PNG or PDF cut
// short is refused as incomplete and leaves nothing; a batch's read of it is unchanged.
TEST(CompressFile, ASourceThatMustBeWhole) {
  TempDir t;
  auto jpeg = encode_image_bytes(testing::gradient(200, 150), ImageFormat::JPEG, 95);
  auto png = encode_image_bytes(testing::gradient(200, 150), ImageFormat::PNG, 100);
  ASSERT_TRUE(jpeg.ok() && png.ok());
  // Stops in the middle of the second object, so the cross-reference table, the trailer and the
  // end marker are all absent.
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages";
  const json opts = {{"outputFormat", "jpeg"}, {"quality", 80}};
  CompressFileEnv whole;
  whole.whole_source = true;
  // Half of a JPEG has lost its end marker and half of a PNG its IEND chunk, while the beginnings
  // of both are still well formed. Looking at the first bytes alone would not show that they are
  // cut.
  const struct {
    const char* name;
    std::string bytes;
  } cut[] = {{"a.jpg", jpeg->substr(0, jpeg->size() / 2)}, {"b.png", png->substr(0, png->size() / 2)}, {"c.pdf", pdf}};
  for (const auto& c : cut) {
    SCOPED_TRACE(c.name);
    const fs::path src = t / "in" / c.name;
    fs::create_directories(src.parent_path());
    std::ofstream(src, std::ios::binary) << c.bytes;
    // The strict runs have an output folder of their own, so the tolerant run below cannot put a
    // file where emptiness is checked.
    auto r = compress_file(src.string(), c.name, (t / "out-whole").string(), read_compression_options(opts),
                           std::nullopt, whole);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The file is incomplete");
    // A kind of its own lets a caller tell a file that is still arriving from one that has really
    // failed.
    EXPECT_EQ(r.error_kind(), ErrorKind::IncompleteSource);
    // The folder may or may not have been created, but it must hold nothing. It is shared by the
    // three cases, so a file left by an earlier one would show up here as well.
    EXPECT_TRUE(!fs::exists(t / "out-whole") || fs::is_empty(t / "out-whole"));
    // Read as far as it goes (or preserved), as before.
    auto tolerated = compress_file(src.string(), c.name, (t / "out").string(), read_compression_options(opts));
    EXPECT_TRUE(tolerated.ok()) << (tolerated.ok() ? "" : tolerated.error());
  }
  const fs::path full = t / "in" / "full.jpg";
  // The same JPEG in full passes under the same strict setting, which shows that the refusals
  // above come from the cut and not from the setting itself.
  std::ofstream(full, std::ios::binary) << *jpeg;
  EXPECT_TRUE(compress_file(full.string(), "full.jpg", (t / "out-whole").string(), read_compression_options(opts),
                            std::nullopt, whole)
                  .ok());
}

}  // namespace
}  // namespace qv
