/*
 * Compresses the image on the clipboard in memory and records the run in the history.
 * compress_clipboard_image reads the pixels, encodes them, then may write a file and hand the
 * result back to the clipboard, and ends with the history record and the page's event. Only the
 * read, the size checks and the encoding can end a run with an error; a failed file write or
 * write-back does not. The facts of a run wait in a process-wide table from before the file is
 * written, and whichever of the run and flush_clipboard_records takes them out writes the record.
 */
#include "commands/clipboard/clipboard_compress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "command_arg_readers.h"
#include "commands/clipboard/clipboard_settings.h"
#include "commands/history/history_record.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/saved_percent.h"
#include "engine/codecs/jpeg.h"
#include "engine/codecs/png.h"
#include "engine/codecs/webp.h"
#include "engine/formats.h"
#include "engine/output/delivery.h"
#include "engine/output/work_file.h"
#include "engine/resize/resize.h"
#include "event_names.h"
#include "services/history_store.h"
#include "services/known_names.h"
#include "services/summary_upload.h"
#include "services/user_info.h"

namespace qv {

namespace {

// zlib's fastest setting: the clipboard image is on its way back at once.
constexpr int kPngLevel = 1;

// The write-back's decision: the options' boolean, else the stored one, else true.
bool wants_writeback(const CompressionOptions& options) {
  // A boolean in the options wins even when it is false; the settings file is read only when the
  // options leave the choice open.
  if (options.auto_writeback) return *options.auto_writeback;
  if (auto b = read_opt_bool(load_clipboard_settings(), "autoWriteback")) return *b;
  return true;
}

// The pixels the clipboard gets back: the encoded bytes decoded again, so it
// holds what the encoder produced. A lossless PNG of RGBA8 decodes to exactly the
// pixels it was made from, so those are handed back without the round trip.
std::optional<RgbaImage8> writeback_image(ClipboardFormat format, const std::string& encoded, RgbaImage8& source) {
  // This empties `source`, so the caller must not read its image after the call.
  if (format == ClipboardFormat::Png) return std::move(source);
  auto decoded = decode_image(encoded);
  if (!decoded) {
    log_line("The compressed clipboard image could not be decoded for the clipboard: " + decoded.error());
    return std::nullopt;
  }
  RgbaImage8 out;
  out.width = decoded->width;
  out.height = decoded->height;
  // Widened before multiplying, so that the product is not computed in 32 bits.
  const std::size_t n = std::size_t{out.width} * out.height;
  if (decoded->color == ColorType::RGBA8) {
    out.pixels.assign(decoded->data.begin(), decoded->data.end());
  } else if (decoded->color == ColorType::RGB8 && decoded->data.size() >= n * 3) {
    // Three bytes per pixel become four, with alpha 255 since RGB has no transparency: a 2x1
    // picture grows from 6 bytes to 8. The size test above keeps the loop from reading past the
    // decoded data.
    out.pixels.resize(n * 4);
    const std::uint8_t* s = decoded->data.data();
    std::uint8_t* d = out.pixels.data();
    for (std::size_t i = 0; i < n; ++i, s += 3, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
  } else {
    // Other colour layouts end here, and so does RGB data shorter than three bytes per pixel.
    const DecodedImage rgba = to_rgba8(*decoded);
    out.pixels.assign(rgba.data.begin(), rgba.data.end());
  }
  return out;
}

// Delivered as every output is, so none takes its name once the program has begun to end.
void write_output_file(const std::string& folder, const std::string& file_name, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Without a usable folder there is no file, and the run goes on.
  if (ec || !fs::is_directory(folder, ec)) return;
  const fs::path target = fs::path(folder) / file_name;
  remember_path(target.string());
  Status st = [&]() -> Status {
    // substr(1) drops the dot, so "clipboard_5.png" gives the stem "clipboard_5" and the extension
    // "png". The file name must have an extension, as substr(1) throws on an empty string.
    auto work = make_work_file(target.parent_path(), target.stem().string(), target.extension().string().substr(1));
    if (!work) return work.failure();
    WorkFileGuard work_file(*work);
    Status wrote = [&]() -> Status {
      // There is no O_CREAT, so the work file must exist already; O_NOFOLLOW makes the open fail
      // if its name has become a symbolic link.
      UniqueFd fd(::open(work->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.ok()) return make_error(os_error_text(errno));
      if (Status w = write_all(fd.get(), bytes); !w) return w;
      // Closed by hand because close can report a write error that the destructor could not pass
      // on. release() gives up ownership first, so the descriptor is not closed twice.
      if (::close(fd.release()) != 0) return make_error(os_error_text(errno));
      return {};
    }();
    DeliverySpec spec;
    spec.final_path = target;
    spec.replace = true;
    spec.mode_source = target;  // an earlier file's bits, else those a new file gets
    // A failed write skips the delivery, so a half-written file does not take the final name.
    Result<fs::path> delivered = wrote ? deliver_work_file(*work, spec) : Result<fs::path>(wrote.failure());
    if (!delivered) return delivered.failure();
    work_file.delivered();
    return {};
  }();
  log_failure(st, "Failed to write the clipboard image file");
}

// The records of runs under way, from before their output may take its name until written.
class HeldRecords {
 public:
  // Ids start at 1 and are not reused. The copy kept here has no user or seconds yet; whoever
  // writes the record fills them in.
  std::uint64_t hold(const ClipboardRunFacts& facts, std::chrono::steady_clock::time_point start) {
    std::lock_guard<std::mutex> l(mu_);
    held_.emplace(++last_, Held{facts, start});
    return last_;
  }
  // True when the run still holds it: the run writes it then.
  bool take(std::uint64_t id) {
    // Looking up and removing happen under one lock, so when the run and the stop compete for a
    // record, just one of them gets it.
    std::lock_guard<std::mutex> l(mu_);
    return held_.erase(id) == 1;
  }
  std::vector<std::pair<ClipboardRunFacts, std::chrono::steady_clock::time_point>> take_all() {
    // Copies out and clears under the same lock; a run that calls take() afterwards gets false.
    // The map's order makes the result follow the order of the hold() calls.
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::pair<ClipboardRunFacts, std::chrono::steady_clock::time_point>> out;
    for (auto& [id, h] : held_) out.emplace_back(std::move(h.facts), h.start);
    held_.clear();
    return out;
  }

 private:
  struct Held {
    ClipboardRunFacts facts;
    std::chrono::steady_clock::time_point start;
  };
  // Guards both held_ and last_.
  std::mutex mu_;
  std::map<std::uint64_t, Held> held_;
  std::uint64_t last_ = 0;
};

HeldRecords& held_records() {
  // Never deleted, so a run still working on another thread while the process exits does not meet
  // a destroyed table.
  static HeldRecords* h = new HeldRecords();
  return *h;
}

// Whole seconds and the remainder are converted apart: 2,500,000,000 ns gives 2 + 0.5 = 2.5.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const auto whole = ns.count() / 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(ns.count() % 1'000'000'000) / 1e9;
}

}  // namespace

ClipboardEncoding read_clipboard_encoding(const CompressionOptions& options) {
  ClipboardEncoding e;
  // Read for each format, though the PNG path of the encoder ignores it.
  e.quality = options.image_quality();
  if (const auto& f = options.output_format) {
    if (extension_names_format(*f, ImageFormat::JPEG)) e.format = ClipboardFormat::Jpeg;
    else if (extension_names_format(*f, ImageFormat::WebP)) e.format = ClipboardFormat::Webp;
  }
  return e;
}

const char* clipboard_extension(ClipboardFormat format) {
  switch (format) {
    case ClipboardFormat::Jpeg: return "jpeg";
    case ClipboardFormat::Webp: return "webp";
    case ClipboardFormat::Png: break;
  }
  // Outside the switch, so that a value beyond the enumerators also gets a name.
  return "png";
}

std::pair<std::uint32_t, std::uint32_t> clipboard_scaled_size(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t limit) {
  // With a limit of 2000, 4000x1000 becomes 2000x500.
  return codec::side_limited_size(width, height, limit);
}

Result<std::string> encode_clipboard_pixels(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                            const ClipboardEncoding& encoding) {
  // PNG leaves before the side limits and keeps its full size and alpha. The caller must supply
  // width * height * 4 readable bytes, as nothing here can check that.
  if (encoding.format == ClipboardFormat::Png) return encode_png_rgba8(rgba, width, height, kPngLevel);
  const bool jpeg = encoding.format == ClipboardFormat::Jpeg;
  const std::uint8_t* pixels = rgba;
  std::uint32_t w = width, h = height;
  // Declared out here because `pixels` may point into it until the encoder returns.
  DecodedImage scaled;
  if (w == 0 || h == 0) {
    // libwebp refuses an empty picture with a code only; libjpeg says why itself.
    if (!jpeg)
      return make_error("Cannot encode an image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels");
  } else if (auto [sw, sh] = clipboard_scaled_size(w, h, jpeg ? JPEG_MAX_DIMENSION : WEBP_MAX_DIMENSION);
             sw != w || sh != h) {
    // The resize takes a DecodedImage, so the pixels are copied first; only oversized images pay
    // for that.
    DecodedImage whole;
    whole.width = w;
    whole.height = h;
    whole.color = ColorType::RGBA8;
    whole.data.assign(rgba, rgba + std::size_t{w} * h * 4);
    scaled = detail::resize_nearest(whole, sw, sh);
    pixels = scaled.data.data();
    w = sw;
    h = sh;
  }
  // WebP keeps the alpha channel. Quality is capped at 100 but may be 0, while JPEG below starts
  // at 1.
  if (!jpeg) return encode_webp_rgba8(pixels, w, h, static_cast<float>(std::min<int>(encoding.quality, 100)));
  // RGB without the alpha channel (dropped, not blended).
  const std::size_t n = std::size_t{w} * h;
  std::vector<std::uint8_t> rgb(n * 3);
  // Pixel 2, for example, is read from bytes 8 to 10 and written to bytes 6 to 8.
  for (std::size_t i = 0; i < n; ++i) {
    rgb[i * 3] = pixels[i * 4];
    rgb[i * 3 + 1] = pixels[i * 4 + 1];
    rgb[i * 3 + 2] = pixels[i * 4 + 2];
  }
  return encode_jpeg_samples(rgb.data(), w, h, 3, std::clamp<int>(encoding.quality, 1, 100), JpegChroma::Full);
}

Result<std::string> encode_clipboard_image(const DecodedImage& rgba, const ClipboardEncoding& encoding) {
  return encode_clipboard_pixels(rgba.data.data(), rgba.width, rgba.height, encoding);
}

std::string clipboard_file_name(std::uint64_t timestamp_ms, const std::string& extension) {
  // The run and its history record both build the name here from the same timestamp, so the two
  // agree.
  return "clipboard_" + std::to_string(timestamp_ms) + "." + extension;
}

json clipboard_batch_record(const ClipboardRunFacts& f) {
  const std::string file_name = clipboard_file_name(f.timestamp_ms, f.extension);
  json file = json::object();
  file["originalFileName"] = "Clipboard Image (" + std::to_string(f.width) + "x" + std::to_string(f.height) + ")";
  // The bare name: the facts do not carry the folder.
  file["compressedPath"] = file_name;
  file["originalSize"] = f.original_size;
  file["compressedSize"] = f.compressed_size;
  file["savedPercentage"] = f.saved_percentage;
  file["actualOutputFormat"] = f.extension;
  file["status"] = "Done";

  HistoryRecord batch;
  batch.batch_id = "batch-clip-" + std::to_string(f.timestamp_ms);
  batch.user_id = f.user_id;
  batch.file_count = 1;
  // With a single file, the totals of the batch are that file's own numbers.
  batch.total_original_size = f.original_size;
  batch.total_compressed_size = f.compressed_size;
  batch.savings_percentage = f.saved_percentage;
  batch.seconds = f.seconds;
  batch.file_types = {f.extension};
  batch.files = json::array({file});
  batch.timestamp_ms = f.timestamp_ms;
  return history_record_json(batch);
}

Result<json> compress_clipboard_image(AppHandle& app, const CompressionOptions& options) {
  const auto start = std::chrono::steady_clock::now();

  auto read = app.clipboard_read_image();
  if (!read) {
    // Too large is the one read failure passed on as it is; the others are reported as no image.
    if (read.error_kind() == ErrorKind::TooLarge) return read.failure();
    return no_clipboard_image_error();
  }
  RgbaImage8 image = std::move(*read);
  // Copied out because the write-back may move the image away.
  const std::uint32_t width = image.width, height = image.height;
  std::uint64_t original_size = 0;
  // Computes width * height * 4 with overflow checks; 1920x1080 needs 8,294,400 bytes. A buffer
  // shorter than that is refused before the encoder could read past it.
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &original_size) ||
      __builtin_mul_overflow(original_size, std::uint64_t{4}, &original_size) || original_size > image.pixels.size()) {
    return make_error(kClipboardBufferText);
  }
  // A fake or a future reader could hand over more than a decode may hold.
  if (original_size > kDecodeBudgetBytes) return clipboard_image_too_large_error();
  // Encoded from the reader's own buffer: a screenshot is tens of megabytes.
  image.pixels.resize(static_cast<std::size_t>(original_size));

  const ClipboardEncoding encoding = read_clipboard_encoding(options);
  auto encoded = encode_clipboard_pixels(image.pixels.data(), width, height, encoding);
  if (!encoded) return encoded.failure();
  const std::string extension = clipboard_extension(encoding.format);

  const std::uint64_t compressed_size = encoded->size();
  // The saving is measured against the raw RGBA bytes, not against the size of any image file.
  const double saved = saved_percent(original_size, compressed_size);
  const std::uint64_t timestamp_ms = epoch_ms_or_zero();
  const std::string file_name = clipboard_file_name(timestamp_ms, extension);

  ClipboardRunFacts facts;
  facts.width = width;
  facts.height = height;
  facts.original_size = original_size;
  facts.compressed_size = compressed_size;
  facts.saved_percentage = saved;
  facts.timestamp_ms = timestamp_ms;
  facts.extension = extension;
  // Held before the file may take its name: a stop from here on writes the record itself.
  const std::uint64_t held = held_records().hold(facts, start);

  if (const auto& folder = options.output_folder; folder && !folder->empty())
    write_output_file(*folder, file_name, *encoded);

  // The program is ending: the desktop that would take the image back is going away.
  if (!deliveries_stopped() && wants_writeback(options)) {
    if (auto back = writeback_image(encoding.format, *encoded, image))
      log_failure(app.clipboard_write_image(std::move(*back)), "Failed to put the compressed image on the clipboard");
  }

  facts.user_id = history_user_id(read_user_info());
  facts.seconds = seconds_since(start);
  // False means the stop has already written this record, so writing it here would double it.
  if (held_records().take(held)) append_history_batch(clipboard_batch_record(facts));
  spawn_analytics_sync();

  json result = json::object();
  result["success"] = true;
  result["fileName"] = file_name;
  result["originalSize"] = original_size;
  result["compressedSize"] = compressed_size;
  result["savedPercentage"] = saved;
  // Measured anew, so it also covers the history write, which facts.seconds leaves out.
  result["durationMs"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  app.emit(event::clipboard_compression_complete, result);
  return result;
}

void flush_clipboard_records() {
  auto held = held_records().take_all();
  // With no run under way, neither the user nor the history is touched.
  if (held.empty()) return;
  const std::string user = history_user_id(read_user_info());
  std::vector<json> records;
  for (auto& [facts, start] : held) {
    facts.user_id = user;
    // The run has not finished, so this is the time up to the stop.
    facts.seconds = seconds_since(start);
    records.push_back(clipboard_batch_record(facts));
  }
  append_history_batches(std::move(records));
}

namespace cmd {

CommandOutcome compress_clipboard_image(const CommandRequest& req) {
  if (!req.app) return no_clipboard_image_error();
  // Qualified because the command of the same name in this namespace hides the function.
  return qv::compress_clipboard_image(*req.app,
                                      read_compression_options(cmd_args::CompressClipboardImage::from(req).options));
}

}  // namespace cmd

}  // namespace qv
