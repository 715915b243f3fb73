/*
 * Runs the file commands by name, as the page would, and checks the answer as well as what is left
 * on disk or recorded in the fake app. Deleting, opening and size queries work on small files in a
 * temporary folder. The preview tests build pictures in memory, write them, ask for the preview
 * and take the returned data URL apart again to measure or compare the bytes. Refusals come in two
 * forms: some commands answer with an error, while previews, dimensions and the clipboard copy
 * succeed with null, zeros or a success flag. Changes to permissions, the working folder or
 * FFmpeg's presence must be undone before later steps rely on them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <fstream>

#include "bridge/bridge.h"
#include "commands/file_ops/file_actions.h"
#include "unit/support/fake_app.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"
#include "unit/support/unprivileged.h"

namespace fs = std::filesystem;
using qv::json;
using qv::testing::as_unprivileged_user;
using qv::testing::FakeApp;
using qv::testing::TempDir;
using qv::testing::write;

namespace {

// An app whose launcher fails with a given text.
class FailingLauncher : public FakeApp {
 public:
  // The kind is given apart from the text, so a test can pair any wording with any kind and see
  // which of the two the command goes by.
  FailingLauncher(std::string text, qv::ErrorKind kind) : text_(std::move(text)), kind_(kind) {}
  qv::Status open_with_default(const std::string& p) override {
    (void)FakeApp::open_with_default(p);  // records the call; its answer is replaced
    return qv::make_error(text_, kind_);
  }

 private:
  std::string text_;
  qv::ErrorKind kind_;
};

}  // namespace

TEST(FileActionsTest, DeleteFile) {
  TempDir tmp;
  FakeApp app;
  write(tmp / "a.jpg", "x");
  write(tmp / "target.jpg", "t");
  fs::create_symlink(tmp / "target.jpg", tmp / "link.jpg");
  fs::create_directories(tmp / "folder");

  // Deletes through the whole dispatch path and hands back the raw result, so a test can tell an
  // error from an answer of true.
  auto del = [&](const fs::path& p) { return qv::dispatch_sync(&app, "delete_file", {{"filePath", p.string()}}); };
  auto r = del(tmp / "a.jpg");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  EXPECT_FALSE(fs::exists(tmp / "a.jpg"));
  r = del(tmp / "a.jpg");  // missing counts as deleted
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  // A folder is refused with an error that names it, and it must still be there afterwards.
  r = del(tmp / "folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Path is not a file: " + (tmp / "folder").string());
  EXPECT_TRUE(fs::is_directory(tmp / "folder"));
  // A link to a file: the link goes, its target stays.
  r = del(tmp / "link.jpg");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::is_symlink(tmp / "link.jpg"));
  EXPECT_TRUE(fs::exists(tmp / "target.jpg"));

  // A file in a folder we may not write to.
  write(tmp / "ro" / "keep.jpg", "k");
  // The other user has to get through the temporary folder to reach the file, so others may read
  // and enter it (mode 0705). Without this the lookup itself would be denied, and the test would
  // pass without ever trying the delete.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Mode 0505: nobody may write in the folder. Removing a file needs write permission on its
  // folder, not on the file, so this is what makes the delete fail.
  fs::permissions(tmp / "ro",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  // The callback's outcome comes back as a plain string, either "ok" or the error text, and is
  // compared once the permissions are restored.
  std::string err = as_unprivileged_user([&] {
    // On the calling thread: a forked child has no runtime threads.
    auto res =
        qv::run_command(*qv::find_command("delete_file"), &app, {{"filePath", (tmp / "ro" / "keep.jpg").string()}});
    return res.ok() ? std::string("ok") : res.error();
  });
  // Gives the owner write permission back before anything is checked; without it an owner other
  // than root could not remove keep.jpg from the folder.
  fs::permissions(tmp / "ro", fs::perms::owner_all);
  EXPECT_EQ(err, "Failed to delete " + (tmp / "ro" / "keep.jpg").string() + ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(tmp / "ro" / "keep.jpg"));
}

TEST(FileActionsTest, OpenFileAndFolder) {
  TempDir tmp;
  write(tmp / "a.jpg", "x");
  FakeApp app;
  for (const char* cmd : {"open_file", "open_output_folder"}) {
    // The two commands name their argument differently, so the key has to follow the command.
    const char* key = std::string(cmd) == "open_file" ? "filePath" : "folderPath";
    // Either command takes either kind of path.
    for (const fs::path& p : {tmp / "a.jpg", tmp.path()}) {
      auto r = qv::dispatch_sync(&app, cmd, {{key, p.string()}});
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, nullptr);
      EXPECT_EQ(app.opened.back(), p.string());
    }
    // A missing path is refused before the launcher is asked, which the count after the loop
    // confirms.
    auto r = qv::dispatch_sync(&app, cmd, {{key, (tmp / "gone.jpg").string()}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Path does not exist: " + (tmp / "gone.jpg").string());
  }
  // Two commands with two existing paths each make four calls; the two missing paths added none.
  EXPECT_EQ(app.opened.size(), 4u);
  // A relative path reaches the launcher as an absolute one.
  auto old = fs::current_path();
  // The working folder belongs to the whole process. It is put back right after the call and
  // before the assertion, since a failed assertion leaves the test and would strand later tests in
  // a temporary folder.
  fs::current_path(tmp.path());
  auto rel = qv::dispatch_sync(&app, "open_file", {{"filePath", "a.jpg"}});
  fs::current_path(old);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(app.opened.back(), (tmp / "a.jpg").string());

  // The kind decides, not the launcher's wording (which follows the user's language).
  struct Case {
    std::string launcher;
    // NoHandler puts the launcher's text in brackets behind a fixed sentence; Failed passes the
    // text on as it is. The German case has none of the English words and must still get the fixed
    // sentence.
    qv::ErrorKind kind;
    std::string expected;
  } cases[] = {
      {"No application is registered as handling this file", qv::ErrorKind::NoHandler,
       "No application is associated with this file (No application is registered as handling this file)"},
      {"Keine Anwendung ist registriert", qv::ErrorKind::NoHandler,
       "No application is associated with this file (Keine Anwendung ist registriert)"},
      {"Failed to execute child process “x” (No such file or directory)", qv::ErrorKind::Failed,
       "Failed to execute child process “x” (No such file or directory)"},
  };
  for (const auto& c : cases) {
    FailingLauncher failing(c.launcher, c.kind);
    auto r = qv::dispatch_sync(&failing, "open_file", {{"filePath", (tmp / "a.jpg").string()}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to open " + (tmp / "a.jpg").string() + ": " + c.expected);
  }
  // Without an app there is no launcher to ask, and the command must answer with an error. Just
  // the beginning is compared, by a search that may match at position 0 alone.
  auto headless = qv::dispatch_sync(nullptr, "open_file", {{"filePath", (tmp / "a.jpg").string()}});
  ASSERT_FALSE(headless.ok());
  EXPECT_EQ(headless.error().rfind("Failed to open ", 0), 0u);
}

TEST(FileActionsTest, SizesAndFolders) {
  TempDir tmp;
  write(tmp / "five.bin", "12345");
  write(tmp / "empty.bin", "");
  fs::create_symlink(tmp / "five.bin", tmp / "link.bin");
  fs::create_directory_symlink(tmp.path(), tmp / "dirlink");
  FakeApp app;
  // Returns the result itself, so the missing file's error can be read from it as well as the
  // sizes.
  auto size = [&](const fs::path& p) { return qv::dispatch_sync(&app, "get_file_size", {{"filePath", p.string()}}); };
  EXPECT_EQ(*size(tmp / "five.bin"), 5);
  EXPECT_EQ(*size(tmp / "empty.bin"), 0);
  EXPECT_EQ(*size(tmp / "link.bin"), 5);  // links followed
  auto missing = size(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  // The bare system error, without the path that the delete and open errors carry.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // Whatever is not a folder answers false and not an error: a file, a missing path, an empty one,
  // and a path that goes on below a regular file. A link to a folder counts as a folder.
  struct Case {
    std::string path;
    bool dir;
  } cases[] = {{tmp.path().string(), true},
               {(tmp / "dirlink").string(), true},
               {(tmp / "five.bin").string(), false},
               {(tmp / "missing").string(), false},
               {"", false},
               {(tmp / "five.bin" / "x").string(), false}};
  for (const auto& c : cases) {
    auto r = qv::dispatch_sync(&app, "check_directory_exists", {{"folderPath", c.path}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.dir) << c.path;
  }
}

// ---- previews, pixel sizes and the clipboard copy ----

#include <openssl/evp.h>
#include <png.h>
#include <webp/encode.h>

#include <future>

#include "commands/file_ops/preview.h"
#include "core/base64.h"
#include "engine/codecs/codecs.h"
#include "engine/ffmpeg/locator.h"

namespace {

// Fills the picture by repeating one pixel. The bytes given must match the channels of the colour
// type, because the buffer size is worked out from their number: 3000x10 with three bytes makes
// 90,000.
qv::DecodedImage solid(std::uint32_t w, std::uint32_t h, qv::ColorType t, std::vector<std::uint8_t> px) {
  qv::DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = t;
  // Widened before multiplying, so the product is not cut to 32 bits for a large picture.
  img.data.resize(static_cast<size_t>(w) * h * px.size());
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = px[i % px.size()];
  return img;
}

// An encoder failure is recorded here and gives an empty string, so the calling test goes on and
// fails at its own checks as well.
std::string jpeg_bytes(std::uint32_t w, std::uint32_t h) {
  auto r = qv::encode_image_bytes(solid(w, h, qv::ColorType::RGB8, {40, 120, 200}), qv::ImageFormat::JPEG, 85);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// A PNG written with libpng itself, so the colour under transparent pixels is kept exactly.
std::string png_of(const qv::DecodedImage& img) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  // Any channel count other than 4 or 3 is written as grey.
  pi.format = qv::channels_of(img.color) == 4   ? PNG_FORMAT_RGBA
              : qv::channels_of(img.color) == 3 ? PNG_FORMAT_RGB
                                                : PNG_FORMAT_GRAY;
  // libpng's two-step use: the first call has no buffer and just reports the size needed, the
  // second writes into a buffer of that size. The row stride of 0 means the rows lie without gaps,
  // as solid() builds them.
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&pi, nullptr, &size, 0, img.data.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0, img.data.data(), 0, nullptr));
  // The second call stores the number of bytes it wrote, so the string is cut to exactly the file.
  out.resize(size);
  return out;
}

std::string webp_bytes(const qv::DecodedImage& rgba) {
  std::uint8_t* out = nullptr;
  // The stride is in bytes, four for each RGBA pixel.
  size_t n = WebPEncodeLosslessRGBA(rgba.data.data(), static_cast<int>(rgba.width), static_cast<int>(rgba.height),
                                    static_cast<int>(rgba.width * 4), &out);
  // Copied before the library's own buffer is released with the matching WebPFree.
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// The decoder counts padding as if it were data, so the padding has to be taken off by hand:
// "Zg==" decodes to 3 bytes, two of them from the equals signs, and the result is cut to 1. Text
// that is not base64 gives a marker which no expected value equals.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Splits "data:<mime>;base64,<payload>" into the mime type and the decoded bytes.
std::pair<std::string, std::string> open_data_url(const std::string& url) {
  const std::string head = "data:";
  // The marker ";base64," is 8 characters long, hence the payload starts at its position plus 8. A
  // string of another shape gives a marker for the type and no bytes, so the comparison fails
  // readably.
  size_t semi = url.find(";base64,");
  if (url.rfind(head, 0) != 0 || semi == std::string::npos) return {"<not a data url>", ""};
  return {url.substr(head.size(), semi - head.size()), base64_decode(url.substr(semi + 8))};
}

using qv::testing::NoFfmpeg;

// Runs without an app. A JSON null means that there is no preview, which is a valid answer; a
// rejected command is recorded as a failure and gives a string that is not a data URL.
json preview(const fs::path& p) {
  auto r = qv::dispatch_sync(nullptr, "get_image_base64", {{"filePath", p.string()}});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : json("<rejected>");
}

}  // namespace

TEST(PreviewTest, Base64AndThumbnailSides) {
  struct B {
    // The vectors cover all three remainders of the length. The last one holds a zero byte, hence
    // its explicit length, and yields the two characters outside letters and digits: 00 FF FE
    // splits into 0, 15, 63 and 62, which is "AP/+".
    std::string in, out;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& v : vectors) EXPECT_EQ(qv::base64_encode(v.in), v.out);
  // 7 MiB leaves a remainder of one byte when split into groups of three, so the round trip of a
  // long input also ends in padding.
  std::string big(7 << 20, 'q');
  EXPECT_EQ(base64_decode(qv::base64_encode(big)), big);

  // The longer side is brought down to 256 and the other follows in proportion: 3000 * 256 / 4000
  // = 192. The result is rounded (10 * 256 / 257 = 9.96 gives 10) but is at least 1, so 3000x10
  // does not lose its height. Sides of 256 or less stay as they are.
  struct S {
    std::uint32_t w, h, tw, th;
  } sides[] = {{4000, 3000, 256, 192}, {3000, 10, 256, 1}, {10, 3000, 1, 256},    {100, 50, 100, 50},
               {256, 256, 256, 256},   {257, 10, 256, 10}, {1000, 1000, 256, 256}};
  for (const auto& s : sides) {
    auto [w, h] = qv::thumbnail_size(s.w, s.h);
    EXPECT_EQ(w, s.tw) << s.w << "x" << s.h;
    EXPECT_EQ(h, s.th) << s.w << "x" << s.h;
  }

  // Each output pixel is the mean of its own block of source pixels.
  qv::DecodedImage img;
  img.width = 4;
  img.height = 2;
  img.color = qv::ColorType::L8;
  // Two rows of four. The left 2x2 block holds 0, 10, 20 and 30 with mean 15, the right one 100,
  // 200, 100 and 0 with mean 100.
  img.data = {0, 10, 100, 200, 20, 30, 100, 0};
  auto small = qv::box_thumbnail(img, 2, 1);
  EXPECT_EQ(small.data, (std::vector<std::uint8_t>{15, 100}));
}

TEST(PreviewTest, ThumbnailsAreMeasured) {
  TempDir tmp;
  write(tmp / "big.jpg", jpeg_bytes(4000, 3000));
  write(tmp / "strip.png", png_of(solid(3000, 10, qv::ColorType::RGB8, {9, 9, 9})));
  write(tmp / "grey.png", png_of(solid(300, 600, qv::ColorType::L8, {77})));
  write(tmp / "photo", jpeg_bytes(64, 48));  // no extension: decoded by content
  write(tmp / "wide.webp", webp_bytes(solid(600, 300, qv::ColorType::RGBA8, {10, 200, 10, 128})));
  // JPEG bytes under a PNG name: the thumbnail has to come from the content, since the extension
  // would pick the wrong decoder.
  write(tmp / "misnamed.png", jpeg_bytes(500, 250));

  struct Case {
    const char* file;
    std::uint32_t w, h;
  } cases[] = {{"big.jpg", 256, 192}, {"strip.png", 256, 1},   {"grey.png", 128, 256},
               {"photo", 64, 48},     {"wide.webp", 256, 128}, {"misnamed.png", 256, 128}};
  for (const auto& c : cases) {
    // The sizes are read from the returned JPEG's own header, so a file passed through unscaled
    // would show its source size and fail.
    json url = preview(tmp / c.file);
    ASSERT_TRUE(url.is_string()) << c.file;
    auto [mime, bytes] = open_data_url(url.get<std::string>());
    EXPECT_EQ(mime, "image/jpeg") << c.file;
    auto header = qv::read_image_header(bytes);
    ASSERT_TRUE(header.ok()) << c.file;
    EXPECT_EQ(header->format, qv::ImageFormat::JPEG) << c.file;
    EXPECT_EQ(header->width, c.w) << c.file;
    EXPECT_EQ(header->height, c.h) << c.file;
  }
}

TEST(PreviewTest, TransparentPixelsShowTheColourUnderTheAlpha) {
  TempDir tmp;
  // Left half opaque blue, right half fully transparent red.
  qv::DecodedImage img = solid(100, 50, qv::ColorType::RGBA8, {0, 0, 255, 255});
  for (std::uint32_t y = 0; y < 50; ++y)
    for (std::uint32_t x = 50; x < 100; ++x) {
      // Four bytes a pixel in rows of 100. Colour and alpha are set apart: red stays stored under
      // an alpha of 0.
      std::uint8_t* p = &img.data[(y * 100 + x) * 4];
      p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;
    }
  write(tmp / "alpha.png", png_of(img));
  json url = preview(tmp / "alpha.png");
  ASSERT_TRUE(url.is_string());
  auto [mime, bytes] = open_data_url(url.get<std::string>());
  EXPECT_EQ(mime, "image/jpeg");
  auto decoded = qv::decode_image(bytes);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->width, 100u);  // not enlarged, not shrunk
  ASSERT_EQ(decoded->height, 50u);
  auto rgb = qv::to_rgb8(*decoded);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &rgb.data[(y * 100 + x) * 3]; };
  // Both samples lie well inside their halves, away from the edge at x = 50 where JPEG mixes the
  // colours, and the limits leave room for its losses. Blending would show: over white the right
  // half would have blue near 255, over black red near 0.
  EXPECT_GT(at(80, 25)[0], 200);
  EXPECT_LT(at(80, 25)[2], 60);
  EXPECT_LT(at(20, 25)[0], 60);
  EXPECT_GT(at(20, 25)[2], 200);
}

TEST(PreviewTest, FilesEmbeddedUnchangedOrRefused) {
  TempDir tmp;
  NoFfmpeg no_ffmpeg;  // as on a machine without it; keeps the test quick
  std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>" + std::string(5000, ' ') + "</svg>";
  write(tmp / "logo.svg", svg);
  write(tmp / "huge.svg", std::string(3 << 20, ' '));
  write(tmp / "empty.png", "");
  write(tmp / "noise", "not an image at all");
  // One byte over the limit is refused and exactly the limit is still embedded, so this pair fixes
  // the limit as inclusive.
  write(tmp / "big-noise.png", std::string(qv::PREVIEW_RAW_LIMIT + 1, 'n'));
  write(tmp / "edge-noise.gif", std::string(qv::PREVIEW_RAW_LIMIT, 'n'));

  auto [svg_mime, svg_bytes] = open_data_url(preview(tmp / "logo.svg").get<std::string>());
  EXPECT_EQ(svg_mime, "image/svg+xml");
  EXPECT_EQ(svg_bytes, svg);
  EXPECT_EQ(preview(tmp / "huge.svg"), nullptr);
  EXPECT_EQ(preview(tmp / "empty.png"), nullptr);
  EXPECT_EQ(preview(tmp / "missing.jpg"), nullptr);
  EXPECT_EQ(preview(tmp / "big-noise.png"), nullptr);
  auto [edge_mime, edge_bytes] = open_data_url(preview(tmp / "edge-noise.gif").get<std::string>());
  EXPECT_EQ(edge_mime, "image/gif");
  EXPECT_EQ(edge_bytes.size(), qv::PREVIEW_RAW_LIMIT);
  // With no extension to go by, the bytes are labelled image/jpeg.
  auto [noise_mime, noise_bytes] = open_data_url(preview(tmp / "noise").get<std::string>());
  EXPECT_EQ(noise_mime, "image/jpeg");
  EXPECT_EQ(noise_bytes, "not an image at all");

  // Undecodable small files keep their bytes under the MIME type of their extension.
  struct M {
    // The extension is matched without regard to case, as TIFF shows; jxl and heic get the same
    // image/jpeg label as a file without an extension.
    const char* ext;
    const char* mime;
  } mimes[] = {{"png", "image/png"},  {"gif", "image/gif"},   {"bmp", "image/bmp"},   {"ico", "image/x-icon"},
               {"tif", "image/tiff"}, {"TIFF", "image/tiff"}, {"webp", "image/webp"}, {"avif", "image/avif"},
               {"jxl", "image/jpeg"}, {"heic", "image/jpeg"}};
  for (const auto& m : mimes) {
    fs::path p = tmp / (std::string("junk.") + m.ext);
    write(p, "junk bytes " + std::string(m.ext));
    json url = preview(p);
    ASSERT_TRUE(url.is_string()) << m.ext;
    auto [mime, bytes] = open_data_url(url.get<std::string>());
    EXPECT_EQ(mime, m.mime) << m.ext;
    EXPECT_EQ(bytes, "junk bytes " + std::string(m.ext));
  }
  // A HEIC file nothing can decode comes back as its own bytes.
  std::string heic = std::string(
                         "\0\0\0\x18"
                         "ftypheic\0\0\0\0mif1heic",
                         24) +
                     std::string(1 << 20, 'h');
  // The first 24 bytes are a file type box whose size field, 0x18, is its own length. They contain
  // zero bytes, so the literal above is given its length instead of ending at the first zero.
  write(tmp / "IMG_1.HEIC", heic);
  auto [heic_mime, heic_bytes] = open_data_url(preview(tmp / "IMG_1.HEIC").get<std::string>());
  EXPECT_EQ(heic_mime, "image/jpeg");
  EXPECT_EQ(heic_bytes, heic);
}

TEST(PreviewTest, PdfIsNeverRead) {
  TempDir tmp;
  // A FIFO without a writer: any open for reading would block.
  fs::path pdf = tmp / "report.pdf";
  ASSERT_EQ(mkfifo(pdf.c_str(), 0600), 0);
  // Runs on another thread, because a preview that opened the FIFO would hang the test itself.
  auto fut = std::async(std::launch::async, [&] { return preview(pdf); });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The future from std::async waits for its task when destroyed, so a failure that just
    // returned would hang. Opening the write end releases a blocked reader, and closing it gives
    // that reader the end of the file. Without a reader the non-blocking open fails at once, hence
    // the check.
    int fd = ::open(pdf.c_str(), O_WRONLY | O_NONBLOCK);  // let a stuck reader go
    if (fd >= 0) ::close(fd);
    FAIL() << "the PDF was opened";
  }
  EXPECT_EQ(fut.get(), nullptr);
}

TEST(PreviewTest, Dimensions) {
  TempDir tmp;
  write(tmp / "big.jpg", jpeg_bytes(4000, 3000));
  write(tmp / "strip.png", png_of(solid(3000, 10, qv::ColorType::RGB8, {1, 2, 3})));
  write(tmp / "misnamed.png", jpeg_bytes(320, 200));  // the header read by extension fails; FFmpeg answers
  write(tmp / "notes.txt", "hello");
  // A size that cannot be found is answered as 0x0, not as an error. The misnamed file appears
  // twice: 320x200 with FFmpeg and 0x0 without it.
  struct Case {
    const char* file;
    std::uint32_t w, h;
    bool ffmpeg;
  } cases[] = {{"big.jpg", 4000, 3000, true}, {"strip.png", 3000, 10, true}, {"misnamed.png", 320, 200, true},
               {"notes.txt", 0, 0, true},     {"missing.jpg", 0, 0, false},  {"misnamed.png", 0, 0, false}};
  for (const auto& c : cases) {
    // An optional, so that FFmpeg is hidden for one turn of the loop and found again in the next.
    std::optional<NoFfmpeg> no_ffmpeg;
    if (!c.ffmpeg) no_ffmpeg.emplace();
    auto r = qv::dispatch_sync(nullptr, "get_image_dimensions", {{"filePath", (tmp / c.file).string()}});
    ASSERT_TRUE(r.ok()) << c.file;
    EXPECT_EQ(*r, json({{"height", c.h}, {"width", c.w}})) << c.file;
  }
}

TEST(PreviewTest, CopyToClipboard) {
  TempDir tmp;
  qv::DecodedImage img = solid(20, 10, qv::ColorType::RGBA8, {1, 2, 3, 200});
  write(tmp / "small.png", png_of(img));
  // A valid PNG signature followed by junk, so the file looks like a PNG and fails in the decoder.
  write(tmp / "corrupt.png", "\x89PNG\r\n\x1a\n garbage");
  // Failures of the copy travel inside the answer as success false with an error text. The command
  // itself is expected to succeed in each case.
  auto copy = [](qv::AppHandle* app, const fs::path& p) {
    auto r = qv::dispatch_sync(app, "copy_file_to_clipboard", {{"filePath", p.string()}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : json();
  };
  FakeApp app;
  EXPECT_EQ(copy(&app, tmp / "small.png"), json({{"success", true}}));
  ASSERT_TRUE(app.clipboard.has_value());
  EXPECT_EQ(app.clipboard->width, 20u);
  EXPECT_EQ(app.clipboard->height, 10u);
  // The pixels arrive as RGBA with their alpha of 200 unchanged, not blended or multiplied.
  EXPECT_EQ(app.clipboard->pixels, img.data);

  // A second app with an empty clipboard, so the later check shows that the failed copy put
  // nothing there.
  FakeApp other;
  json bad = copy(&other, tmp / "corrupt.png");
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(bad["error"].is_string() && !bad["error"].get<std::string>().empty());
  EXPECT_FALSE(other.clipboard.has_value());  // untouched after a decode failure
  EXPECT_EQ(copy(&other, tmp / "missing.png"), json({{"error", "File does not exist"}, {"success", false}}));
  other.clipboard_write_fails = true;
  EXPECT_EQ(copy(&other, tmp / "small.png"), json({{"error", "clipboard unavailable"}, {"success", false}}));
  EXPECT_EQ(copy(nullptr, tmp / "small.png")["success"], false);
}
