#include "media_server/media_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/media_kind.h"

namespace qv {

namespace {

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

// One control character as the not-found line shows it.
void append_escaped_control(std::string& out, unsigned code) {
  switch (code) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", code);
      out += buf;
    }
  }
}

// The length of the UTF-8 control character (C0, DEL or C1) at `i`, or 0.
std::size_t control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if (n >= 0x80 && n <= 0x9f) return 2;
  }
  return 0;
}

// The path of the file an open descriptor refers to, as the kernel names it.
std::optional<std::string> path_of_fd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(PATH_MAX, '\0');
  ssize_t n = ::readlink(link, out.data(), out.size());
  if (n <= 0 || std::size_t(n) >= out.size()) return std::nullopt;
  out.resize(std::size_t(n));
  return out;
}

}  // namespace

bool has_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i)
    if (control_at(path, i)) return true;
  return false;
}

std::string resolve_media_path(std::string_view uri) {
  static constexpr std::string_view prefixes[] = {"http://media.localhost", "https://media.localhost",
                                                  "media://localhost", "media://", "media:"};
  std::string_view rest = uri;
  for (auto p : prefixes) {
    if (rest.starts_with(p)) {
      rest.remove_prefix(p.size());
      break;
    }
  }
  std::string text = percent_decode_lossy(rest);
  if (text.find('%') != std::string::npos) text = percent_decode_lossy(text);
  std::string_view v = text;
  if (v.starts_with("/localhost")) v.remove_prefix(10);
  else if (v.starts_with("localhost")) v.remove_prefix(9);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  return std::string("/").append(v);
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
  if (!header->starts_with("bytes=")) return std::nullopt;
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
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const char c = resolved[i];
    if (std::size_t n = control_at(resolved, i)) {
      // Never a raw control character on stderr: a decoded NUL or line break would cut or forge the line.
      append_escaped_control(quoted,
                             n == 1 ? static_cast<unsigned char>(c) : static_cast<unsigned char>(resolved[i + 1]));
      i += n - 1;
      continue;
    }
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
  // A NUL would end the name that open() sees before the extension that was checked.
  if (has_control_character(a.resolved) || !media_extension_allowed(a.resolved)) return not_found();
  // The extension counts on the file that is opened: a link with a media name must lead to a media name.
  char* real = ::realpath(a.resolved.c_str(), nullptr);
  if (!real) return not_found();
  const std::string target = real;
  std::free(real);
  if (!media_extension_allowed(target)) return not_found();
  // Non-blocking so that a named pipe with a media name cannot hang the open.
  a.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (a.fd < 0) return not_found();
  struct stat st {};
  if (::fstat(a.fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  // A folder on the way swapped for a link after realpath() leads elsewhere: check what was opened.
  auto opened = path_of_fd(a.fd);
  if (!opened || !media_extension_allowed(*opened)) return not_found();
  ::fcntl(a.fd, F_SETFL, ::fcntl(a.fd, F_GETFL) & ~O_NONBLOCK);
  a.head = media_head(a.resolved, range_header, std::uint64_t(st.st_size));
  return a;
}

}  // namespace qv
