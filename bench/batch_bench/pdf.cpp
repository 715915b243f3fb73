// The pdf section: a PDF of 7 photos on A4 pages against gs -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "common.h"

namespace batch_bench {

// One A4 page per photo, each as a DCT image at quality 95, so that recompression has work to do.
bool make_pdf(const std::vector<fs::path>& photos, const fs::path& dest) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper pages(pdf);
  for (const auto& p : photos) {
    auto img = decode_image_file(p);
    if (!img.ok()) return false;
    auto jpeg = encode_image_bytes(*img, ImageFormat::JPEG, 95);
    if (!jpeg.ok()) return false;
    const std::string w = std::to_string(img->width), h = std::to_string(img->height);
    QPDFObjectHandle stream = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, *jpeg));
    stream.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /Width " + w + " /Height " + h +
                                               " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode >>"));
    stream.getDict().replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(jpeg->size())));
    // On an A4 page, as documents are printed: gs then resamples each photo to its resolution too,
    // where a page of the photo's own pixel size (72 dpi) would let it pass the JPEGs through.
    const double fit = std::min(595.0 / img->width, 842.0 / img->height);
    char place[128];
    std::snprintf(place, sizeof place, "q %.2f 0 0 %.2f %.2f %.2f cm /Im0 Do Q\n", img->width * fit, img->height * fit,
                  (595.0 - img->width * fit) / 2, (842.0 - img->height * fit) / 2);
    QPDFObjectHandle content = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, place));
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] /Resources << /XObject << >> >> >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", stream);
    page.replaceKey("/Contents", content);
    pages.addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter writer(pdf, dest.c_str());
  writer.setStaticID(true);
  writer.write();
  return true;
}

void section_pdf(const fs::path& pdf, const fs::path& root, int runs) {
  std::printf("\n== pdf: %s (%.1f MB) against gs -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook, %d pairs\n",
              pdf.filename().c_str(), file_length(pdf) / 1e6, runs);
  std::vector<double> ours, peers, ratio;
  std::uint64_t ours_bytes = 0, peer_bytes = 0;
  paired(
      runs,
      [&](int r) {
        const double t0 = now_s();
        auto res = compress_file(pdf.string(), pdf.filename().string(), (root / ("pdf-" + std::to_string(r))).string(),
                                 read_compression_options(json{{"outputMode", "folder"}}));
        ours.push_back(now_s() - t0);
        if (res.ok()) ours_bytes = res->compressed_file_size;
      },
      [&](int) {
        const fs::path out = root / "pdf-gs.pdf";
        const double t0 = now_s();
        run_ok({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-dPDFSETTINGS=/ebook",
                "-sOutputFile=" + out.string(), pdf.string()});
        peers.push_back(now_s() - t0);
        peer_bytes = file_length(out);
      });
  for (int r = 0; r < runs; ++r) ratio.push_back(ours[r] / peers[r]);
  std::printf("wall s ours %s, gs %s; ours/gs %s (goal <= 1.0); bytes ours %.1f MB, gs %.1f MB\n", spread(ours).c_str(),
              spread(peers).c_str(), spread(ratio).c_str(), ours_bytes / 1e6, peer_bytes / 1e6);
}

}  // namespace batch_bench
