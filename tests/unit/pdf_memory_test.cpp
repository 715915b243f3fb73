// The memory a PDF rewrite holds for an image stream it copies as it is, counted by this
// program's own operator new (the PDF library allocates through it too), and that the
// rewrite's bytes are the PDF library's own for the same settings.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "core/fs.h"
#include "core/memory_budget.h"
#include "engine/pdf/pdf_jpeg.h"
#include "engine/pdf/recompress_pdf.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

namespace {

// Blocks of at least `big_from` bytes alive at once, and the most of them seen.
std::atomic<std::size_t> big_from{SIZE_MAX};
std::atomic<int> big_live{0}, big_most{0};
// While `count_bytes` is on: the bytes alive, counted from 0 when it was turned on, and the most seen.
std::atomic<bool> count_bytes{false};
std::atomic<long long> live_bytes{0}, most_bytes{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t size = malloc_usable_size(p);
  if (size >= big_from.load()) {
    const int now = big_live.fetch_add(1) + 1;
    for (int most = big_most.load(); now > most && !big_most.compare_exchange_weak(most, now);) {}
  }
  if (count_bytes.load(std::memory_order_relaxed)) {
    const long long now = live_bytes.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    for (long long most = most_bytes.load(); now > most && !most_bytes.compare_exchange_weak(most, now);) {}
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  const std::size_t size = malloc_usable_size(p);
  if (size >= big_from.load()) big_live.fetch_sub(1);
  if (count_bytes.load(std::memory_order_relaxed)) live_bytes.fetch_sub(static_cast<long long>(size));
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

// The document as the rewrite writes it when each large JPEG is re-encoded and, where that is
// smaller, replaced by the new bytes held in memory, by the library alone.
std::string library_rewrite_with_new_images(const fs::path& input, const fs::path& out) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processFile(input.c_str());
  (void)pdf.getAllPages();
  for (QPDFObjectHandle obj : pdf.getAllObjects()) {
    if (!obj.isStream() || !obj.getDict().getKey("/Filter").isNameAndEquals("/DCTDecode")) continue;
    auto raw = obj.getRawStreamData();
    const std::string old(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    if (old.size() < qv::PDF_IMAGE_MIN_BYTES) continue;
    auto pixels = qv::pdf::decode_jpeg(old);
    if (!pixels) continue;
    auto fresh = qv::pdf::encode_jpeg(*pixels, qv::PDF_JPEG_QUALITY);
    if (fresh && fresh->size() < old.size())
      obj.replaceStreamData(*fresh, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
  }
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

// A document of many photos is rewritten a few images at a time. With a budget that lets no
// helper take an image it holds what a document of one of its photos holds, and with room for two
// images beside it, no more than three such documents (counted through this program's operator
// new, which the PDF library, the samples and the JPEG bytes go through). Its pages show as
// before, it checks clean, it is the library's own bytes for the same new images held in memory,
// and the new images' file leaves nothing behind.
TEST(PdfMemory, ManyPhotosAreRewrittenWithinTheBudgetsRoom) {
  constexpr int kPages = 40, kDistinct = 8, kW = 800, kH = 600;
  TempDir t;
  {
    std::vector<PdfImage> images;
    for (int i = 0; i < kDistinct; ++i)
      images.push_back({jpeg_bytes(noisy_pixels(kW, kH, 3, static_cast<unsigned>(i) + 1), kW, kH, 3, 100), kW, kH});
    write_pdf(t / "one.pdf", {images[0]});
    for (int i = kDistinct; i < kPages; ++i) images.push_back(images[static_cast<size_t>(i % kDistinct)]);
    write_pdf(t / "in.pdf", images);
  }
  const std::uint64_t doc = fs::file_size(t / "in.pdf");
  const std::uint64_t one = qv::pdf_image_work_bytes(t / "in.pdf");
  // The held bytes of a rewrite under a budget of `room` bytes.
  auto held = [&](const fs::path& in, const fs::path& out, std::uint64_t room) -> long long {
    qv::MemoryBudget budget(room);
    live_bytes = 0;
    most_bytes = 0;
    count_bytes = true;
    auto rep = qv::recompress_pdf_report(in, out, nullptr, &budget);
    count_bytes = false;
    EXPECT_TRUE(rep.ok()) << rep.error();
    EXPECT_EQ(budget.held(), 0u);
    if (rep.ok()) { EXPECT_EQ(rep->images_replaced, in == t / "in.pdf" ? kPages : 1); }
    return most_bytes.load();
  };
  const long long single = held(t / "one.pdf", t / "one-out.pdf", 0);
  fs::remove(t / "one-out.pdf");
  ASSERT_GT(doc, 4 * static_cast<std::uint64_t>(single)) << "a document of many images' work";
  // The larger document's structure: a little more.
  constexpr long long kStructure = 1 << 20;
  std::vector<fs::path> outs;
  for (const auto& [room, images] : {std::pair<std::uint64_t, int>{0, 1}, {2 * one + one / 2, 3}}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    const fs::path out = t / ("out-" + std::to_string(images) + ".pdf");
    EXPECT_LE(held(t / "in.pdf", out, room), images * single + kStructure)
        << "bytes held at once, for a document of " << doc << " bytes";
    outs.push_back(out);
  }

  const std::string expected = without_id(library_rewrite_with_new_images(t / "in.pdf", t / "theirs.pdf"));
  ASSERT_FALSE(expected.empty());
  fs::remove(t / "theirs.pdf");
  for (const fs::path& out : outs)
    EXPECT_TRUE(without_id(qv::read_file(out).value_or("")) == expected)
        << out.filename() << " is not the library's bytes";
  // The same bytes: one of them is checked and shown.
  EXPECT_EQ(qpdf_check(outs[0]), 0);
  for (int page : {1, kPages}) {
    auto before = render_page(t / "in.pdf", t.path(), page), after = render_page(outs[0], t.path(), page);
    ASSERT_TRUE(before && after);
    EXPECT_GT(raster_psnr(*before, *after), 30.0) << "page " << page;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"in.pdf", "one.pdf", "out-1.pdf", "out-3.pdf"}));
}
