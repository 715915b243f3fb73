#pragma once
// The `media` URL scheme: local media files served to the page, with byte
// ranges. Path resolution, range parsing and the answer's head are pure; the
// file work opens the file and leaves the reading to the caller, so a range
// never reads more than its bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The file path a media URI names (prefixes stripped, decoded once or twice,
// "/localhost" dropped). On Linux the path keeps one leading "/".
std::string resolve_media_path(std::string_view uri);

// Whether a decoded path holds a control character (NUL, C0, DEL or C1): such a path is never served.
bool has_control_character(std::string_view path);

// Content-Type by the lower-cased extension; "image/jpeg" for anything else.
std::string media_mime_type(std::string_view path);

// Whether a path's extension is one this scheme serves (a supported media kind
// or one of the MIME table's).
bool media_extension_allowed(std::string_view path);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// The range a `range` header asks of a file of `len` bytes; none means the whole
// file (absent, malformed, non-"bytes", empty or starting past the end).
// "bytes=-N" is the last N bytes.
std::optional<ByteRange> parse_media_range(std::optional<std::string_view> header, std::uint64_t len);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MediaHead {
  int status = 404;
  HeaderList headers;        // in answer order
  std::uint64_t offset = 0;  // first body byte in the file
  std::uint64_t length = 0;  // body bytes
};

// Status, headers and body extent for a found file of `len` bytes.
MediaHead media_head(std::string_view path, std::optional<std::string_view> range_header, std::uint64_t len);

// "[media protocol 404] URI: {uri} => Resolved: \"{path}\"" (backslashes and quotes escaped).
std::string media_not_found_line(std::string_view uri, std::string_view resolved);

struct MediaAnswer {
  MediaHead head;
  int fd = -1;  // open on the file when found (the caller owns it); -1 for 404
  std::string resolved;
};

// Resolves, checks and opens the file and builds the head; a 404 answer has
// no headers and logs its line to stderr. Refused: a path with a control
// character, and a path whose own name or whose link target (the file actually
// opened) has no media extension. Blocking: run it off the UI thread.
MediaAnswer open_media_answer(std::string_view uri, std::optional<std::string_view> range_header);

}  // namespace qv
