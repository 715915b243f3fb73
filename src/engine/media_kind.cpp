/*
 * Classifies a file by its name alone, without opening it. path_extension cuts the extension out
 * of the path, and the formats table then supplies the row whose kind and flags decide the answer.
 */
#include "engine/media_kind.h"

#include "core/fs.h"

namespace qv {

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension. With several dots the last one counts:
  // "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::string();
  return ext;
}

std::string lower_extension(const std::filesystem::path& path) {
  auto e = path_extension(path);
  return e ? to_lower_utf8(*e) : std::string();
}

bool is_supported_media_extension(std::string_view ext) {
  const MediaFormat* f = media_format_for_extension(ext);
  return f && f->has(format_flags::kListed);
}

bool is_video_extension(const std::filesystem::path& path) { return media_kind_of(path) == MediaKind::Video; }

bool is_audio_video_file(const std::filesystem::path& path) {
  auto e = path_extension(path);
  if (!e || e->empty()) return false;
  const MediaFormat* f = media_format_for_extension(*e);
  // The listed flag is deliberately not asked for: "mp3" passes here, while is_video_extension
  // refuses it.
  return f && f->kind == MediaKind::Video;
}

bool has_heic_extension(std::string_view ext) {
  const MediaFormat* f = media_format_for_extension(ext);
  return f && f->has(format_flags::kHeic);
}

MediaKind media_kind_of(const std::filesystem::path& path) {
  auto e = path_extension(path);
  if (!e || e->empty()) return MediaKind::Unsupported;
  const MediaFormat* f = media_format_for_extension(*e);
  // An extension that is known but not listed counts as Unsupported: "ico" does, though its row
  // says Image.
  return f && f->has(format_flags::kListed) ? f->kind : MediaKind::Unsupported;
}

}  // namespace qv
