/*
 * Turns error texts, file extensions and whole batches into forms fit for a summary that must not
 * reveal the user's file names. Reasons and extensions go through allow lists: a known text yields
 * a fixed sentence and everything else a generic word, so an unforeseen message cannot carry a
 * name through. Batches work the other way round: the constructor first collects the names found
 * in the JSON, and the scrub methods then hand texts to that collection.
 */
#include "services/summary_texts.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "core/cancel.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/ffmpeg/containers.h"
#include "engine/formats.h"
#include "engine/pipeline/compress_file.h"
#include "engine/results/incomplete_source.h"

namespace qv {

namespace {

constexpr std::string_view kGenericReason = "Compression failed";

// A reason that names a file: the words before the name (and, for a name in
// quotes, the words after it) tell its kind.
struct NamedShape {
  // Compared with the very beginning of the reason, including the trailing space, colon or quote,
  // after which the name usually follows.
  std::string_view starts;
  std::string_view contains;  // empty: anything after the start
  // Replaces the whole reason, so nothing that stood between or after the matched words survives,
  // except a confirmed system error text.
  std::string_view sentence;
  bool os_error_tail;  // the text ends in the system's error text, which is kept
};

// Rows are tried from top to bottom and the first fit wins, so a row with a longer, more specific
// start must stand above one whose start is a prefix of it. Rows sharing a start, such as the two
// for a video file, are told apart by their second text.
constexpr NamedShape kNamedShapes[] = {
    {"Cannot read input file ", "", "Cannot read input file", true},
    {"Input file is empty: ", "", "Input file is empty", false},
    {"Could not write the output file ", "", "Could not write the output file", true},
    {"Cannot open file ", "", "Cannot open file", true},
    {"Cannot guess format for ", "", "Cannot guess the image format", false},
    {"Decode error for ", "", "Decode error", false},
    {"Decode error: ", "", "Decode error", false},
    {"HEIC decode error: ", "", "HEIC decode error", false},
    {"Unable to decode HEIC image ", "", "Unable to decode HEIC image", false},
    {"Failed to run FFmpeg for HEIC decode: ", "", "Failed to run FFmpeg for HEIC decode", false},
    {"Could not decode specialized color format for ", "", "Could not decode specialized color format", false},
    {"Could not decode image (", "", "Could not decode image or preserve original copy", true},
    {"Image is too large to decode: ", "", "Image is too large to decode", false},
    {"Resized image is too large: ", "", "Resized image is too large", false},
    {"Cannot encode an image of ", "", "Cannot encode an image of this size", false},
    {"TIFF: ", "", "TIFF decode error", false},
    {"File does not exist: ", "", "File does not exist", false},
    {"Invalid path: ", "", "Invalid path", false},
    {"Video file \"", "\" does not exist", "Video file does not exist", false},
    {"Video file \"", "\" is not a regular file", "Video file is not a regular file", false},
    {"The video \"", "\" is stored in the cloud", "The video is stored in the cloud and could not be accessed", false},
    {"Insufficient system memory to complete video compression", "",
     "Insufficient system memory to complete video compression", false},
    {"FFmpeg wrote no playable ", "", "FFmpeg wrote no playable file", false},
    {"FFmpeg video engine not available", "", "FFmpeg video engine not available", false},
    {"Cannot prepare ", " for FFmpeg", "Cannot prepare the file for FFmpeg", false},
};

// Reasons that name nothing, kept as they are.
constexpr std::string_view kFixedReasons[] = {
    kKeptUnchangedReason,
    kPreservedReason,
    kAnimatedReason,
    "Image already optimized",
    "PDF already optimized",
    kIncompleteSourceText,
    kUnknownFormatText,
    kCancelledText,
    "Compression cancelled by user",
    "Cancelled by user",
    "Video compression failed or was cancelled",
    "The PDF document could not be read",
    kNoClipboardImageText,
    kClipboardBufferText,
    "FFmpeg binary unavailable even after download.",
    "Not a regular file",
    "Animated WebP data",
    "BMP data is truncated",
    "Cannot decode the first WebP frame",
    "GIF encoding failed: out of memory",
    "GIF images cannot exceed 65535 pixels on a side",
    "GIF palette reduction failed",
    "HEIF: out of memory",
    "HEIF: the HEIF library (libheif) cannot be loaded",
    "HEIF: the decoded image has no pixels",
    "HEIF: unexpected plane layout",
    "Image has zero width or height",
    "Invalid BMP signature",
    "Invalid ICO header",
    "Invalid JPEG marker structure",
    "Invalid JPEG segment length",
    "Invalid animated WebP data",
    "Invalid or truncated WebP data",
    "Invalid or truncated animated WebP data",
    "JPEG header too large",
    "The BMP has zero width or height",
    "The GIF has zero width or height",
    "The GIF holds no image",
    "The HEIF image has zero width or height",
    "The ICO has zero width or height",
    "The ICO holds no readable image",
    "The PNG is empty or too large",
    "The TIFF has zero width or height",
    "The image format `Avif` is not supported",
    "The image format `Heif` is not supported",
    "The image is too large for BMP",
    "The image is too large for ICO",
    "Truncated GIF header",
    "Truncated JPEG header",
    "Unexpected JPEG component count",
    "Unsupported BMP bit depth",
    "Unsupported BMP compression",
    "Unsupported BMP header",
    "Unsupported BMP size",
    "Unsupported TIFF layout",
    "WebP decoder unavailable",
};

// The system's error text that `text` ends in (": No such file or directory (os error 2)").
std::string os_error_tail(std::string_view text) {
  constexpr std::string_view kMark = " (os error ";
  // The last occurrence is taken, so the same words inside a file name earlier in the text do not
  // mislead the search.
  const auto mark = text.rfind(kMark);
  if (mark == std::string_view::npos || text.back() != ')') return {};
  int err = 0;
  for (std::size_t i = mark + kMark.size(); i + 1 < text.size(); ++i) {
    // The bound is checked before each multiplication, so err never exceeds 1000009 and cannot
    // overflow an int, however many digits the text holds.
    if (text[i] < '0' || text[i] > '9' || err > 100000) return {};
    err = err * 10 + (text[i] - '0');
  }
  // The tail is rebuilt from the number alone and must equal the end of the text. Whatever is
  // returned is thus the system's wording for that code, never a piece of the input such as part
  // of a file name.
  const std::string tail = ": " + os_error_text(err);
  // A zero also covers a mark with no digits before the closing bracket.
  if (err <= 0 || text.size() < tail.size() || text.substr(text.size() - tail.size()) != tail) return {};
  return tail;
}

}  // namespace

std::string summary_reason(std::string_view text) {
  if (text.empty()) return {};
  // Only a whole, exact match counts: "Image already optimized." with a full stop would end as the
  // generic reason. Rewording a message where it is raised therefore means changing this table
  // too.
  for (std::string_view fixed : kFixedReasons)
    if (text == fixed) return std::string(fixed);
  for (const NamedShape& shape : kNamedShapes) {
    if (!text.starts_with(shape.starts)) continue;
    // The search begins after the matched start, so the two texts cannot overlap. For a reason
    // like Video file "a.mp4" is not a regular file, the "does not exist" row is skipped here and
    // the next one is used.
    if (!shape.contains.empty() && text.find(shape.contains, shape.starts.size()) == std::string_view::npos) continue;
    std::string sentence(shape.sentence);
    // "Cannot open file /a/b.png" plus a confirmed tail becomes "Cannot open file" plus that tail;
    // without a confirmed tail the bare sentence remains.
    if (shape.os_error_tail) sentence += os_error_tail(text);
    return sentence;
  }
  return std::string(kGenericReason);
}

std::string summary_file_type(const std::string& extension) {
  // An unknown extension may be any text after a dot in the user's file name, so it is not passed
  // on.
  if (find_media_format(extension) || find_container(extension)) return extension;
  return "other";
}

BatchNames::BatchNames(const json& batch) {
  names_.add_path(home_dir_or_dot().string());
  // Texts under a member named for a path, file, folder or name, at any depth (a watched file's settings too).
  std::function<void(const json&, bool)> take = [&](const json& v, bool named) {
    if (v.is_string() && named) names_.add_path(v.get_ref<const std::string&>());
    if (v.is_array())
      for (const json& e : v) take(e, named);
    // Each key decides afresh for its own value, while an array hands its flag on to its elements.
    // In {"paths": ["/a", "/b"]} both strings are taken if the key names a file, but an object
    // below such a key does not inherit the flag.
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it) take(it.value(), names_a_file(it.key()));
  };
  take(batch, false);
}

// Relies on the names gathered at construction and, being const, adds none from the text it is
// given.
std::string BatchNames::scrub(std::string_view text) const { return names_.scrub(text); }

json BatchNames::scrub_json(const json& v) const { return names_.scrub_json(v); }

}  // namespace qv
