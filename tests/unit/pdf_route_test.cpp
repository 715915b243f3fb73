// PDF documents through compress_file: each ending of the PDF outcome, damaged
// documents, and realistic photo documents made from Debian's wallpapers.
#include <gtest/gtest.h>

#include "commands/compression/job_estimate.h"
#include "core/fs.h"
#include "engine/pdf/recompress_pdf.h"
#include "engine/pipeline/compress_file.h"
#include "unit/support/file_result.h"
#include "unit/support/files.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::json;
using namespace qv::testing;

namespace {

using qv::testing::shrinking_pdf;

using qv::testing::settled_pdf;

// Renders the first page of both documents and lets the mean pixel difference stay below 6.0,
// since re-encoded JPEGs never match exactly. Later pages are not compared. A failed ASSERT here
// returns from this helper only, so the calling test runs on.
void expect_renders_like(const fs::path& a, const fs::path& b, const fs::path& dir) {
  auto ra = render_first_page(a, dir), rb = render_first_page(b, dir);
  ASSERT_TRUE(ra && rb);
  EXPECT_LT(mean_difference(*ra, *rb), 6.0);
}

}  // namespace

TEST(PdfRoute, SmallerDocumentGoesToTheOutputFolder) {
  TempDir t;
  fs::create_directories(t / "src");
  fs::path src = t / "src/doc.pdf";
  shrinking_pdf(src);
  // Read before the call, because these bytes serve twice: as the size the result must report and
  // as proof that the source was not touched.
  std::string before = *qv::read_file(src);
  auto r = qv::testing::as_json(qv::compress_file(src.string(), "doc.pdf", (t / "out").string(),
                                                  qv::read_compression_options({{"keepTimestamps", true}})));
  ASSERT_TRUE(r.ok()) << r.error();
  const json& j = *r;
  // Nothing in the test creates the out folder, so compress_file has to make it.
  fs::path out = t / "out/doc.pdf";
  EXPECT_EQ(j["compressedFilePath"], out.string());
  EXPECT_EQ(j["compressedFileSize"], fs::file_size(out));
  EXPECT_LT(j["compressedFileSize"].get<std::uint64_t>(), before.size());
  EXPECT_EQ(j["originalFileSize"], before.size());
  // The percentage is reported as a whole number: 41.0 passes the rounding check, 41.3 would not.
  // It must also be above zero, so a saving that rounds down to 0 fails.
  double saved = j["savedPercentage"].get<double>();
  EXPECT_EQ(saved, std::round(saved));
  EXPECT_GT(saved, 0.0);
  EXPECT_EQ(j["skipped"], false);
  EXPECT_EQ(j["copiedAsIs"], false);
  EXPECT_EQ(j["reason"], "");
  EXPECT_EQ(j["dimensionsBefore"], (json{{"width", 0}, {"height", 0}, {"format", "pdf"}}));
  EXPECT_EQ(j["dimensionsAfter"], (json{{"width", 0}, {"height", 0}, {"format", "pdf"}}));
  EXPECT_EQ(j["originalFormat"], "pdf");
  EXPECT_EQ(j["actualOutputFormat"], "pdf");
  // Pins the whole set of result fields, including those not named above, so adding or dropping
  // one fails here. The lookups cannot change the count because j is const and operator[] then
  // inserts nothing.
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(*qv::read_file(src), before);
  // Holds because keepTimestamps is on; without it the output would carry the time it was written.
  EXPECT_EQ(fs::last_write_time(out), fs::last_write_time(src));
  EXPECT_EQ(qpdf_check(out), 0);
  expect_renders_like(src, out, t.path());
}

// A document that cannot shrink still succeeds, as skipped. The table varies what is left behind:
// a copy in the output folder, or nothing when copying is off or the mode is in place.
TEST(PdfRoute, NotSmallerEndings) {
  struct Cell {
    const char* name;
    json options;
    bool copied;
    // Whether compressedFilePath names the copy or, with no copy made, the source itself.
    bool reported_is_output;
    std::vector<std::string> out;
  } cells[] = {
      {"copy on", json::object(), true, true, {"doc.pdf"}},
      {"copy off", {{"copyUncompressed", false}}, false, false, {}},
      {"in place", {{"outputMode", "inplace"}}, false, false, {}},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directories(t / "src");
    fs::path src = t / "src/doc.pdf";
    // The scratch file sits outside src, so the listing of src below can demand doc.pdf alone.
    settled_pdf(src, t / "scratch.pdf");
    std::string before = *qv::read_file(src);
    auto r = qv::testing::as_json(
        qv::compress_file(src.string(), "doc.pdf", (t / "out").string(), qv::read_compression_options(c.options)));
    ASSERT_TRUE(r.ok()) << r.error();
    const json& j = *r;
    EXPECT_EQ(j["skipped"], true);
    EXPECT_EQ(j["copiedAsIs"], c.copied);
    EXPECT_EQ(j["compressedFileSize"], before.size());
    EXPECT_EQ(j["originalFileSize"], before.size());
    EXPECT_EQ(j["savedPercentage"], 0.0);
    EXPECT_EQ(j["reason"], "PDF already optimized");
    EXPECT_EQ(j["compressedFilePath"], c.reported_is_output ? (t / "out/doc.pdf").string() : src.string());
    // Comparing complete listings also catches a work file left behind in either folder.
    EXPECT_EQ(names_in(t / "out"), c.out);
    EXPECT_EQ(names_in(t / "src"), std::vector<std::string>{"doc.pdf"});
    EXPECT_EQ(*qv::read_file(src), before);
    if (c.copied) { EXPECT_EQ(*qv::read_file(t / "out/doc.pdf"), before); }
  }
}

TEST(PdfRoute, InPlaceSmallerReplacesTheDocument) {
  TempDir t;
  fs::path src = t / "doc.pdf";
  shrinking_pdf(src);
  // The source is about to be overwritten, so a copy is kept to compare the rendering against.
  fs::copy_file(src, t / "original.pdf");
  auto size = fs::file_size(src);
  auto r = qv::testing::as_json(
      qv::compress_file(src.string(), "doc.pdf", "", qv::read_compression_options({{"outputMode", "inplace"}})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["compressedFilePath"], src.string());
  EXPECT_LT(fs::file_size(src), size);
  // Listed before the render helper is handed this same folder, so the names are just what
  // compress_file left.
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"doc.pdf", "original.pdf"}));
  EXPECT_EQ(qpdf_check(src), 0);
  expect_renders_like(t / "original.pdf", src, t.path());
}

TEST(PdfRoute, DamagedDocumentIsPreserved) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "folder");
    TempDir t;
    fs::create_directories(t / "src");
    fs::path whole = t / "whole.pdf", src = t / "src/doc.pdf";
    shrinking_pdf(whole);
    std::string bytes = *qv::read_file(whole);
    // A PDF ends with the offset of its cross-reference table and an end marker. Losing the last
    // 200 bytes removes both while most of the content stays.
    std::ofstream(src, std::ios::binary) << bytes.substr(0, bytes.size() - 200);
    std::string before = *qv::read_file(src);
    json opts = in_place ? json{{"outputMode", "inplace"}} : json::object();
    auto r = qv::testing::as_json(
        qv::compress_file(src.string(), "doc.pdf", (t / "out").string(), qv::read_compression_options(opts)));
    ASSERT_TRUE(r.ok()) << r.error();
    // Damage is reported through the reason of a successful, skipped result, not as an error.
    EXPECT_EQ((*r)["reason"], qv::kUnreadablePdfReason);
    EXPECT_EQ((*r)["skipped"], true);
    EXPECT_EQ(*qv::read_file(src), before);
    EXPECT_EQ(names_in(t / "src"), std::vector<std::string>{"doc.pdf"});
    // With an output folder the damaged document is still copied there byte for byte, unlike bytes
    // that are no PDF at all, which get no output.
    if (!in_place) {
      EXPECT_EQ((*r)["compressedFilePath"], (t / "out/doc.pdf").string());
      EXPECT_EQ(*qv::read_file(t / "out/doc.pdf"), before);
    }
  }
}

TEST(PdfRoute, RealisticPhotoDocuments) {
  const fs::path bg = "/usr/share/backgrounds/mate";
  const std::vector<fs::path> photos = {bg / "nature/FreshFlower.jpg", bg / "nature/GreenMeadow.jpg",
                                        bg / "desktop/GreenTraditional.jpg"};
  // One absent photo skips the whole test, since both documents are built from this set.
  for (auto& p : photos)
    if (!fs::exists(p)) GTEST_SKIP() << "mate-backgrounds is not installed";
  TempDir t;
  // A photo under the size floor among them.
  fs::path small = t / "small.jpg";
  {
    auto px = noisy_pixels(40, 30, 3, 9, 5);
    std::ofstream(small, std::ios::binary) << jpeg_bytes(px, 40, 30, 3, 70);
  }
  // Guards the fixture: an image needs at least 10241 bytes to be re-encoded, so this one must
  // stay below that to stand for the images left alone.
  ASSERT_LT(fs::file_size(small), qv::PDF_IMAGE_MIN_BYTES);
  struct Doc {
    const char* name;
    std::vector<fs::path> pages;
  } docs[] = {
      {"album.pdf", {photos[0], small, photos[1]}},
      {"single.pdf", {photos[2]}},
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.name);
    fs::path src = t / d.name;
    // img2pdf embeds JPEGs without re-encoding them, so the document holds the photos' own
    // streams.
    std::string cmd = "img2pdf";
    for (auto& p : d.pages) cmd += " " + shell_quote(p.string());
    ASSERT_EQ(run_quiet(cmd + " -o " + shell_quote(src.string())), 0);
    auto r = qv::testing::as_json(
        qv::compress_file(src.string(), d.name, (t / "out").string(), qv::read_compression_options(json::object())));
    ASSERT_TRUE(r.ok()) << r.error();
    const json& j = *r;
    EXPECT_EQ(j["originalFormat"], "pdf");
    fs::path out = j["compressedFilePath"].get<std::string>();
    // Whether these photos shrink depends on the installed files, so either ending is accepted,
    // but each must be consistent: an identical copy when skipped, a smaller file otherwise.
    if (j["skipped"] == true) {
      EXPECT_EQ(j["reason"], "PDF already optimized");
      EXPECT_EQ(*qv::read_file(out), *qv::read_file(src));
    } else {
      EXPECT_LT(fs::file_size(out), fs::file_size(src));
    }
    EXPECT_EQ(qpdf_check(out), 0);
    QPDF a, b;
    a.processFile(src.c_str());
    b.processFile(out.c_str());
    // The page count covers the later pages, which the rendering comparison does not look at.
    EXPECT_EQ(a.getAllPages().size(), b.getAllPages().size());
    expect_renders_like(src, out, t.path());
  }
}

// Bytes named .pdf that are no PDF end as Preserved, and no file under a .pdf name holds
// anything but a PDF: an image among them is never re-encoded under that name.
TEST(PdfRoute, OtherBytesNamedPdfArePreservedWithoutAnOutput) {
  auto px = noisy_pixels(160, 120, 3, 5);
  std::string png;
  {
    TempDir scratch;
    // A PNG made by FFmpeg from a JPEG of the same picture.
    write(scratch / "in.jpg", jpeg_bytes(px, 160, 120, 3, 95));
    ASSERT_EQ(run_quiet("ffmpeg -v error -y -i " + shell_quote((scratch / "in.jpg").string()) + " " +
                        shell_quote((scratch / "out.png").string())),
              0);
    png = *qv::read_file(scratch / "out.png");
  }
  std::string noise(20000, '\0');
  // A fixed formula, so a failure repeats. The first two bytes are 0x00 and 0xBB, so the data does
  // not begin with a PDF header.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png", png}, {"jpeg", jpeg_bytes(px, 160, 120, 3, 100)}, {"random", noise}};
  for (const auto& [what, bytes] : cases) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(what + (in_place ? " in place" : " to a folder"));
      TempDir t;
      const fs::path src = t / "src/scan.pdf";
      write(src, bytes);
      // At quality 60 the quality 100 JPEG would shrink if it were treated as an image, so
      // skipping it cannot be put down to a lack of savings.
      json opts = {{"quality", 60}};
      if (in_place) opts["outputMode"] = "inplace";
      auto r = qv::testing::as_json(
          qv::compress_file(src.string(), "scan.pdf", (t / "out").string(), qv::read_compression_options(opts)));
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)["reason"], qv::kUnreadablePdfReason) << r->dump();
      EXPECT_EQ((*r)["skipped"], true);
      // Asked with contains, because operator[] on this non-const object would insert the missing
      // key.
      EXPECT_FALSE(r->contains("actualOutputFormat"));
      EXPECT_EQ((*r)["compressedFilePath"], src.string());
      EXPECT_EQ((*r)["compressedFileSize"], bytes.size());
      EXPECT_EQ(*qv::read_file(src), bytes);
      EXPECT_EQ(names_in(t / "src"), std::vector<std::string>{"scan.pdf"});
      EXPECT_TRUE(names_in(t / "out").empty());  // none when the folder was not made
    }
  }
}

// A batch admits a PDF job with the memory its largest image's recompression holds, beside the
// document's own; an image past the decode limit is never decoded and adds nothing.
TEST(PdfRoute, BatchEstimateHoldsTheLargestImage) {
  TempDir t;
  // The stream takes 200,000 bytes but decodes to 1200 x 900 x 3 = 3,240,000, so an estimate based
  // on file length alone falls far short.
  const std::string image = jpeg_of_size(1200, 900, 3, 200000, 6);
  write_pdf(t / "doc.pdf", {{image, 1200, 900}, {jpeg_of_size(300, 200, 3, 40000, 7), 300, 200}});
  const std::uint64_t length = fs::file_size(t / "doc.pdf");
  const auto e = qv::estimate_job((t / "doc.pdf").string(), qv::read_compression_options(json::object()));
  // A lower bound only: the estimate may hold more than the document and the decoded samples of
  // its largest image, but never less.
  EXPECT_GE(e.memory_bytes, length + 1200u * 900u * 3u);
}
