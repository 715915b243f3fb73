#include "engine/pipeline/compress_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <variant>

#include "core/fs.h"
#include "core/saved_percent.h"
#include "core/text.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/image_codec.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/formats.h"
#include "engine/image/image.h"
#include "engine/media_kind.h"
#include "engine/output/output_paths.h"
#include "engine/output/work_file.h"
#include "engine/pdf/recompress_pdf.h"
#include "engine/pipeline/color_head.h"
#include "engine/pipeline/jpeg_beside_decode.h"
#include "engine/pipeline/size_search.h"
#include "engine/resize/resize.h"
#include "engine/results/incomplete_source.h"
#include "engine/routes/ffmpeg_decode.h"
#include "engine/routes/pdf_route.h"
#include "engine/routes/route_result.h"
#include "engine/routes/tiff_route.h"

namespace qv {

namespace {

const char* const kHeicRefusal =
    "Native HEIC encoding is supported natively on macOS via Apple sips/ImageIO. Please select WebP, JPEG, or AVIF "
    "as output format on this platform.";

// The decoder's part of the copy-failure text for a .pdf file that is no readable PDF.
const char* const kUnreadablePdfText = "The PDF document could not be read";

std::string path_text(const fs::path& p) { return sanitize_utf8(p.string()); }

// Extensions of image kinds: only these (or content a decoder recognises) may go
// to the FFmpeg decoders, which would otherwise render a text file as a picture.
bool is_image_extension(const std::string& ext) { return is_decodable_image_extension(ext); }

bool refuses_heic(const fs::path& path) { return is_offered_heic_extension(lower_extension(path)); }

// The encoded bytes into the work file; a full disk or any other write failure is said as such.
Status write_work_file(const OutputPaths& paths, const std::string& bytes) {
  auto fd = open_work_file(paths);
  Status st = fd ? write_all(*fd, bytes) : Status(fd.failure());
  if (fd && ::close(*fd) != 0 && st) st = make_error(os_error_text(errno));
  if (!st)
    return make_error("Could not write the output file " + quoted_name(paths.final_path) + ": " + st.error(),
                      st.failure());
  return {};
}

// In target-size mode every answer says whether what it delivered meets the target, whichever
// way the file went.
Result<FileCompressionResult> checked_against_target(Result<FileCompressionResult> r, const CompressionOptions& o) {
  if (r.ok() && o.target_size_mode && o.target_size_mb && *o.target_size_mb > 0)
    mark_target_size(*r, target_bytes_from_mb(*o.target_size_mb));
  return r;
}

// A path argument with a NUL would be cut short where it reaches the system: refused first.
Status check_path_texts(const std::string& input_path, const std::string& output_folder,
                        const CompressionOptions& options, const std::optional<std::string>& original_path) {
  bool bad = holds_nul(input_path) || holds_nul(output_folder) || (original_path && holds_nul(*original_path));
  if (const auto& rel = options.relative_path) bad = bad || holds_nul(*rel);
  if (bad) return make_error(std::string("Invalid path: ") + kNulInPathText);
  return {};
}

// The context every way of handling the file reads: its length, the path names
// and timestamps come from, and the options.
Result<FileContext> read_file_context(const std::string& input_path, const std::string& file_name,
                                      const CompressionOptions& options,
                                      const std::optional<std::string>& original_path,
                                      const std::optional<FileTimes>& known_times = std::nullopt) {
  FileContext ctx;
  ctx.started = std::chrono::steady_clock::now();
  ctx.input_path = fs::path(input_path);
  ctx.file_name = file_name;
  ctx.options = options;

  std::error_code ec;
  auto size = fs::file_size(ctx.input_path, ec);
  if (ec) return make_error("Cannot read input file " + quoted_name(file_name) + ": " + os_error_text(ec));
  if (size == 0) return make_error("Input file is empty: " + quoted_name(file_name));
  ctx.original_size = size;

  // Names, folders, timestamps and the source extension come from the original path when it is there.
  ctx.naming_path = ctx.input_path;
  if (original_path) {
    std::error_code oe;
    auto st = fs::status(*original_path, oe);
    if (!oe && fs::exists(st)) ctx.naming_path = fs::path(*original_path);
  }
  ctx.keep_timestamps = ctx.options.keep_timestamps;
  // Before anything reads the file: on a relatime mount the first read moves its access time.
  if (ctx.keep_timestamps) ctx.source_times = known_times ? known_times : read_file_times(ctx.naming_path);
  // The version that is read: opened once, and what every output of it is checked against.
  auto fd = std::make_shared<UniqueFd>(::open(ctx.input_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd->ok()) {
    ctx.source_identity = identity_of_fd(fd->get());
    if (ctx.source_identity && S_ISREG(ctx.source_identity->mode)) {
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
      ctx.source_fd = std::move(fd);
      if (ctx.source_identity->size == 0) return make_error("Input file is empty: " + quoted_name(file_name));
      ctx.original_size = ctx.source_identity->size;
    } else {
      ctx.source_identity.reset();
    }
  }
  return ctx;
}

// Formats: the source's, the one to write and its encoder, and whether the work is in place.
void resolve_formats(FileContext& ctx) {
  ctx.source_ext = lower_extension(ctx.naming_path);
  if (ctx.source_ext.empty()) ctx.source_ext = "jpeg";
  const auto& fmt = ctx.options.output_format;
  ctx.output_ext = fmt ? to_lower_utf8(*fmt) : std::string("original");
  if (ctx.output_ext == "original" || ctx.output_ext.empty()) {
    ctx.output_ext = (is_offered_heic_extension(ctx.source_ext) || is_heic_file(ctx.naming_path)) ? std::string("jpeg")
                                                                                                  : ctx.source_ext;
  }
  const bool pdf_source = is_pdf_extension(ctx.source_ext);
  if (pdf_source) ctx.output_ext = "pdf";
  ctx.format_code = image_format_for_extension(ctx.output_ext);
  // A format name that another encoder stands in for (svg, jxl, icns, unknown
  // names, and "pdf" for an image) takes the extension of what is really written,
  // so bytes match the name.
  if (is_pdf_extension(ctx.output_ext) && !pdf_source) ctx.output_ext = extension_for_format(ctx.format_code);
  else ctx.output_ext = written_extension(ctx.output_ext);
  ctx.in_place = ctx.options.in_place;
}

// The PDF header within the first KiB, where readers look for it.
bool holds_pdf_header(const fs::path& path) {
  auto head = read_file_bytes(path, 1024);
  return head && head->find("%PDF-") != std::string::npos;
}

// A non-PDF source asked for "pdf" goes to the PDF route only when its content is a PDF.
bool image_holds_pdf(const FileContext& ctx, bool pdf_wanted) {
  if (is_pdf_extension(ctx.source_ext) || !pdf_wanted) return false;
  return holds_pdf_header(ctx.input_path);
}

// What the decode stage hands on: the pixels, or the result that ends the file.
using Decoded = std::variant<DecodedImage, FileCompressionResult>;

struct Pipeline {
  FileContext ctx;
  OutputPaths paths;
  const CompressFileEnv& env;
  Dimensions decoded_size;  // before resizing: dimensionsBefore
  // The first encode, made while the source was decoded (JPEG to JPEG at its size).
  std::optional<Result<std::string>> encoded_beside_decode;

  // The members every outcome shares in which the source stands in for the result.
  FileCompressionResult unchanged_result(FileOutcome outcome, const std::string& reported, std::uint32_t w,
                                         std::uint32_t h) {
    return {.outcome = outcome,
            .compressed_file_path = reported,
            .compressed_file_size = ctx.original_size,
            .saved_percentage = 0.0,
            .dimensions_before = {w, h, ctx.source_ext},
            .dimensions_after = {w, h, ctx.source_ext},
            .skipped = true};
  }

  // The source stands in for the result (not kept, or kept unchanged by rule).
  FileCompressionResult not_kept(std::uint32_t w, std::uint32_t h, const std::string& reason) {
    std::string reported = path_text(ctx.naming_path);
    bool copied = false;
    bool copy_uncompressed = ctx.options.copy_uncompressed;
    if (copy_uncompressed && !ctx.in_place) {
      if (auto dest = source_copy_destination(paths, paths.final_file)) {
        auto copy = copy_source_to(paths, ctx.input_path, dest->path, dest->replace);
        if (copy) {
          copied = true;
          reported = *copy;
        }
      }
    }
    FileCompressionResult r = unchanged_result(FileOutcome::NotKept, reported, w, h);
    r.copied_as_is = copied;
    r.reason = reason;
    r.original_format = ctx.source_ext;
    r.actual_output_format = ctx.source_ext;
    return stamped_result(ctx, std::move(r));
  }

  // `may_copy` false: the source stands where it is and nothing is written.
  Result<FileCompressionResult> preserved(const std::string& decoder_error, bool image_kind, bool may_copy = true,
                                          bool too_large = false) {
    std::string reported = path_text(ctx.naming_path);
    auto dest = ctx.in_place || !may_copy ? std::nullopt : source_copy_destination(paths, paths.target_path);
    if (dest) {
      auto copy = copy_source_to(paths, ctx.input_path, dest->path, dest->replace);
      if (!copy) {
        if (copy.error_kind() == ErrorKind::Cancelled) return copy.failure();
        return make_error("Could not decode image (" + decoder_error + ") or preserve original copy (" +
                          quoted_name(path_text(dest->path)) + "): " + copy.error());
      }
      reported = *copy;
    }
    // Nothing decoded it, so no size is known: a header that claims one may be what is damaged.
    FileCompressionResult r = unchanged_result(FileOutcome::Preserved, reported, 0, 0);
    if (is_pdf_extension(ctx.source_ext)) {
      r.reason = kUnreadablePdfReason;
    } else if (too_large) {
      r.reason = kTooLargeImageReason;
    } else {
      auto head = image_kind ? read_file_bytes(ctx.input_path, kColorHeadBytes) : Result<std::string>(std::string());
      r.reason = head && holds_cmyk_or_icc(*head) ? kPreservedReason : kUnreadableImageReason;
    }
    return stamped_result(ctx, std::move(r));
  }

  FileCompressionResult encoded(const std::string& reported, const SizeAttempt& out, Dimensions after) {
    return stamped_result(ctx, {.outcome = FileOutcome::Encoded,
                                .compressed_file_path = reported,
                                .compressed_file_size = out.size(),
                                .saved_percentage = saved_percent(ctx.original_size, out.size()),
                                .dimensions_before = {decoded_size.width, decoded_size.height, ctx.source_ext},
                                .dimensions_after = {after.width, after.height, ctx.output_ext},
                                .skipped = false,
                                .original_format = ctx.source_ext,
                                .actual_output_format = ctx.output_ext});
  }

  // Decode: the source's pixels, its bytes read once for every decoder; or the
  // result of a way that needs none (an animated source kept as it is, a TIFF
  // source written by FFmpeg, a file no decoder reads preserved).
  Result<Decoded> decode() {
    const bool heic_input = is_offered_heic_extension(ctx.source_ext) || is_heic_file(ctx.input_path);
    const std::string hint = lower_extension(ctx.input_path);
    const StreamEnd end = env.whole_source ? StreamEnd::Required : StreamEnd::Tolerated;
    auto read_input = [&]() -> Result<std::string> {
      auto b = ctx.source_fd ? read_open_file(ctx.source_fd->get()) : read_file_bytes(ctx.input_path);
      if (!b.ok()) return make_error("Cannot open file " + quoted_name(ctx.file_name) + ": " + b.error(), b.failure());
      return std::move(*b);
    };

    std::optional<DecodedImage> decoded;
    std::optional<std::string> bytes;

    // HEIC output: no encoder here; a source that cannot be decoded fails first.
    if (is_offered_heic_extension(ctx.output_ext) && !heic_input) {
      auto b = read_input();
      if (!b.ok()) { return b.failure(); }
      bytes = std::move(*b);
      auto d = decode_image(*bytes, hint, end);
      if (!d.ok()) {
        if (d.error_kind() == ErrorKind::IncompleteSource) return d.failure();
        return make_error("Decode error: " + d.error(), d.failure());
      }
      decoded = std::move(*d);
    }

    // Animated and multi-page sources: the encoders keep only the first frame, so they stay as they are.
    if (!bytes) {
      auto b = read_input();
      if (!b.ok()) { return b.failure(); }
      bytes = std::move(*b);
    }
    auto header = read_image_header(*bytes, hint);
    if (header.ok() && header->frames > 1) return Decoded{not_kept(header->width, header->height, kAnimatedReason)};

    if (extension_names_format(ctx.source_ext, ImageFormat::TIFF)) {
      if (auto r = run_tiff_route(ctx)) {
        if (!r->ok()) return r->failure();
        return Decoded{std::move(**r)};
      }
    }

    if (decoded) return Decoded{std::move(*decoded)};
    if (heic_input) {
      auto d = decode_heic_ffmpeg(ctx.input_path);
      // A playlist under a picture's name: what the codecs say of it would hide why.
      if (!d.ok() && !says_not_media(d.error())) d = decode_image(*bytes, hint);
      if (!d.ok()) { return make_error("HEIC decode error: " + d.error(), d.failure()); }
      return Decoded{std::move(*d)};
    }
    auto d = decode_beside_encode(*bytes, hint, end, header);
    if (!d.ok() && d.error_kind() == ErrorKind::IncompleteSource) {
      // Still being written: neither another decoder nor a preserved copy is any use.
      return d.failure();
    }
    if (!d.ok()) {
      std::string decoder_error = d.error();
      bool image_kind = is_image_extension(lower_extension(ctx.input_path)) || is_image_extension(ctx.source_ext) ||
                        guess_format(*bytes, hint) != ImageFormat::Unknown;
      // Above the decode budget FFmpeg's picture would be read back under the same budget: kept at once, saying so.
      const bool too_large = d.error_kind() == ErrorKind::TooLarge;
      if (image_kind && !too_large) {
        if (is_heic_file(ctx.input_path)) d = decode_heic_ffmpeg(ctx.input_path);
        if (!d.ok()) d = decode_special_format_ffmpeg(ctx.input_path);
      }
      if (!d.ok()) {
        bytes.reset();
        auto kept = preserved(decoder_error, image_kind, true, too_large);
        if (!kept.ok()) return kept.failure();
        return Decoded{std::move(*kept)};
      }
    }
    return Decoded{std::move(*d)};
  }

  // decode_image, with the first encode made beside it where that encode takes the decoded
  // pixels as they are: JPEG to JPEG with no resize.
  Result<DecodedImage> decode_beside_encode(std::string_view bytes, std::string_view hint, StreamEnd end,
                                            const Result<ImageHeader>& header) {
    const bool beside = ctx.format_code == ImageFormat::JPEG && header.ok() && header->format == ImageFormat::JPEG &&
                        guess_format(bytes, hint) == ImageFormat::JPEG && [&] {
                          const ResizeTarget t = resize_target_size(header->width, header->height, ctx.options.resize);
                          return t.width == header->width && t.height == header->height;
                        }();
    if (beside) {
      if (auto both = decode_jpeg_beside_encode(bytes, end, ctx.options.image_quality())) {
        encoded_beside_decode = std::move(both->encoded);
        return std::move(both->decoded);
      }
    }
    return decode_image(bytes, hint, end);
  }

  // Encode and fit: the resized image encoded into memory, then the size search
  // with the quality or the dimensions the options ask for.
  Result<SizeAttempt> encode_and_fit(DecodedImage decoded) {
    const CompressionOptions& opts = ctx.options;
    decoded_size = {decoded.width, decoded.height};
    auto resized = apply_resize_options(std::move(decoded), opts.resize);
    if (!resized.ok()) { return resized.failure(); }
    DecodedImage base = std::move(*resized);

    std::uint8_t q = opts.image_quality();
    if (refuses_heic(paths.work_path)) { return make_error(kHeicRefusal); }
    EncodeOptions eo;
    eo.threads = env.encode_threads;
    const ImageFormat format = ctx.format_code;
    AttemptEncoder encode = [&](const DecodedImage& img, std::uint8_t quality) {
      return encode_image_bytes(img, format, quality, eo);
    };
    // Encoders that ignore the quality would only write the same bytes again.
    AttemptKey key = [format](const DecodedImage& img, std::uint8_t quality) {
      return encoder_quality_key(format, img.width, img.height, quality);
    };
    // Made from these very pixels when the image kept its decoded size.
    const bool unscaled = base.width == decoded_size.width && base.height == decoded_size.height;
    auto first = encoded_beside_decode && unscaled ? std::move(*encoded_beside_decode) : encode(base, q);
    encoded_beside_decode.reset();
    if (!first.ok()) { return first.failure(); }
    SizeAttempt out{std::move(*first), q, base.width, base.height};

    if (opts.target_size_mode) {
      const auto& mb = opts.target_size_mb;
      if (mb && *mb > 0)
        out = search_target_size(
            base, encode, std::move(out), target_bytes_from_mb(*mb),
            [](const DecodedImage& img, std::uint32_t w, std::uint32_t h) { return resize_image(img, w, h); }, key);
    } else if (out.size() >= ctx.original_size && q >= RETRY_QUALITY_MIN) {
      auto stepped = step_quality_down(base, encode, std::move(out), ctx.original_size, key);
      if (!stepped.ok()) { return stepped.failure(); }
      out = std::move(*stepped);
    }
    return out;
  }

  // Keep: the new encoding is delivered when it is smaller, or when it changes the
  // format and smaller files only were not asked for; else the source stands in.
  Result<FileCompressionResult> keep(const SizeAttempt& out) {
    bool only_if_smaller = ctx.options.only_if_smaller;
    bool kept = out.size() < ctx.original_size || (!only_if_smaller && !is_same_format(ctx.output_ext, ctx.source_ext));
    if (!kept) return not_kept(decoded_size.width, decoded_size.height, kKeptUnchangedReason);
    Status wrote = write_work_file(paths, out.bytes);
    if (!wrote.ok()) { return wrote.failure(); }
    // The encoders keep to their side limits: the dimensions are those of the file written.
    Dimensions after{out.width, out.height};
    if (auto h = read_image_header(out.bytes, ctx.output_ext); h && h->width && h->height)
      after = {h->width, h->height};
    auto reported = finish_output(paths, OutputKind::Image);
    if (!reported) return reported.failure();
    return encoded(*reported, out, after);
  }
};

}  // namespace

std::optional<fs::path> planned_output_path(const std::string& input_path, const std::string& output_folder,
                                            const CompressionOptions& options) {
  auto ctx = read_file_context(input_path, std::string(), options, std::nullopt);
  if (!ctx.ok()) return std::nullopt;
  resolve_formats(*ctx);
  return resolve_output_paths(*ctx, output_folder, ctx->options, nullptr, true).final_file;
}

Result<FileCompressionResult> compress_file(const std::string& input_path, const std::string& file_name,
                                            const std::string& output_folder, const CompressionOptions& options,
                                            const std::optional<std::string>& original_path,
                                            const CancelToken* cancel) {
  CompressFileEnv env;
  env.cancel = cancel;
  return compress_file(input_path, file_name, output_folder, options, original_path, env);
}

Result<FileCompressionResult> compress_file(const std::string& input_path, const std::string& file_name,
                                            const std::string& output_folder, const CompressionOptions& options,
                                            const std::optional<std::string>& original_path,
                                            const CompressFileEnv& env) {
  // Cancellation is read here, and once more right before an output takes its place.
  if (env.cancel && env.cancel->cancelled()) return cancelled_error();
  if (Status st = check_path_texts(input_path, output_folder, options, original_path); !st) return st.failure();

  auto started = read_file_context(input_path, file_name, options, original_path, env.source_times);
  if (!started.ok()) return started.failure();
  started->cancel = env.cancel;
  const auto& asked = started->options.output_format;
  const bool pdf_wanted = asked && is_pdf_extension(*asked);
  resolve_formats(*started);

  // An image asked for as a PDF is a PDF route only when it holds one; that attempt gets a
  // .pdf name of its own, and the image otherwise goes on under its encoder's name.
  if (image_holds_pdf(*started, pdf_wanted)) {
    FileContext pdf_ctx = *started;
    pdf_ctx.output_ext = "pdf";
    OutputPaths pdf_paths = resolve_output_paths(pdf_ctx, output_folder, pdf_ctx.options, env.claims);
    pdf_paths.handoff = env.handoff;
    pdf_ctx.output_paths = &pdf_paths;
    WorkFileGuard pdf_guard(pdf_paths);
    if (auto r = run_pdf_route(pdf_ctx)) return checked_against_target(pdf_guard.settle(std::move(*r)), options);
  }

  Pipeline pl{*started, resolve_output_paths(*started, output_folder, started->options, env.claims), env};
  pl.paths.handoff = env.handoff;
  pl.ctx.output_paths = &pl.paths;
  WorkFileGuard guard(pl.paths);
  auto done = [&](Result<FileCompressionResult> r) {
    return checked_against_target(guard.settle(std::move(r)), options);
  };
  if (pl.ctx.in_place && pl.ctx.source_identity)
    if (auto why = in_place_refusal(*pl.ctx.source_identity)) return done(pl.not_kept(0, 0, *why));

  // A document the PDF route cannot handle is kept as it is. It is never decoded as an image:
  // an image's encoding would be delivered under the .pdf name. Its unchanged copy is made only
  // when the bytes are a PDF (a damaged one), so nothing but a PDF lands under that name.
  if (is_pdf_extension(pl.ctx.source_ext)) {
    // A document that cannot be opened fails with the reason, as an image does.
    if (auto head = read_file_bytes(pl.ctx.input_path, 1); !head.ok())
      return done(
          make_error("Cannot open file " + quoted_name(pl.ctx.file_name) + ": " + head.error(), head.failure()));
    if (auto r = run_pdf_route(pl.ctx)) return done(std::move(*r));
    if (env.whole_source && pdf_lacks_end_marker(pl.ctx.input_path)) return done(incomplete_source_error());
    return done(pl.preserved(kUnreadablePdfText, false, holds_pdf_header(pl.ctx.input_path)));
  }

  auto decoded = pl.decode();
  if (!decoded.ok()) return done(decoded.failure());
  if (auto* result = std::get_if<FileCompressionResult>(&*decoded)) return done(std::move(*result));
  auto fitted = pl.encode_and_fit(std::move(std::get<DecodedImage>(*decoded)));
  if (!fitted.ok()) return done(fitted.failure());
  return done(pl.keep(*fitted));
}

}  // namespace qv
