#pragma once
// Compression of the clipboard's image in memory: PNG, JPEG or WebP, an optional
// file in a folder, the re-encoded image written back to the clipboard, a
// one-file batch in the history, the summary upload and the page's event.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/command.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/codecs/codecs.h"
#include "engine/compression_options.h"
#include "services/summary_texts.h"

namespace qv {

inline Error no_clipboard_image_error() { return make_error(kNoClipboardImageText, ErrorKind::NoImage); }

// The largest side each lossy encoder takes; larger images are scaled down to it.
// JPEG stops at libjpeg's own limit.
inline constexpr std::uint32_t JPEG_MAX_DIMENSION = codec::kJpegMaxSide;
inline constexpr std::uint32_t WEBP_MAX_DIMENSION = codec::kWebpMaxSide;

enum class ClipboardFormat { Png, Jpeg, Webp };

struct ClipboardEncoding {
  ClipboardFormat format = ClipboardFormat::Png;
  std::uint8_t quality = kDefaultQuality;  // only the low eight bits of the option count
};

// `quality` and `outputFormat` of the options ("jpg"/"jpeg", "webp", anything else PNG).
ClipboardEncoding read_clipboard_encoding(const CompressionOptions& options);
// "png", "jpeg" or "webp".
const char* clipboard_extension(ClipboardFormat format);

// The scale-down rule: when a side exceeds `limit`, both sides scaled by
// limit / longer side, rounded half away from zero, at least 1.
std::pair<std::uint32_t, std::uint32_t> clipboard_scaled_size(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t limit);

// The encoded bytes of an RGBA8 image (scaled down for JPEG and WebP when needed).
// The error is the encoder's message.
Result<std::string> encode_clipboard_image(const DecodedImage& rgba, const ClipboardEncoding& encoding);
// The same from `width` x `height` RGBA8 pixels held elsewhere.
Result<std::string> encode_clipboard_pixels(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                            const ClipboardEncoding& encoding);

// What one run found out, for its history entry.
struct ClipboardRunFacts {
  std::uint32_t width = 0, height = 0;  // the clipboard image's own size
  std::uint64_t original_size = 0;
  std::uint64_t compressed_size = 0;
  double saved_percentage = 0;
  std::uint64_t timestamp_ms = 0;
  std::string extension;
  double seconds = 0;
  std::string user_id;
};
// "clipboard_<ms>.<extension>"
std::string clipboard_file_name(std::uint64_t timestamp_ms, const std::string& extension);
// The one-file batch handed to append_history_batch (keys in byte order, osInfo included).
json clipboard_batch_record(const ClipboardRunFacts& facts);

// One run: the result (also sent as "clipboard-compression-complete") or an error text.
Result<json> compress_clipboard_image(AppHandle& app, const CompressionOptions& options);

// An orderly stop, once deliveries have stopped: writes the history record of every run under
// way whose output may be in place (such a run may be waiting on the desktop, which is ending,
// and then skips the write-back); each record is written once, by the stop or by the run.
void flush_clipboard_records();

namespace cmd {
CommandOutcome compress_clipboard_image(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
