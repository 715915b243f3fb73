#include "engine/pdf/recompress_pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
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

// The writer's output: buffered writes to the work file that remember why one failed (a
// full disk, say) and stop the writer, so a short file is never taken for a document.
// finish() runs in the writer's destructors too, so it never throws.
class WorkFileSink : public Pipeline {
 public:
  explicit WorkFileSink(int fd) : Pipeline("work file", nullptr), fd_(fd) { buf_.reserve(PDF_WRITE_BUFFER); }
  void write(unsigned char const* data, size_t len) override {
    if (errno_) throw std::runtime_error(os_error_text(errno_));
    buf_.append(reinterpret_cast<const char*>(data), len);
    if (buf_.size() >= PDF_WRITE_BUFFER && !flush()) throw std::runtime_error(os_error_text(errno_));
  }
  void finish() override { (void)flush(); }
  int error() const { return errno_; }

 private:
  bool flush() {
    if (errno_) return false;
    if (buf_.empty()) return true;
    if (Status st = write_all(fd_, buf_); !st) {
      errno_ = errno ? errno : EIO;
      return false;
    }
    buf_.clear();
    return true;
  }
  int fd_;
  std::string buf_;
  int errno_ = 0;
};

Status write_document(QPDF& pdf, const fs::path& work, bool& write_failed) {
  // The work file is ours already: never follow a link that took its place.
  int fd = ::open(work.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    write_failed = true;
    return make_error(os_error_text(errno));
  }
  WorkFileSink sink(fd);
  try {
    QPDFWriter w(pdf);
    w.setOutputPipeline(&sink);
    w.setCompressStreams(true);
    // Decoding every stream drops an encryption; an encrypted document keeps its own.
    if (pdf.isEncrypted()) w.setPreserveEncryption(true);
    else w.setDecodeLevel(qpdf_dl_generalized);
    w.setObjectStreamMode(qpdf_o_generate);
    w.write();
    if (sink.error()) throw std::runtime_error(os_error_text(sink.error()));
  } catch (const std::exception& e) {
    ::close(fd);
    write_failed = sink.error() != 0;
    return make_error(write_failed ? os_error_text(sink.error()) : std::string(e.what()));
  }
  int e = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    write_failed = true;
    return make_error(os_error_text(e));
  }
  return {};
}

}  // namespace

Result<PdfRecompressReport> recompress_pdf_report(const fs::path& input, const fs::path& work, PdfFailure* why) {
  PdfRecompressReport report;
  size_t pages = 0;
  int in_r = 0, in_p = 0;
  bool encrypted = false;
  auto fail = [&](PdfFailure kind, const std::string& text) -> Result<PdfRecompressReport> {
    if (why) *why = kind;
    return make_error(text);
  };
  try {
    QPDF pdf;
    open_document(pdf, input);
    encrypted = pdf.isEncrypted(in_r, in_p);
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
    bool write_failed = false;
    auto st = write_document(pdf, work, write_failed);
    if (!st) return fail(write_failed ? PdfFailure::Write : PdfFailure::Document, st.error());
  } catch (const std::exception& e) { return fail(PdfFailure::Document, e.what()); }
  // The work file may replace the source: it must load cleanly with the same pages, and an
  // encrypted source's encryption and permissions must have come through unchanged.
  try {
    QPDF check;
    open_document(check, work);
    if (check.getAllPages().size() != pages) return fail(PdfFailure::Document, "rewritten document lost pages");
    int out_r = 0, out_p = 0;
    const bool out_encrypted = check.isEncrypted(out_r, out_p);
    if (out_encrypted != encrypted || (encrypted && (out_r != in_r || out_p != in_p)))
      return fail(PdfFailure::Encryption, "the document's encryption could not be kept");
  } catch (const std::exception& e) { return fail(PdfFailure::Document, e.what()); }
  return report;
}

Status recompress_pdf(const fs::path& input, const fs::path& work, PdfFailure* why) {
  auto r = recompress_pdf_report(input, work, why);
  if (!r) return make_error(r.error());
  return {};
}

}  // namespace qv
