// Image recompression inside PDFs: which images are re-encoded, what their
// dictionaries become, and that every output is sound and looks like its source.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "engine/pdf/pdf_jpeg.h"
#include "engine/pdf/recompress_pdf.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace qv::testing;

namespace {

std::string big_jpeg(int comps, unsigned seed = 1) {
  auto px = noisy_pixels(128, 128, comps, seed);
  return jpeg_bytes(px, 128, 128, comps, 100);
}

struct Cell {
  const char* name;
  PdfImage image;
  bool replaced;
  int components = 3;  // of the re-encoded JPEG
};

}  // namespace

TEST(PdfRecompress, ImageTable) {
  TempDir t;
  const std::string rgb = big_jpeg(3), grey = big_jpeg(1), cmyk = big_jpeg(4);
  const std::string at_floor = jpeg_of_size(64, 64, 3, qv::PDF_IMAGE_MIN_BYTES - 1);
  const std::string over_floor = jpeg_of_size(64, 64, 3, qv::PDF_IMAGE_MIN_BYTES);
  ASSERT_EQ(at_floor.size(), 10240u);
  ASSERT_EQ(over_floor.size(), 10241u);
  auto poor_px = noisy_pixels(320, 320, 3, 7);
  const std::string poor = jpeg_bytes(poor_px, 320, 320, 3, 50);  // 4:2:0 at 50: grows at 75 without subsampling
  ASSERT_GE(poor.size(), qv::PDF_IMAGE_MIN_BYTES);
  const std::string truncated = rgb.substr(0, rgb.size() * 2 / 3);
  ASSERT_GE(truncated.size(), qv::PDF_IMAGE_MIN_BYTES);

  std::vector<Cell> cells = {
      {"exactly 10240 bytes", {at_floor, 64, 64}, false},
      {"10241 bytes", {over_floor, 64, 64}, true},
      {"re-encode would grow", {poor, 320, 320}, false},
      {"filter array of one", {rgb, 128, 128, "[/DCTDecode]"}, true},
      {"deflated JPEG", {deflate(rgb), 128, 128, "[/FlateDecode /DCTDecode]"}, false},
      {"grey stays grey", {grey, 128, 128, "/DCTDecode", "/DeviceGray"}, true, 1},
      {"ICC-based RGB", {rgb, 128, 128, "/DCTDecode", "icc3"}, true},
      {"CMYK", {cmyk, 128, 128, "/DCTDecode", "/DeviceCMYK"}, false},
      {"Decode array", {rgb, 128, 128, "/DCTDecode", "/DeviceRGB", "/Decode [1 0 1 0 1 0]"}, false},
      {"ColorTransform 0", {rgb, 128, 128, "/DCTDecode", "/DeviceRGB", "/DecodeParms << /ColorTransform 0 >>"}, false},
      {"ColorTransform 1", {rgb, 128, 128, "/DCTDecode", "/DeviceRGB", "/DecodeParms << /ColorTransform 1 >>"}, true},
      {"grey JPEG declared RGB", {grey, 128, 128, "/DCTDecode", "/DeviceRGB"}, false},
      {"truncated JPEG", {truncated, 128, 128}, false},
  };

  int n = 0;
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    fs::path src = t / ("src" + std::to_string(n) + ".pdf");
    fs::path out = t / ("out" + std::to_string(n) + ".pdf");
    ++n;
    write_pdf(src, {c.image});
    auto r = qv::recompress_pdf_report(src, out);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->images_replaced, c.replaced ? 1 : 0);
    const bool damaged = std::string(c.name) == "truncated JPEG";
    // qpdf flags the damaged JPEG of the source itself; the output adds nothing to that.
    EXPECT_EQ(qpdf_check(out), damaged ? qpdf_check(src) : 0);

    QPDF doc;
    doc.processFile(out.c_str());
    auto imgs = page_images(doc);
    ASSERT_EQ(imgs.size(), 1u);
    auto im = imgs[0];
    if (c.replaced) {
      EXPECT_LT(im.raw.size(), c.image.data.size());
      EXPECT_TRUE(im.dict.getKey("/Filter").isName());
      EXPECT_EQ(im.dict.getKey("/Filter").getName(), "/DCTDecode");
      EXPECT_FALSE(im.dict.hasKey("/DecodeParms"));
      EXPECT_EQ(im.dict.getKey("/Length").getIntValue(), static_cast<long long>(im.raw.size()));
      auto info = qv::pdf::read_jpeg_info(im.raw);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->components, c.components);
      EXPECT_EQ(static_cast<int>(info->width), c.image.width);
    } else {
      EXPECT_EQ(im.raw, c.image.data) << "left exactly as it was";
    }
    if (!c.replaced) continue;  // the same bytes render the same
    auto before = render_first_page(src, t.path());
    auto after = render_first_page(out, t.path());
    ASSERT_TRUE(before && after);
    EXPECT_LT(mean_difference(*before, *after), 6.0);
  }
}

// Many images of one document are re-encoded side by side: each comes out as it would on
// its own, whatever order they finished in.
TEST(PdfRecompress, ImagesOfOneDocumentTogether) {
  TempDir t;
  std::vector<PdfImage> images;
  for (unsigned seed = 1; seed <= 7; ++seed) images.push_back({big_jpeg(3, seed), 128, 128});
  auto poor_px = noisy_pixels(320, 320, 3, 7);
  images.push_back({jpeg_bytes(poor_px, 320, 320, 3, 50), 320, 320});  // grows: stays
  images.push_back({big_jpeg(1, 9), 128, 128, "/DCTDecode", "/DeviceGray"});
  const fs::path src = t / "many.pdf";
  write_pdf(src, images);
  auto r = qv::recompress_pdf_report(src, t / "a.pdf");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->images_seen, 9);
  EXPECT_EQ(r->images_replaced, 8);

  QPDF doc;
  doc.processFile((t / "a.pdf").c_str());
  auto out = page_images(doc);
  ASSERT_EQ(out.size(), images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    auto px = qv::pdf::decode_jpeg(images[i].data);
    ASSERT_TRUE(px.has_value());
    auto fresh = qv::pdf::encode_jpeg(*px, qv::PDF_JPEG_QUALITY);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(out[i].raw, fresh->size() < images[i].data.size() ? *fresh : images[i].data);
  }
}

TEST(PdfRecompress, DamagedOrMissingDocumentsFail) {
  TempDir t;
  fs::path src = t / "doc.pdf";
  write_pdf(src, {{big_jpeg(3), 128, 128}});
  std::string bytes = *qv::read_file(src);
  std::ofstream(t / "cut.pdf", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(t / "text.pdf", std::ios::binary) << "not a pdf at all";
  for (const char* name : {"cut.pdf", "text.pdf", "missing.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(qv::recompress_pdf(t / name, t / "out.pdf").ok());
  }
  // A work file that cannot be created fails the route and leaves the source alone.
  EXPECT_FALSE(qv::recompress_pdf(src, t / "no/such/folder/out.pdf").ok());
  EXPECT_EQ(*qv::read_file(src), bytes);
}

TEST(PdfRecompress, UnreferencedObjectsAreDroppedAndStreamsCompressed) {
  TempDir t;
  fs::path src = t / "doc.pdf";
  {
    QPDF pdf;
    write_pdf(src, {{jpeg_of_size(64, 64, 3, 5000), 64, 64}});
    pdf.processFile(src.c_str());
    // An orphan object and an uncompressed content stream.
    pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, std::string(50000, 'z')));
    QPDFWriter w(pdf, (t / "orphan.pdf").c_str());
    w.setPreserveUnreferencedObjects(true);
    w.setCompressStreams(false);
    w.setDecodeLevel(qpdf_dl_none);
    w.write();
  }
  auto in_size = fs::file_size(t / "orphan.pdf");
  ASSERT_TRUE(qv::recompress_pdf(t / "orphan.pdf", t / "out.pdf").ok());
  EXPECT_LT(fs::file_size(t / "out.pdf") + 45000, in_size);
  EXPECT_EQ(qpdf_check(t / "out.pdf"), 0);
}

namespace {

// One flat colour, written row by row so the test never holds the picture.
std::string flat_jpeg(int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i % 3 == 0 ? 200 : 90);
  JSAMPROW r = row.data();
  while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, &r, 1);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// `extra` bytes more, as comment segments after SOI (each at most 65,535 bytes long).
std::string padded(const std::string& jpeg, size_t extra) {
  std::string com;
  while (extra >= 6) {
    const size_t seg = std::min<size_t>(extra, 65535 + 2);
    const size_t len = seg - 2;
    com += "\xFF\xFE";
    com += static_cast<char>((len >> 8) & 0xFF);
    com += static_cast<char>(len & 0xFF);
    com += std::string(len - 2, 'p');
    extra -= seg;
  }
  return jpeg.substr(0, 2) + com + jpeg.substr(2);
}

}  // namespace

// An image whose samples pass the decode limit of a plain file (13,400 x 13,400 RGB is 513.7 MiB)
// is not decoded: its stream is written unchanged, padding and all, while a small image beside it
// is still re-encoded. The pool's estimate counts the small one only.
TEST(PdfRecompress, ImagePastTheDecodeLimitKeepsItsStream) {
  TempDir t;
  const std::string huge = padded(flat_jpeg(13400, 13400), 6000000);  // a re-encode would drop the padding
  const std::string small = padded(jpeg_bytes(noisy_pixels(200, 150, 3, 4), 200, 150, 3, 90), 100000);
  ASSERT_TRUE(qv::pdf::decode_jpeg(small).has_value());
  write_pdf(t / "in.pdf", {{huge, 13400, 13400}, {small, 200, 150}});

  EXPECT_EQ(qv::pdf_image_work_bytes(t / "in.pdf"), 200u * 150u * 3u + 2u * small.size());
  auto rep = qv::recompress_pdf_report(t / "in.pdf", t / "out.pdf");
  ASSERT_TRUE(rep.ok()) << rep.error();
  EXPECT_EQ(rep->images_seen, 2);
  EXPECT_EQ(rep->images_replaced, 1);
  QPDF out;
  out.processFile((t / "out.pdf").c_str());
  auto images = page_images(out);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(images[0].raw == huge) << "the stream past the limit changed";
  EXPECT_LT(images[1].raw.size(), small.size());
}
