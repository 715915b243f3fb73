/*
 * Answers questions about a file extension from its row in the formats table. Lookups by extension
 * go through media_format_for_extension, which lower-cases the text first, and an unknown
 * extension yields a null row that the callers test before use. extension_for_format goes the
 * other way, from a format back to a name.
 */
#include "engine/formats.h"

#include "core/fs.h"

namespace qv {

const MediaFormat* media_format_for_extension(std::string_view ext) {
  return find_media_format(to_lower_utf8(std::string(ext)));
}

ImageFormat image_format_for_extension(std::string_view ext) {
  const MediaFormat* f = media_format_for_extension(ext);
  return f && f->encoder != ImageFormat::Unknown ? f->encoder : ImageFormat::JPEG;
}

std::string_view extension_for_format(ImageFormat format) {
  // Table order decides between names: TIFF gives "tiff" because that row precedes "tif". The flag
  // test keeps "icns", which is also encoded as ICO, from being returned in place of "ico".
  for (const MediaFormat& f : kMediaFormats)
    if (f.encoder == format && f.has(format_flags::kOwnName)) return f.extension;
  return "jpg";
}

bool is_pdf_extension(std::string_view ext) {
  const MediaFormat* f = media_format_for_extension(ext);
  return f && f->kind == MediaKind::Pdf;
}

bool extension_names_format(std::string_view ext, ImageFormat format) {
  const MediaFormat* f = media_format_for_extension(ext);
  // Without the Unknown test, "mp4" and "svg" would match Unknown, the format their rows hold.
  return f && format != ImageFormat::Unknown && f->format == format;
}

bool is_offered_heic_extension(std::string_view ext) {
  const MediaFormat* f = media_format_for_extension(ext);
  return f && f->has(format_flags::kListed | format_flags::kHeic);
}

ImageFormat decoder_format_for_extension(std::string_view ext) {
  const MediaFormat* f = media_format_for_extension(ext);
  return f && f->decoder == Decoder::Codecs ? f->format : ImageFormat::Unknown;
}

bool is_decodable_image_extension(std::string_view ext) {
  const MediaFormat* f = media_format_for_extension(ext);
  return f && f->kind == MediaKind::Image && f->decoder != Decoder::None;
}

std::string written_extension(std::string_view output_ext) {
  const MediaFormat* f = media_format_for_extension(output_ext);
  // The caller's spelling is kept, so "JPG" stays "JPG". "icns" lacks the flag and becomes "ico";
  // "svg" becomes "jpg".
  if (f && f->has(format_flags::kOwnName)) return std::string(output_ext);
  return std::string(extension_for_format(image_format_for_extension(output_ext)));
}

}  // namespace qv
