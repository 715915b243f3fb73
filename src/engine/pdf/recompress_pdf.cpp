#include "engine/pdf/recompress_pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/cpus.h"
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

}  // namespace

bool pdf_lacks_end_marker(const fs::path& input) {
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string tail(static_cast<std::size_t>(std::clamp<off_t>(size, 0, 1024)), '\0');
  const off_t at = size - static_cast<off_t>(tail.size());
  const ssize_t got = size < 0 ? -1 : ::pread(fd, tail.data(), tail.size(), at);
  ::close(fd);
  if (got < 0) return false;
  tail.resize(static_cast<std::size_t>(got));
  return tail.find("%%EOF") == std::string::npos;
}

namespace {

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

// The most memory one image's recompression holds: its samples, its old and its new bytes.
std::uint64_t image_work_bytes(std::uint32_t width, std::uint32_t height, int components, std::uint64_t bytes) {
  return std::uint64_t{width} * height * static_cast<std::uint64_t>(components) + 2 * bytes;
}

// The stream's length as its dictionary gives it; 0 when it gives none.
std::uint64_t declared_length(QPDFObjectHandle dict) {
  QPDFObjectHandle len = dict.getKey("/Length");
  return len.isInteger() && len.getIntValue() > 0 ? static_cast<std::uint64_t>(len.getIntValue()) : 0;
}

// The new bytes of the images, written as they are made and read back by the document's writer,
// so that the images of a document are never held in memory together. An unnamed file beside the
// work file (on the disk the document goes to, and gone on any way out), else in our temporary
// folder where that file system makes no unnamed files.
class SideFile {
 public:
  explicit SideFile(fs::path beside) : beside_(std::move(beside)) {}
  ~SideFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SideFile(const SideFile&) = delete;
  SideFile& operator=(const SideFile&) = delete;

  // Where `bytes` now are; none once a write has failed (error() says why).
  std::optional<std::uint64_t> append(std::string_view bytes) {
    std::uint64_t at = 0;
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fd_ < 0 && !error_) open_file();
      if (error_) return std::nullopt;
      at = end_;
      end_ += bytes.size();
      fd = fd_;
    }
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(n < 0 ? errno : EIO);
        return std::nullopt;
      }
      done += static_cast<std::size_t>(n);
    }
    return at;
  }

  // The bytes put at `at` into the writer's pipeline, a little at a time.
  void pipe(std::uint64_t at, std::uint64_t size, Pipeline* p) {
    std::vector<unsigned char> buf(std::min<std::uint64_t>(size, kChunk));
    for (std::uint64_t done = 0; done < size;) {
      const ssize_t n =
          ::pread(fd_, buf.data(), std::min<std::uint64_t>(size - done, buf.size()), static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(n < 0 ? errno : EIO);
        throw std::runtime_error(os_error_text(error()));
      }
      p->write(buf.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
    p->finish();
  }

  int error() const {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

 private:
  static constexpr std::uint64_t kChunk = 64 * 1024;

  void open_file() {
    const fs::path dir = beside_.has_parent_path() ? beside_.parent_path() : fs::path(".");
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    auto tmp = private_temp_dir();
    if (!tmp) {
      error_ = errno ? errno : EIO;
      return;
    }
    std::string name = (*tmp / "pdf-images-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno ? errno : EIO;
      return;
    }
    ::unlink(name.c_str());
  }
  void fail(int e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = e ? e : EIO;
  }

  const fs::path beside_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::uint64_t end_ = 0;
  int error_ = 0;
};

// One image stream that may be re-encoded, as its dictionary describes it. Its bytes are read
// when it is worked on, and its new bytes, when fewer, are put in the side file.
struct Candidate {
  QPDFObjectHandle stream;
  std::size_t position = 0;  // among the document's streams, for the first error in order
  int components = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t memory = 0;               // the samples, the old and the new bytes, by the dictionary's length
  std::optional<std::uint64_t> fresh_at;  // where the new bytes are in the side file
  std::uint64_t fresh_size = 0;
  std::string error;  // what threw while it was worked on
};

// The image stream when its dictionary is one this route re-encodes; none otherwise.
std::optional<Candidate> take_candidate(QPDFObjectHandle stream, PdfRecompressReport& report) {
  QPDFObjectHandle dict = stream.getDict();
  if (!is_dct_image(dict)) return std::nullopt;
  ++report.images_seen;
  int components = 0;
  if (!single_dct_filter(dict.getKey("/Filter")) || !faithful_candidate(dict, components)) return std::nullopt;
  // The size the dictionary gives must match the JPEG's own (below), so an image past the
  // decode limit is known before its bytes are read.
  QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
  if (!w.isInteger() || !h.isInteger() || w.getIntValue() <= 0 || h.getIntValue() <= 0 ||
      w.getIntValue() > 0xFFFFFFFFLL || h.getIntValue() > 0xFFFFFFFFLL ||
      !pdf::within_decode_limit(static_cast<std::uint32_t>(w.getIntValue()),
                                static_cast<std::uint32_t>(h.getIntValue()), components))
    return std::nullopt;
  Candidate c;
  c.stream = stream;
  c.components = components;
  c.width = static_cast<std::uint32_t>(w.getIntValue());
  c.height = static_cast<std::uint32_t>(h.getIntValue());
  c.memory = image_work_bytes(c.width, c.height, components, declared_length(dict));
  return c;
}

// Reads one image's bytes (the document is touched by one thread at a time), then decodes and
// re-encodes them; the new bytes go to the side file only when they are fewer.
void reencode(Candidate& c, std::mutex& document, SideFile& side) {
  try {
    std::shared_ptr<Buffer> raw;
    {
      std::lock_guard<std::mutex> lock(document);
      raw = c.stream.getRawStreamData();
    }
    if (!raw || raw->getSize() < PDF_IMAGE_MIN_BYTES) return;
    std::string_view old(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    auto info = pdf::read_jpeg_info(old);
    if (!info || info->components != c.components || info->precision != 8) return;
    // Past the limit a plain file is not decoded either: the stream stays as it is.
    if (!pdf::within_decode_limit(info->width, info->height, c.components)) return;
    if (info->width != c.width || info->height != c.height) return;
    auto pixels = pdf::decode_jpeg(old);
    if (!pixels) return;
    auto fresh = pdf::encode_jpeg(*pixels, PDF_JPEG_QUALITY);
    pixels.reset();
    if (!fresh || fresh->size() >= old.size()) return;
    c.fresh_at = side.append(*fresh);
    c.fresh_size = fresh->size();
  } catch (const std::exception& e) { c.error = e.what(); }
}

// The images of one document, worked on by the calling thread and by helpers on the
// runtime's blocking pool. A helper takes an image only when the process's memory
// budget has room for it beside everything else; what it cannot take, the calling
// thread does itself, within the memory its own job was admitted with.
class ImageWork {
 public:
  ImageWork(std::vector<Candidate>& items, std::mutex& document, SideFile& side, MemoryBudget& budget) : items_(items) {
    shared_->document = &document;
    shared_->side = &side;
    shared_->budget = &budget;
  }

  void run() {
    const unsigned cores = usable_cpus();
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
    for (std::size_t k; (k = shared_->next.fetch_add(1)) < items_.size();)
      reencode(items_[k], *shared_->document, *shared_->side);
    std::vector<std::size_t> left;
    {
      std::unique_lock<std::mutex> lock(shared_->mu);
      shared_->closed = true;
      shared_->cv.wait(lock, [this] { return shared_->active == 0; });
      left.swap(shared_->backlog);
    }
    for (std::size_t k : left) reencode(items_[k], *shared_->document, *shared_->side);
  }

 private:
  struct Shared {
    std::vector<Candidate>* items = nullptr;
    std::mutex* document = nullptr;  // held while the document is read
    SideFile* side = nullptr;
    MemoryBudget* budget = nullptr;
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
      MemoryBudget::Lease lease = s.budget->try_acquire(items[k].memory);
      if (!lease.granted()) {
        std::lock_guard<std::mutex> lock(s.mu);
        s.backlog.push_back(k);
        break;
      }
      reencode(items[k], *s.document, *s.side);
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

// The writer first tries to decode and recompress each stream into a buffer; for one it cannot
// (a JPEG, say) it then copies the stream as it is into a second buffer, so the first copy is
// still held beside it. Marking those streams beforehand is what the writer does itself on that
// retry, so the output is the same, with one copy fewer.
// Asked at the generalized level: a writer that decodes nothing (an encrypted document's) refuses
// the same streams, those with a filter unknown to it, specialized or lossy.
void keep_unfilterable_streams(QPDF& pdf) {
  for (QPDFObjectHandle obj : pdf.getAllObjects()) {
    if (!obj.isStream() || !obj.getFilterOnWrite()) continue;
    // The writer treats metadata apart, whatever its filters.
    if (obj.getDict().isDictionaryOfType("/Metadata")) continue;
    try {
      bool attempted = false;
      // Without a pipeline this only asks whether the filters would be applied.
      obj.pipeStreamData(nullptr, &attempted, qpdf_ef_compress, qpdf_dl_generalized, true);
      if (!attempted) obj.setFilterOnWrite(false);
    } catch (const std::exception&) {
      // Left to the writer, which tries and falls back as before.
    }
  }
}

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
    keep_unfilterable_streams(pdf);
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

Result<PdfRecompressReport> recompress_pdf_report(const fs::path& input, const fs::path& work, PdfFailure* why,
                                                  MemoryBudget* helpers_budget) {
  PdfRecompressReport report;
  size_t pages = 0;
  int in_r = 0, in_p = 0;
  bool encrypted = false;
  auto fail = [&](PdfFailure kind, const std::string& text) -> Result<PdfRecompressReport> {
    if (why) *why = kind;
    return make_error(text);
  };
  try {
    // Outlives the document, whose writer reads the new images from it.
    SideFile side(work);
    QPDF pdf;
    open_document(pdf, input);
    encrypted = pdf.isEncrypted(in_r, in_p);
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
    std::mutex document;
    if (!images.empty())
      ImageWork(images, document, side, helpers_budget ? *helpers_budget : MemoryBudget::process()).run();
    // A side file that could not be written (a full disk) fails the document as its work file would.
    if (int e = side.error()) return fail(PdfFailure::Write, os_error_text(e));
    for (Candidate& c : images) {
      if (!c.error.empty()) {
        errors.emplace_back(c.position, c.error);
        continue;
      }
      if (!c.fresh_at) continue;
      try {
        c.stream.replaceStreamData(
            [&side, at = *c.fresh_at, size = c.fresh_size](Pipeline* p) { side.pipe(at, size, p); },
            QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
        ++report.images_replaced;
      } catch (const std::exception& e) { errors.emplace_back(c.position, e.what()); }
    }
    if (!errors.empty()) {
      auto first = std::min_element(errors.begin(), errors.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      log_line("Kept " + std::to_string(errors.size()) + " unreadable image(s) of " + input.string() +
               " as they were: " + first->second);
    }
    // The writer keeps only what the trailer reaches, so unreferenced objects go.
    bool write_failed = false;
    auto st = write_document(pdf, work, write_failed);
    if (!st) return fail(write_failed || side.error() ? PdfFailure::Write : PdfFailure::Document, st.error());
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

std::uint64_t pdf_image_work_bytes(const fs::path& input) {
  try {
    QPDF pdf;
    open_document(pdf, input);
    std::uint64_t most = 0;
    for (QPDFObjectHandle obj : pdf.getAllObjects()) {
      if (!obj.isStream()) continue;
      QPDFObjectHandle dict = obj.getDict();
      int components = 0;
      if (!is_dct_image(dict) || !single_dct_filter(dict.getKey("/Filter")) || !faithful_candidate(dict, components))
        continue;
      QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height"), len = dict.getKey("/Length");
      if (!w.isInteger() || !h.isInteger() || w.getIntValue() <= 0 || h.getIntValue() <= 0 ||
          w.getIntValue() > 0xFFFFFFFFll || h.getIntValue() > 0xFFFFFFFFll)
        continue;
      const auto width = static_cast<std::uint32_t>(w.getIntValue());
      const auto height = static_cast<std::uint32_t>(h.getIntValue());
      if (!pdf::within_decode_limit(width, height, components)) continue;
      const std::uint64_t bytes =
          len.isInteger() && len.getIntValue() > 0 ? static_cast<std::uint64_t>(len.getIntValue()) : 0;
      if (len.isInteger() && bytes < PDF_IMAGE_MIN_BYTES) continue;
      most = std::max(most, image_work_bytes(width, height, components, bytes));
    }
    return most;
  } catch (const std::exception&) { return 0; }
}

Status recompress_pdf(const fs::path& input, const fs::path& work, PdfFailure* why) {
  auto r = recompress_pdf_report(input, work, why);
  if (!r) return r.failure();
  return {};
}

}  // namespace qv
