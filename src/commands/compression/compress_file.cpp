#include "commands/compression/compress_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "commands/compression/size_search.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/file_times.h"
#include "engine/media_kind.h"
#include "engine/output/output_paths.h"
#include "engine/resize/resize.h"
#include "engine/routes/ffmpeg_decode.h"
#include "engine/routes/tiff_route.h"
#include "engine/routes/pdf_route.h"
#include "engine/codecs/image.h"

namespace qv {

bool option_as_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_string() && value.get<std::string>() == "true";
}

std::optional<double> option_as_number(const json& value) { return number_from_value(value); }

bool is_same_format(const std::string& output_ext, const std::string& source_ext) {
  if (output_ext == source_ext) return true;
  return (output_ext == "jpg" && source_ext == "jpeg") || (output_ext == "jpeg" && source_ext == "jpg");
}

bool read_keep_timestamps(const json& options) {
  if (!options.is_object()) return false;
  auto md = options.find("metadata");
  if (md != options.end() && md->is_object()) {
    auto en = md->find("enabled");
    if (en != md->end() && en->is_boolean() && !en->get<bool>()) return false;
    auto kt = md->find("keepTimestamps");
    if (kt != md->end() && kt->is_boolean()) return kt->get<bool>();
  }
  auto kt = options.find("keepTimestamps");
  if (kt != options.end() && kt->is_boolean()) return kt->get<bool>();
  return false;
}

namespace {

const char* const kHeicRefusal =
    "Native HEIC encoding is supported natively on macOS via Apple sips/ImageIO. Please select WebP, JPEG, or AVIF "
    "as output format on this platform.";

std::string path_text(const fs::path& p) { return sanitize_utf8(p.string()); }

json dims(std::uint32_t w, std::uint32_t h, const std::string& format) {
  return json{{"width", w}, {"height", h}, {"format", format}};
}

double saved_percentage(std::uint64_t original, std::uint64_t size) {
  if (original == 0 || size >= original) return 0.0;
  return std::round(static_cast<double>(original - size) / static_cast<double>(original) * 100.0);
}

// Extensions of image kinds: only these (or content a decoder recognises) may go
// to the FFmpeg decoders, which would otherwise render a text file as a picture.
bool is_image_extension(const std::string& ext) {
  static const char* const kinds[] = {"jpg", "jpeg", "png", "webp", "gif", "bmp", "tiff", "tif", "avif",
                                      "jxl", "icns", "apng", "ico", "heic", "heif", "heics", "heifs", "hif", "avci"};
  for (const char* k : kinds)
    if (ext == k) return true;
  return false;
}

bool refuses_heic(const fs::path& path) {
  std::string ext = lower_extension(path);
  return ext == "heic" || ext == "heif";
}

// The delivered bytes go into a fresh file beside `path`, renamed onto it, so a failed write
// never leaves a truncated file behind. Outputs take the umask like any new file.
Status write_output_bytes(const fs::path& path, const std::string& bytes, bool sync) {
  AtomicWriteOptions options;
  options.keep_mode = false;
  options.sync = sync;
  return atomic_write(path, bytes, options);
}

void drop_work_file(const OutputPaths& paths) {
  if (!paths.work_reserved) return;
  std::error_code ec;
  fs::remove(paths.work_path, ec);
}

struct Pipeline {
  FileContext ctx;
  OutputPaths paths;
  const CompressFileEnv& env;

  std::uint64_t ms() const { return elapsed_ms(ctx); }

  void copy_times_onto(const std::string& reported) {
    if (ctx.keep_timestamps) (void)copy_file_times(ctx.naming_path, fs::path(reported));
  }

  // Where an unchanged copy of the source goes: `dest`, but with the source's own
  // extension when `dest` names another format, so the bytes always match the name.
  // None when that is the source itself (nothing to copy).
  std::optional<fs::path> source_copy_path(const fs::path& dest) {
    auto src_ext = path_extension(ctx.naming_path);
    std::string lower_src = src_ext ? to_lower_utf8(*src_ext) : std::string();
    fs::path p = dest;
    if (!is_same_format(lower_extension(dest), lower_src)) {
      // The renamed copy was not claimed with the output name: claim it now, and in
      // the source's own folder never take the name of another existing file.
      fs::path base = dest;
      if (src_ext && !src_ext->empty()) base.replace_extension("." + *src_ext);
      else base.replace_extension();
      std::error_code fe;
      bool source_folder = fs::equivalent(base.parent_path(), ctx.naming_path.parent_path(), fe) && !fe;
      std::string stem = base.stem().string(), ext = base.extension().string();
      for (unsigned n = 0;; ++n) {
        p = n == 0 ? base : base.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        std::error_code ee;
        bool is_source = fs::equivalent(p, ctx.naming_path, ee) && !ee;
        if (is_source) return std::nullopt;
        if (source_folder && fs::exists(fs::symlink_status(p, ee))) continue;
        if (env.claims && !env.claims->claim(p)) continue;
        break;
      }
    }
    std::error_code ec;
    for (const fs::path& src : {ctx.naming_path, ctx.input_path})
      if (fs::equivalent(p, src, ec) && !ec) return std::nullopt;
    return p;
  }

  // The members every outcome shares in which the source stands in for the result.
  json unchanged_result(const std::string& reported, std::uint32_t w, std::uint32_t h) {
    json r = json::object();
    r["success"] = true;
    r["originalFileName"] = ctx.file_name;
    r["compressedFilePath"] = reported;
    r["compressedFileSize"] = ctx.original_size;
    r["originalFileSize"] = ctx.original_size;
    r["savedPercentage"] = 0.0;
    r["durationMs"] = ms();
    r["dimensionsBefore"] = dims(w, h, ctx.source_ext);
    r["dimensionsAfter"] = dims(w, h, ctx.source_ext);
    return r;
  }

  // The source stands in for the result (not kept, or kept unchanged by rule).
  json not_kept(std::uint32_t w, std::uint32_t h, const std::string& reason) {
    drop_work_file(paths);
    std::string reported = path_text(ctx.naming_path);
    bool copied = false;
    bool copy_uncompressed = read_bool_unless_false(ctx.options, "copyUncompressed");
    if (copy_uncompressed && !ctx.in_place) {
      auto dest = source_copy_path(fs::path(paths.final_path));
      if (dest && copy_source_to(ctx.input_path, *dest)) {
        copied = true;
        reported = path_text(*dest);
        copy_times_onto(reported);
      }
    }
    json r = unchanged_result(reported, w, h);
    r["skipped"] = true;
    r["copiedAsIs"] = copied;
    r["reason"] = reason;
    r["originalFormat"] = ctx.source_ext;
    r["actualOutputFormat"] = ctx.source_ext;
    return r;
  }

  Result<json> preserved(const std::string& decoder_error, bool image_kind) {
    drop_work_file(paths);
    std::string reported = path_text(ctx.naming_path);
    auto dest = ctx.in_place ? std::nullopt : source_copy_path(paths.target_path);
    if (dest) {
      std::string target = path_text(*dest);
      if (!copy_source_to(ctx.input_path, *dest)) {
        // Once more through the library, for the system's reason.
        std::error_code ec;
        fs::copy_file(ctx.input_path, *dest, fs::copy_options::overwrite_existing, ec);
        if (ec)
          return make_error("Could not decode image (" + decoder_error + ") or preserve original copy (" + target +
                            "): " + os_error_text(ec));
      }
      reported = target;
      copy_times_onto(reported);
    }
    // FFmpeg reads text files as pictures too, so only image kinds are probed.
    std::optional<Dimensions> probed;
    if (image_kind) probed = probe_dimensions_ffmpeg(ctx.input_path);
    auto d = known_or_header_dimensions(probed, ctx.input_path).value_or(Dimensions{});
    json r = unchanged_result(reported, d.width, d.height);
    r["skipped"] = true;
    r["reason"] = kPreservedReason;
    return r;
  }

  Result<json> encoded(const SizeAttempt& out, std::uint32_t w0, std::uint32_t h0) {
    Status wrote = write_output_bytes(paths.work_path, out.bytes, paths.needs_replace);
    if (!wrote.ok()) {
      drop_work_file(paths);
      return make_error(wrote.error());
    }
    std::string reported = finish_output(paths, OutputKind::Image);
    copy_times_onto(reported);
    json r = json::object();
    r["success"] = true;
    r["originalFileName"] = ctx.file_name;
    r["compressedFilePath"] = reported;
    r["compressedFileSize"] = out.size();
    r["originalFileSize"] = ctx.original_size;
    r["savedPercentage"] = saved_percentage(ctx.original_size, out.size());
    r["durationMs"] = ms();
    r["dimensionsBefore"] = dims(w0, h0, ctx.source_ext);
    r["dimensionsAfter"] = dims(out.width, out.height, ctx.output_ext);
    r["skipped"] = false;
    r["originalFormat"] = ctx.source_ext;
    r["actualOutputFormat"] = ctx.output_ext;
    return r;
  }
};

}  // namespace

Result<json> compress_file(const std::string& input_path, const std::string& file_name,
                           const std::string& output_folder, const json& options,
                           const std::optional<std::string>& original_path, const CancelToken* cancel) {
  CompressFileEnv env;
  env.cancel = cancel;
  return compress_file(input_path, file_name, output_folder, options, original_path, env);
}

Result<json> compress_file(const std::string& input_path, const std::string& file_name,
                           const std::string& output_folder, const json& options,
                           const std::optional<std::string>& original_path, const CompressFileEnv& env) {
  // 1. Cancellation is read only here: a file that has started runs to its end.
  if (env.cancel && env.cancel->cancelled()) return make_error("Compression cancelled");

  FileContext ctx;
  ctx.started = std::chrono::steady_clock::now();
  ctx.input_path = fs::path(input_path);
  ctx.file_name = file_name;
  ctx.options = options.is_object() ? options : json::object();
  const json& opts = ctx.options;

  // 3. The input's length.
  std::error_code ec;
  auto size = fs::file_size(ctx.input_path, ec);
  if (ec) return make_error("Cannot read input file " + file_name + ": " + os_error_text(ec));
  if (size == 0) return make_error("Input file is empty: " + file_name);
  ctx.original_size = size;

  // 4. Names, folders, timestamps and the source extension come from the original path when it is there.
  ctx.naming_path = ctx.input_path;
  if (original_path) {
    std::error_code oe;
    (void)fs::status(*original_path, oe);
    if (!oe && fs::exists(*original_path, oe)) ctx.naming_path = fs::path(*original_path);
  }
  ctx.keep_timestamps = read_keep_timestamps(opts);

  // 6. Formats.
  ctx.source_ext = lower_extension(ctx.naming_path);
  if (ctx.source_ext.empty()) ctx.source_ext = "jpeg";
  auto fmt = read_string(opts, {"outputFormat"});
  ctx.output_ext = fmt ? to_lower_utf8(*fmt) : std::string("original");
  bool source_heic = ctx.source_ext == "heic" || ctx.source_ext == "heif";
  if (ctx.output_ext == "original" || ctx.output_ext.empty()) {
    ctx.output_ext = (source_heic || is_heic_file(ctx.naming_path)) ? std::string("jpeg") : ctx.source_ext;
  }
  if (ctx.source_ext == "pdf") ctx.output_ext = "pdf";
  ctx.format_code = image_format_for_extension(ctx.output_ext);
  // A format name that another encoder stands in for (svg, jxl, icns, unknown
  // names) takes the extension of what is really written, so bytes match the name.
  static const char* const kNativeExtensions[] = {"jpg",  "jpeg", "png", "apng", "gif",  "webp", "tif",
                                                  "tiff", "bmp",  "ico", "avif", "heic", "heif", "pdf"};
  if (std::none_of(std::begin(kNativeExtensions), std::end(kNativeExtensions),
                   [&](const char* e) { return ctx.output_ext == e; }))
    ctx.output_ext = std::string(extension_for_format(ctx.format_code));
  auto mode = read_string(opts, {"outputMode"});
  ctx.in_place = mode && *mode == "inplace";

  // 7. Where the output goes.
  Pipeline pl{ctx, resolve_output_paths(ctx, output_folder, opts, env.claims), env};
  pl.ctx.output_paths = &pl.paths;
  FileContext& c = pl.ctx;

  // 8. PDF route; a document it cannot handle goes on as an image.
  if (c.source_ext == "pdf" || c.output_ext == "pdf") {
    if (auto r = run_pdf_route(c)) return *r;
  }

  bool heic_input = source_heic || is_heic_file(c.input_path);
  std::string hint = lower_extension(c.input_path);

  // The input's bytes, read once for every decoder below.
  auto read_input = [&]() -> Result<std::string> {
    auto b = read_file_bytes(c.input_path);
    if (!b.ok()) return make_error("Cannot open file " + file_name + ": " + b.error());
    return std::move(*b);
  };

  std::optional<DecodedImage> decoded;
  std::optional<std::string> bytes;

  // 9. HEIC output: no encoder here; a source that cannot be decoded fails first.
  if ((c.output_ext == "heic" || c.output_ext == "heif") && !heic_input) {
    auto b = read_input();
    if (!b.ok()) {
      drop_work_file(pl.paths);
      return make_error(b.error());
    }
    bytes = std::move(*b);
    auto d = decode_image(*bytes, hint);
    if (!d.ok()) {
      drop_work_file(pl.paths);
      return make_error("Decode error: " + d.error());
    }
    decoded = std::move(*d);
  }

  // Animated and multi-page sources: the encoders keep only the first frame, so they stay as they are.
  if (!bytes) {
    auto b = read_input();
    if (!b.ok()) {
      drop_work_file(pl.paths);
      return make_error(b.error());
    }
    bytes = std::move(*b);
  }
  if (auto header = read_image_header(*bytes, hint); header.ok() && header->frames > 1)
    return pl.not_kept(header->width, header->height, kAnimatedReason);

  // 10. TIFF route.
  if (c.source_ext == "tif" || c.source_ext == "tiff") {
    if (auto r = run_tiff_route(c)) return *r;
  }

  // 11. Decode.
  if (!decoded) {
    if (heic_input) {
      auto d = decode_heic_ffmpeg(c.input_path);
      if (!d.ok()) d = decode_image(*bytes, hint);
      if (!d.ok()) {
        drop_work_file(pl.paths);
        return make_error("HEIC decode error: " + d.error());
      }
      decoded = std::move(*d);
    } else {
      auto d = decode_image(*bytes, hint);
      if (!d.ok()) {
        std::string decoder_error = d.error();
        bool image_kind = is_image_extension(lower_extension(c.input_path)) ||
                          is_image_extension(c.source_ext) || guess_format(*bytes, hint) != SourceFormat::Unknown;
        if (image_kind) {
          if (is_heic_file(c.input_path)) d = decode_heic_ffmpeg(c.input_path);
          if (!d.ok()) d = decode_special_format_ffmpeg(c.input_path);
        }
        if (!d.ok()) {
          bytes.reset();
          return pl.preserved(decoder_error, image_kind);
        }
      }
      decoded = std::move(*d);
    }
  }
  bytes.reset();

  // 12. Resize.
  const std::uint32_t w0 = decoded->width, h0 = decoded->height;
  auto resized = apply_resize_options(std::move(*decoded), opts);
  decoded.reset();
  if (!resized.ok()) {
    drop_work_file(pl.paths);
    return make_error(resized.error());
  }
  DecodedImage base = std::move(*resized);

  // 13-14. First encoding, into memory.
  std::uint8_t q = read_quality(opts, "quality", 80);
  if (refuses_heic(pl.paths.work_path)) {
    drop_work_file(pl.paths);
    return make_error(kHeicRefusal);
  }
  EncodeOptions eo;
  eo.threads = env.encode_threads;
  const ImageFormat format = c.format_code;
  AttemptEncoder encode = [&](const DecodedImage& img, std::uint8_t quality) {
    return encode_image_bytes(img, format, quality, eo);
  };
  auto first = encode(base, q);
  if (!first.ok()) {
    drop_work_file(pl.paths);
    return make_error(first.error());
  }
  SizeAttempt out{std::move(*first), q, base.width, base.height};

  // 16. Size search.
  bool target_mode = option_as_bool(opts.value("targetSizeMode", json()));
  if (target_mode) {
    auto mb = option_as_number(opts.value("targetSizeMB", json()));
    if (mb && *mb > 0)
      out = search_target_size(base, encode, std::move(out), target_bytes_from_mb(*mb),
                               [](const DecodedImage& img, std::uint32_t w, std::uint32_t h) {
                                 return resize_image(img, w, h);
                               });
  } else if (out.size() >= c.original_size && q >= RETRY_QUALITY_MIN) {
    out = step_quality_down(base, encode, std::move(out), c.original_size);
  }

  // 17. Keep rule.
  bool only_if_smaller = read_bool_only_true(opts, "onlyIfSmaller");
  bool keep = out.size() < c.original_size || (!only_if_smaller && !is_same_format(c.output_ext, c.source_ext));
  if (!keep) return pl.not_kept(w0, h0, kKeptUnchangedReason);
  return pl.encoded(out, w0, h0);
}

}  // namespace qv
