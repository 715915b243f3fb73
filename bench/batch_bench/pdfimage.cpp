// The pdfimage section: the tool server's peak on a 20000x20000 JPEG inside a PDF against the plain JPEG
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "common.h"
#include "tool_server.h"

namespace batch_bench {
namespace {

// A side x side JPEG made row by row (the whole picture is never held), and a one-page A4 PDF
// holding the same bytes as its image.
bool make_huge_jpeg_and_pdf(std::uint32_t side, const fs::path& jpeg, const fs::path& pdf_path) {
  std::vector<std::uint8_t> row(std::size_t{side} * 3);
  std::mt19937 rng(7);
  auto bytes = encode_jpeg_rows(side, side, 3, 85, JpegChroma::Halved, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const unsigned n = rng() & 7;
      row[x * 3] = static_cast<std::uint8_t>((x / 80 + n) & 255);
      row[x * 3 + 1] = static_cast<std::uint8_t>((y / 80 + n) & 255);
      row[x * 3 + 2] = static_cast<std::uint8_t>(((x + y) / 160) & 255);
    }
    return static_cast<const std::uint8_t*>(row.data());
  });
  if (!bytes.ok() || !atomic_write(jpeg, *bytes).ok()) return false;
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper pages(pdf);
  const std::string s = std::to_string(side);
  QPDFObjectHandle stream = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, *bytes));
  stream.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /Width " + s + " /Height " + s +
                                             " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode >>"));
  QPDFObjectHandle content =
      pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, "q 595 0 0 595 0 123 cm /Im0 Do Q\n"));
  QPDFObjectHandle page = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] /Resources << /XObject << >> >> >>"));
  page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", stream);
  page.replaceKey("/Contents", content);
  pages.addPage(QPDFPageObjectHelper(page), false);
  QPDFWriter writer(pdf, pdf_path.c_str());
  writer.setStaticID(true);
  writer.write();
  return true;
}

}  // namespace

// The peak of the tool server on a 20000 x 20000 JPEG inside a PDF against the same JPEG as a
// plain file: whatever the engine does with the image (decode it, or keep its stream), the
// document should cost at most twice the plain file.
void section_pdf_image(const fs::path& program, const fs::path& root) {
  constexpr std::uint32_t kSide = 20000;
  const fs::path jpeg = root / "src" / "huge20000.jpg", pdf = root / "src" / "huge20000.pdf";
  std::printf("\n== pdf image: a %ux%u JPEG inside an A4 PDF against the same JPEG as a plain file, in %s\n", kSide,
              kSide, program.filename().c_str());
  if (!make_huge_jpeg_and_pdf(kSide, jpeg, pdf)) {
    std::printf("could not make the files\n");
    return;
  }
  const fs::path home = root / "home-pdf-image";
  fs::create_directories(home);
  auto peak_of = [&](const fs::path& file, const std::string& tag) {
    json args = {{"filePath", file.string()}, {"outputPath", (root / ("pdf-image-" + tag)).string()}};
    ServerPeak p = server_peak(program, home, args);
    std::string how = "failed";
    if (p.ok) {
      json reply = json::parse(p.answer, nullptr, false);
      try {
        json r = json::parse(reply["result"]["content"][0]["text"].get<std::string>());
        how = r.value("skipped", false) ? "kept as it is" : "re-encoded";
        if (r.contains("compressedFileSize"))
          how += ", " + std::to_string(r["compressedFileSize"].get<std::uint64_t>()) + " bytes";
      } catch (...) { how = "answered"; }
    }
    return std::make_pair(p, how);
  };
  auto [plain, plain_how] = peak_of(jpeg, "plain");
  auto [doc, doc_how] = peak_of(pdf, "pdf");
  const double plain_mb = (plain.peak_kib - std::min(plain.peak_kib, plain.before_kib)) / 1024.0;
  const double doc_mb = (doc.peak_kib - std::min(doc.peak_kib, doc.before_kib)) / 1024.0;
  std::printf("plain JPEG (%.1f MB): peak %.0f MB beside what the server held (%s)\n", file_length(jpeg) / 1e6,
              plain_mb, plain_how.c_str());
  std::printf("inside a PDF (%.1f MB): peak %.0f MB (%s); PDF / plain %.2f (goal <= 2)\n", file_length(pdf) / 1e6,
              doc_mb, doc_how.c_str(), plain_mb > 0 ? doc_mb / plain_mb : 0.0);
  fs::remove(jpeg);
  fs::remove(pdf);
}

}  // namespace batch_bench
