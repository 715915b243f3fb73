#include "engine/pdf/recompress_pdf.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/fs.h"
#include "core/log.h"
#include "core/memory_budget.h"
#include "core/runtime.h"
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

// One image stream that may be re-encoded: its JPEG bytes are taken out of the document
// first, so the decoding and encoding can run beside each other without touching it.
struct Candidate {
  QPDFObjectHandle stream;
  std::size_t position = 0;  // among the document's streams, for the first error in order
  std::string raw;
  std::uint64_t memory = 0;          // the samples, the old and the new bytes
  std::optional<std::string> fresh;  // smaller than raw
  std::string error;                 // what threw while it was worked on
};

// The image's JPEG bytes when it is one this route re-encodes; none otherwise.
std::optional<Candidate> take_candidate(QPDFObjectHandle stream, PdfRecompressReport& report) {
  QPDFObjectHandle dict = stream.getDict();
  if (!is_dct_image(dict)) return std::nullopt;
  ++report.images_seen;
  int components = 0;
  if (!single_dct_filter(dict.getKey("/Filter")) || !faithful_candidate(dict, components)) return std::nullopt;
  std::shared_ptr<Buffer> raw = stream.getRawStreamData();
  if (!raw || raw->getSize() < PDF_IMAGE_MIN_BYTES) return std::nullopt;
  std::string_view old(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  auto info = pdf::read_jpeg_info(old);
  if (!info || info->components != components || info->precision != 8) return std::nullopt;
  QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
  if (!w.isInteger() || !h.isInteger() || w.getIntValue() != static_cast<long long>(info->width) ||
      h.getIntValue() != static_cast<long long>(info->height))
    return std::nullopt;
  Candidate c;
  c.stream = stream;
  c.raw.assign(old);
  c.memory = std::uint64_t{info->width} * info->height * static_cast<std::uint64_t>(components) + 2 * c.raw.size();
  return c;
}

// Decodes and re-encodes one image; keeps the new bytes only when they are fewer.
void reencode(Candidate& c) {
  try {
    auto pixels = pdf::decode_jpeg(c.raw);
    if (pixels) {
      auto fresh = pdf::encode_jpeg(*pixels, PDF_JPEG_QUALITY);
      if (fresh && fresh->size() < c.raw.size()) c.fresh = std::move(*fresh);
    }
  } catch (const std::exception& e) { c.error = e.what(); }
  std::string().swap(c.raw);
}

// The images of one document, worked on by the calling thread and by helpers on the
// runtime's blocking pool. A helper takes an image only when the process's memory
// budget has room for it beside everything else; what it cannot take, the calling
// thread does itself, within the memory its own job was admitted with.
class ImageWork {
 public:
  explicit ImageWork(std::vector<Candidate>& items) : items_(items) {}

  void run() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min<std::size_t>(items_.size() - 1, cores - 1);
    for (std::size_t i = 0; i < helpers; ++i) {
      if (!reserve_helper(cores)) break;
      // The slot is given back when the task is done with, also if the runtime never runs it.
      auto slot = std::shared_ptr<void>(nullptr, [](void*) { helpers_running().fetch_sub(1); });
      try {
        Runtime::global().spawn_blocking([shared = shared_, slot] { help(*shared); });
      } catch (const std::exception&) {
        break;  // no threads to be had: this thread does it all
      }
    }
    for (std::size_t k; (k = shared_->next.fetch_add(1)) < items_.size();) reencode(items_[k]);
    std::vector<std::size_t> left;
    {
      std::unique_lock<std::mutex> lock(shared_->mu);
      shared_->closed = true;
      shared_->cv.wait(lock, [this] { return shared_->active == 0; });
      left.swap(shared_->backlog);
    }
    for (std::size_t k : left) reencode(items_[k]);
  }

 private:
  struct Shared {
    std::vector<Candidate>* items = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;  // the calling thread is done: late helpers leave at once
    int active = 0;
    std::vector<std::size_t> backlog;  // claimed by a helper the budget had no room for
  };

  // Helpers of every document together stay below the machine's cores.
  static std::atomic<unsigned>& helpers_running() {
    static std::atomic<unsigned> n{0};
    return n;
  }
  static bool reserve_helper(unsigned cores) {
    unsigned n = helpers_running().load();
    while (n + 1 < cores)
      if (helpers_running().compare_exchange_weak(n, n + 1)) return true;
    return false;
  }

  static void help(Shared& s) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.closed) return;
      ++s.active;
    }
    std::vector<Candidate>& items = *s.items;
    for (std::size_t k; (k = s.next.fetch_add(1)) < items.size();) {
      MemoryBudget::Lease lease = MemoryBudget::process().try_acquire(items[k].memory);
      if (!lease.granted()) {
        std::lock_guard<std::mutex> lock(s.mu);
        s.backlog.push_back(k);
        break;
      }
      reencode(items[k]);
    }
    std::lock_guard<std::mutex> lock(s.mu);
    --s.active;
    s.cv.notify_all();
  }

  std::vector<Candidate>& items_;
  std::shared_ptr<Shared> shared_ = make_shared_state(items_);

  static std::shared_ptr<Shared> make_shared_state(std::vector<Candidate>& items) {
    auto s = std::make_shared<Shared>();
    s->items = &items;
    return s;
  }
};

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
    // Errors by the stream they came from: the first one in the document's order is logged.
    std::vector<std::pair<std::size_t, std::string>> errors;
    std::vector<Candidate> images;
    std::size_t position = 0;
    for (QPDFObjectHandle obj : pdf.getAllObjects()) {
      if (!obj.isStream()) continue;
      try {
        if (auto c = take_candidate(obj, report)) {
          c->position = position;
          images.push_back(std::move(*c));
        }
      } catch (const std::exception& e) {
        // One unreadable image never fails the document; it stays as it was.
        errors.emplace_back(position, e.what());
      }
      ++position;
    }
    if (!images.empty()) ImageWork(images).run();
    for (Candidate& c : images) {
      if (!c.error.empty()) {
        errors.emplace_back(c.position, c.error);
        continue;
      }
      if (!c.fresh) continue;
      try {
        c.stream.replaceStreamData(*c.fresh, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
        ++report.images_replaced;
      } catch (const std::exception& e) { errors.emplace_back(c.position, e.what()); }
      std::string().swap(*c.fresh);
    }
    if (!errors.empty()) {
      auto first = std::min_element(errors.begin(), errors.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      log_line("Kept " + std::to_string(errors.size()) + " unreadable image(s) of " + input.string() +
               " as they were: " + first->second);
    }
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
