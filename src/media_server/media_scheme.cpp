#include "media_server/media_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/media_kind.h"

namespace qv {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The lower-cased text after the last "." of the file name; none for a name
// without one or whose only dot leads.
std::optional<std::string> lower_ext(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!is_valid_utf8(ext)) return std::nullopt;
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// %XX becomes that byte and any other % stays; the bytes are then read as UTF-8 with invalid
// sequences replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text) {
  return sanitize_utf8(percent_decode(text, PercentRule::Lenient).value_or(""));
}

}  // namespace

std::string resolve_media_path(std::string_view uri) {
  static constexpr std::string_view prefixes[] = {"http://media.localhost", "https://media.localhost",
                                                  "media://localhost", "media://", "media:"};
  std::string_view rest = uri;
  for (auto p : prefixes) {
    if (starts_with(rest, p)) {
      rest.remove_prefix(p.size());
      break;
    }
  }
  std::string text = percent_decode_lossy(rest);
  if (text.find('%') != std::string::npos) text = percent_decode_lossy(text);
  std::string_view v = text;
  if (starts_with(v, "/localhost")) v.remove_prefix(10);
  else if (starts_with(v, "localhost")) v.remove_prefix(9);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  return "/" + std::string(v);
}

std::string media_mime_type(std::string_view path) {
  auto ext = lower_ext(path);
  const MediaFormat* f = ext ? find_media_format(*ext) : nullptr;
  return f && f->has(format_flags::kSchemeType) ? std::string(f->mime) : std::string("image/jpeg");
}

bool media_extension_allowed(std::string_view path) {
  auto ext = lower_ext(path);
  if (!ext || ext->empty()) return false;
  // Every MIME-table extension is also a supported media kind.
  return is_supported_media_extension(*ext);
}

std::optional<ByteRange> parse_media_range(std::optional<std::string_view> header, std::uint64_t len) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  if (!starts_with(*header, "bytes=")) return std::nullopt;
  std::string_view spec = header->substr(6);
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    auto dash = spec.find('-', pos);
    parts.push_back(spec.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  const std::uint64_t last = len == 0 ? 0 : len - 1;
  // A suffix range: the last N bytes.
  if (parts.size() >= 2 && parts[0].empty() && !parts[1].empty()) {
    if (auto n = parse_unsigned(parts[1])) {
      if (*n == 0 || len == 0) return std::nullopt;
      std::uint64_t take = *n < len ? *n : len;
      return ByteRange{len - take, last};
    }
  }
  std::uint64_t start = parse_unsigned(parts[0]).value_or(0);
  std::uint64_t end = last;
  if (parts.size() >= 2 && !parts[1].empty()) {
    if (auto n = parse_unsigned(parts[1])) end = *n < last ? *n : last;
  }
  if (start < len && end >= start) return ByteRange{start, end};
  return std::nullopt;
}

MediaHead media_head(std::string_view path, std::optional<std::string_view> range_header, std::uint64_t len) {
  MediaHead h;
  std::string mime = media_mime_type(path);
  if (auto r = parse_media_range(range_header, len)) {
    h.status = 206;
    h.offset = r->start;
    h.length = r->end - r->start + 1;
    h.headers = {{"Content-Type", mime},
                 {"Content-Range",
                  "bytes " + std::to_string(r->start) + "-" + std::to_string(r->end) + "/" + std::to_string(len)},
                 {"Content-Length", std::to_string(h.length)},
                 {"Accept-Ranges", "bytes"},
                 {"Access-Control-Allow-Origin", "*"}};
  } else {
    h.status = 200;
    h.offset = 0;
    h.length = len;
    h.headers = {{"Content-Type", mime},
                 {"Content-Length", std::to_string(len)},
                 {"Accept-Ranges", "bytes"},
                 {"Access-Control-Allow-Origin", "*"}};
  }
  return h;
}

std::string media_not_found_line(std::string_view uri, std::string_view resolved) {
  std::string quoted = "\"";
  for (char c : resolved) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return "[media protocol 404] URI: " + std::string(uri) + " => Resolved: " + quoted;
}

MediaAnswer open_media_answer(std::string_view uri, std::optional<std::string_view> range_header) {
  MediaAnswer a;
  a.resolved = resolve_media_path(uri);
  auto not_found = [&] {
    if (a.fd >= 0) ::close(a.fd);
    a.fd = -1;
    a.head = MediaHead{};
    log_raw(media_not_found_line(uri, a.resolved));
    return a;
  };
  if (!media_extension_allowed(a.resolved)) return not_found();
  // Non-blocking so that a named pipe with a media name cannot hang the open.
  a.fd = ::open(a.resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (a.fd < 0) return not_found();
  struct stat st {};
  if (::fstat(a.fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  ::fcntl(a.fd, F_SETFL, ::fcntl(a.fd, F_GETFL) & ~O_NONBLOCK);
  a.head = media_head(a.resolved, range_header, std::uint64_t(st.st_size));
  return a;
}

}  // namespace qv
