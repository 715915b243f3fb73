/*
 * Turns a JSON options object into a `CompressionOptions` in one pass, without reporting errors: a
 * value that does not fit leaves its field at the default or empty. Small helpers each hold the
 * rule for one kind of value, and `read_compression_options` applies them field by field. Image
 * and video settings are read separately, so one member can feed two fields under different rules.
 * Member names pass through compile-time checks against the lists in the header, so a new option
 * must be declared there first.
 */
#include "engine/compression_options.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qv {

namespace {

// A member name of the options, refused when it is compiled unless the list declares it.
consteval std::string_view key(std::string_view name) {
  // Reaching the `throw` is not allowed in a constant expression, so an undeclared name stops the
  // build and nothing is checked at run time.
  for (std::string_view k : kCompressionOptionKeys)
    if (k == name) return name;
  throw "an options member that kCompressionOptionKeys does not declare";
}
consteval std::string_view metadata_key(std::string_view name) {
  for (std::string_view k : kMetadataOptionKeys)
    if (k == name) return name;
  throw "a metadata member that kMetadataOptionKeys does not declare";
}

// The first of `keys` present decides, whatever its value; a later key is not read.
std::optional<std::string> first_text(const json& obj, std::initializer_list<std::string_view> keys) {
  // With {"videoFormat": 5, "format": "mp4"} the result is empty: the number is found first and
  // "mp4" is not looked at.
  const json* v = find_key(obj, keys);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// One leading "+" at most, then decimal digits only, within 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With `v` at 1844674407370955161, a next digit
    // of 5 gives exactly the 64-bit maximum and is taken, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> unsigned_of(const json* v) {
  // A number written with a fraction, such as 80.0, is not an integer to the JSON library and
  // counts as absent.
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::uint64_t> crf_of(const json* v) {
  // 23, "23" and "+23" all give 23; -1, "23.5" and "" give nothing.
  if (auto n = unsigned_of(v)) return n;
  if (v && v->is_string()) return digits_value(v->get_ref<const std::string&>());
  return std::nullopt;
}

// A JSON number, or a text that is a number as a whole (no blanks around it); else 0.
double video_target_size_of(const json* v) {
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return 0.0;
  std::string_view t(v->get_ref<const std::string&>());
  // `from_chars` does not accept a leading "+", so it is removed first. "+12.5" gives 12.5, while
  // "12.5MB" stops before the end of the text and gives 0.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double d = 0.0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0.0;
  return d;
}

// false when metadata.enabled is JSON false; else metadata.keepTimestamps, else keepTimestamps
// (booleans); else false.
bool keep_timestamps_of(const json& o) {
  if (const json* md = find_member(o, key("metadata")); md && md->is_object()) {
    // An absent `enabled` does not equal false, so only an explicit false ends the search here.
    if (read_opt_bool(*md, metadata_key("enabled")) == false) return false;
    if (auto kt = read_opt_bool(*md, metadata_key("keepTimestamps"))) return *kt;
  }
  return read_opt_bool(o, key("keepTimestamps")).value_or(false);
}

std::optional<std::uint32_t> side_of(const json& o, std::string_view key) {
  // The cast keeps the low 32 bits: 4294967297 becomes 1. The parameter hides the checking
  // function `key`, so callers check the name.
  if (auto n = unsigned_of(find_member(o, key))) return static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

ResizeSettings resize_of(const json& o) {
  ResizeSettings s;
  if (auto m = read_string(o, {key("resizeMode")})) s.mode = *m;
  s.width = side_of(o, key("resizeWidth"));
  s.height = side_of(o, key("resizeHeight"));
  if (const json* p = find_member(o, key("resizePercent")); p && p->is_number()) s.percent = p->get<double>();
  return s;
}

bool remove_audio_of(const json& o) {
  // A boolean settles it even when false: `removeAudio` false with `videoAudio` "mute" keeps the
  // sound. Any other type falls through to the text.
  if (const json* r = find_key(o, {key("removeAudio")}); r && r->is_boolean()) return r->get<bool>();
  auto a = first_text(o, {key("videoAudio")});
  return a && (*a == "mute" || *a == "none" || *a == "remove");
}

}  // namespace

int CompressionOptions::ffmpeg_quality() const {
  if (!quality) return kDefaultQuality;
  // Clamped while still 64 bits wide, so a huge value becomes 100 instead of wrapping in the cast;
  // 0 becomes 1.
  return static_cast<int>(std::clamp<std::uint64_t>(*quality, 1, 100));
}

CompressionOptions read_compression_options(const json& options) {
  CompressionOptions o;
  if (!options.is_object()) return o;
  o.quality = unsigned_of(find_member(options, key("quality")));
  o.output_format = read_string(options, {key("outputFormat")});
  // A missing mode compares unequal to the text, which leaves this false.
  o.in_place = read_string(options, {key("outputMode")}) == "inplace";
  o.relative_path = read_string(options, {key("relativePath")});
  o.keep_timestamps = keep_timestamps_of(options);
  o.copy_uncompressed = read_bool_unless_false(options, key("copyUncompressed"));
  o.only_if_smaller = read_bool_only_true(options, key("onlyIfSmaller"));
  o.preserve_folder_structure = read_bool_unless_false(options, key("preserveFolderStructure"));
  o.keep_original_filename = read_bool_unless_false(options, key("keepOriginalFilename"));
  o.include_empty_folders = read_bool_unless_false(options, key("includeEmptyFolders"));
  o.target_size_mode = read_bool_true_or_text(options, key("targetSizeMode"));
  if (const json* mb = find_member(options, key("targetSizeMB"))) o.target_size_mb = number_from_value(*mb);
  o.resize = resize_of(options);

  // `outputFormat` is read a second time here, as the last alias, so it names the video format
  // when neither video key is present.
  o.video_format = first_text(options, {key("videoFormat"), key("format"), key("outputFormat")});
  o.video_codec = first_text(options, {key("videoCodec"), key("codec")});
  o.video_crf = crf_of(find_key(options, {key("videoCrf"), key("crf")}));
  o.preset = first_text(options, {key("preset")});
  o.video_resolution = first_text(options, {key("videoResolution"), key("resolution")});
  o.video_framerate = first_text(options, {key("videoFramerate"), key("framerate")});
  o.remove_audio = remove_audio_of(options);
  // The same member as `target_size_mb`, under the stricter video rule: " 5 " counts for images
  // but gives 0 here.
  o.video_target_size_mb = video_target_size_of(find_member(options, key("targetSizeMB")));

  o.output_folder = read_string(options, {key("outputFolder")});
  o.auto_writeback = read_opt_bool(options, key("autoWriteback"));
  return o;
}

}  // namespace qv
