// The memory a PDF rewrite holds for an image stream it copies as it is, counted by this
// program's own operator new (the PDF library allocates through it too), and that the
// rewrite's bytes are the PDF library's own for the same settings.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/fs.h"
#include "engine/pdf/recompress_pdf.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

namespace {

// Blocks of at least `big_from` bytes alive at once, and the most of them seen.
std::atomic<std::size_t> big_from{SIZE_MAX};
std::atomic<int> big_live{0}, big_most{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (malloc_usable_size(p) >= big_from.load()) {
    const int now = big_live.fetch_add(1) + 1;
    for (int most = big_most.load(); now > most && !big_most.compare_exchange_weak(most, now);) {}
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  if (malloc_usable_size(p) >= big_from.load()) big_live.fetch_sub(1);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace fs = std::filesystem;
using namespace qv::testing;

namespace {

// The document as the rewrite writes it, by the library alone.
std::string library_rewrite(const fs::path& input, const fs::path& out) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processFile(input.c_str());
  (void)pdf.getAllPages();
  QPDFWriter w(pdf, out.c_str());
  w.setCompressStreams(true);
  w.setDecodeLevel(qpdf_dl_generalized);
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  return qv::read_file(out).value_or("");
}

// The trailer's /ID is made anew on every write: both halves are blanked.
std::string without_id(std::string bytes) {
  const auto id = bytes.rfind("/ID [<");
  const auto end = id == std::string::npos ? id : bytes.find(">]", id);
  if (end != std::string::npos)
    for (auto i = id + 6; i < end; ++i)
      if (bytes[i] != '>' && bytes[i] != '<') bytes[i] = '0';
  return bytes;
}

}  // namespace

// A JPEG past the decode limit is copied as it is: the writer holds its bytes at most twice at
// once (the library's buffer of the stream and its copy), not a third time for a first try at
// decoding a filter it cannot decode.
TEST(PdfMemory, StreamCopiedAsItIsIsHeldAtMostTwice) {
  TempDir t;
  const std::string jpeg = pad_jpeg(jpeg_bytes(noisy_pixels(64, 64, 3), 64, 64, 3, 90), 4000000);
  ASSERT_FALSE(jpeg.empty());
  write_pdf(t / "in.pdf", {{jpeg, 20000, 20000}});
  {
    QPDF in;
    in.processFile((t / "in.pdf").c_str());
    ASSERT_EQ(page_images(in).at(0).raw, jpeg);
  }

  big_most = 0;
  big_live = 0;
  big_from = jpeg.size() / 2;
  auto rep = qv::recompress_pdf_report(t / "in.pdf", t / "out.pdf");
  big_from = SIZE_MAX;
  ASSERT_TRUE(rep.ok()) << rep.error();
  EXPECT_EQ(rep->images_seen, 1);
  EXPECT_EQ(rep->images_replaced, 0);
  EXPECT_LE(big_most.load(), 2) << "blocks of the image's size held at once";

  QPDF out;
  out.processFile((t / "out.pdf").c_str());
  EXPECT_EQ(page_images(out).at(0).raw, jpeg);
}

// Streams of every kind the writer meets (a JPEG, Flate, plain, ASCIIHex and RunLength data,
// metadata) come out exactly as the library writes them with the same settings.
TEST(PdfMemory, RewriteBytesAreTheLibrarysOwn) {
  TempDir t;
  const std::string small = jpeg_bytes(noisy_pixels(64, 64, 3), 64, 64, 3, 90);
  const std::string jpeg = pad_jpeg(small, 300000);
  const std::string text(20000, 'q');
  write_pdf(t / "in.pdf", {{jpeg, 20000, 20000}, {small, 64, 64}});
  {
    QPDF pdf;
    pdf.processFile((t / "in.pdf").c_str());
    QPDFObjectHandle root = pdf.getRoot();
    auto add = [&](const std::string& key, const std::string& data, const std::string& dict) {
      QPDFObjectHandle s = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, data));
      s.replaceDict(QPDFObjectHandle::parse(dict));
      s.getDict().replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
      root.replaceKey(key, s);
    };
    add("/QvFlate", deflate(text), "<< /Filter /FlateDecode >>");
    add("/QvPlain", text, "<< >>");
    std::string hex;
    for (unsigned char c : text.substr(0, 2000)) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    add("/QvHex", hex + ">", "<< /Filter /ASCIIHexDecode >>");
    add("/QvRunLength", std::string("\x81q\x81q\x80", 5), "<< /Filter /RunLengthDecode >>");
    add("/Metadata", "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>",
        "<< /Type /Metadata /Subtype /XML >>");
    QPDFWriter w(pdf, (t / "mixed.pdf").c_str());
    w.setStaticID(true);
    w.setCompressStreams(false);
    w.setDecodeLevel(qpdf_dl_none);
    w.setObjectStreamMode(qpdf_o_disable);
    w.write();
  }
  auto rep = qv::recompress_pdf_report(t / "mixed.pdf", t / "ours.pdf");
  ASSERT_TRUE(rep.ok()) << rep.error();
  EXPECT_EQ(rep->images_seen, 2);
  EXPECT_EQ(rep->images_replaced, 0);
  const std::string ours = qv::read_file(t / "ours.pdf").value_or("");
  const std::string theirs = library_rewrite(t / "mixed.pdf", t / "theirs.pdf");
  ASSERT_FALSE(ours.empty());
  EXPECT_TRUE(without_id(ours) == without_id(theirs)) << ours.size() << " bytes against " << theirs.size();
}
