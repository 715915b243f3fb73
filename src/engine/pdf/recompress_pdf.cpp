#include "engine/pdf/recompress_pdf.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/fs.h"
#include "core/log.h"
#include "engine/pdf/pdf_jpeg.h"

namespace qv {

namespace {

// qpdf's default logger writes to stdout, which the tool server owns.
std::shared_ptr<QPDFLogger> quiet_logger() {
  auto l = QPDFLogger::create();
  l->setInfo(l->discard());
  l->setWarn(l->discard());
  l->setError(l->discard());
  return l;
}

void open_document(QPDF& pdf, const fs::path& path) {
  pdf.setLogger(quiet_logger());
  pdf.setSuppressWarnings(true);
  // A damaged document is left alone rather than rebuilt by guesswork.
  pdf.setAttemptRecovery(false);
  pdf.processFile(path.c_str());
}

bool is_name(QPDFObjectHandle o, const char* name) { return o.isName() && o.getName() == name; }

// The number of colour components the stream's colour space declares, when it is one we re-encode faithfully.
int declared_components(QPDFObjectHandle cs) {
  if (is_name(cs, "/DeviceRGB")) return 3;
  if (is_name(cs, "/DeviceGray")) return 1;
  if (cs.isArray() && cs.getArrayNItems() == 2 && is_name(cs.getArrayItem(0), "/ICCBased")) {
    QPDFObjectHandle icc = cs.getArrayItem(1);
    if (!icc.isStream()) return 0;
    QPDFObjectHandle n = icc.getDict().getKey("/N");
    if (n.isInteger() && (n.getIntValue() == 3 || n.getIntValue() == 1)) return static_cast<int>(n.getIntValue());
  }
  return 0;
}

// Only JPEG images that a three- or one-component re-encode reproduces exactly as the viewer shows them.
bool faithful_candidate(QPDFObjectHandle dict, int& components) {
  QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
  if (!bpc.isInteger() || bpc.getIntValue() != 8) return false;
  if (dict.hasKey("/Decode")) return false;
  QPDFObjectHandle mask = dict.getKey("/ImageMask");
  if (mask.isBool() && mask.getBoolValue()) return false;
  QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  if (parms.isArray() && parms.getArrayNItems() == 1) parms = parms.getArrayItem(0);
  if (parms.isDictionary()) {
    QPDFObjectHandle ct = parms.getKey("/ColorTransform");
    if (ct.isInteger() && ct.getIntValue() == 0) return false;
  }
  components = declared_components(dict.getKey("/ColorSpace"));
  return components != 0;
}

bool single_dct_filter(QPDFObjectHandle filter) {
  if (is_name(filter, "/DCTDecode")) return true;
  // A chain would need its other filters undone first; it is left as it is.
  return filter.isArray() && filter.getArrayNItems() == 1 && is_name(filter.getArrayItem(0), "/DCTDecode");
}

bool is_dct_image(QPDFObjectHandle dict) {
  if (!is_name(dict.getKey("/Subtype"), "/Image")) return false;
  QPDFObjectHandle f = dict.getKey("/Filter");
  if (is_name(f, "/DCTDecode")) return true;
  return f.isArray() && f.getArrayNItems() > 0 && is_name(f.getArrayItem(0), "/DCTDecode");
}

void recompress_image(QPDFObjectHandle stream, PdfRecompressReport& report) {
  QPDFObjectHandle dict = stream.getDict();
  if (!is_dct_image(dict)) return;
  ++report.images_seen;
  int components = 0;
  if (!single_dct_filter(dict.getKey("/Filter")) || !faithful_candidate(dict, components)) return;
  std::shared_ptr<Buffer> raw = stream.getRawStreamData();
  if (!raw || raw->getSize() < PDF_IMAGE_MIN_BYTES) return;
  std::string_view old(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  auto info = pdf::read_jpeg_info(old);
  if (!info || info->components != components || info->precision != 8) return;
  QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
  if (!w.isInteger() || !h.isInteger() || w.getIntValue() != static_cast<long long>(info->width) ||
      h.getIntValue() != static_cast<long long>(info->height))
    return;
  auto pixels = pdf::decode_jpeg(old);
  if (!pixels) return;
  auto fresh = pdf::encode_jpeg(*pixels, PDF_JPEG_QUALITY);
  if (!fresh || fresh->size() >= old.size()) return;
  stream.replaceStreamData(*fresh, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
  ++report.images_replaced;
}

Status write_document(QPDF& pdf, const fs::path& work) {
  FILE* f = std::fopen(work.c_str(), "wb");
  if (!f) return make_error(os_error_text(errno));
  std::setvbuf(f, nullptr, _IOFBF, PDF_WRITE_BUFFER);
  try {
    QPDFWriter w(pdf);
    w.setOutputFile(work.c_str(), f, false);
    w.setCompressStreams(true);
    w.setDecodeLevel(qpdf_dl_generalized);
    w.setObjectStreamMode(qpdf_o_generate);
    w.write();
  } catch (const std::exception& e) {
    std::fclose(f);
    return make_error(e.what());
  }
  bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  int e = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return make_error(os_error_text(e));
  return {};
}

}  // namespace

Result<PdfRecompressReport> recompress_pdf_report(const fs::path& input, const fs::path& work) {
  PdfRecompressReport report;
  size_t pages = 0;
  try {
    QPDF pdf;
    open_document(pdf, input);
    pages = pdf.getAllPages().size();
    size_t unreadable = 0;
    std::string first_error;
    for (QPDFObjectHandle obj : pdf.getAllObjects()) {
      if (!obj.isStream()) continue;
      try {
        recompress_image(obj, report);
      } catch (const std::exception& e) {
        // One unreadable image never fails the document; it stays as it was.
        if (unreadable++ == 0) first_error = e.what();
      }
    }
    if (unreadable > 0)
      log_line("Kept " + std::to_string(unreadable) + " unreadable image(s) of " + input.string() +
               " as they were: " + first_error);
    // The writer keeps only what the trailer reaches, so unreferenced objects go.
    auto st = write_document(pdf, work);
    if (!st) return make_error(st.error());
  } catch (const std::exception& e) { return make_error(e.what()); }
  // The work file may replace the source: it must load cleanly with the same pages.
  try {
    QPDF check;
    open_document(check, work);
    if (check.getAllPages().size() != pages) return make_error("rewritten document lost pages");
  } catch (const std::exception& e) { return make_error(e.what()); }
  return report;
}

Status recompress_pdf(const fs::path& input, const fs::path& work) {
  auto r = recompress_pdf_report(input, work);
  if (!r) return make_error(r.error());
  return {};
}

}  // namespace qv
