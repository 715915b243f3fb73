#pragma once
// Small pictures of local images for the page's tiles. A media address that ends in
// "?thumbnail=N" asks for the file's picture fitted into N x N: decoded (a JPEG at a reduced DCT
// scale), shrunk and encoded here on a worker, so that a grid of large photos never makes the web
// view decode every photo whole on its own thread to draw a tile of 200 pixels. Made pictures are
// kept per file, size, change time and side, within a byte budget.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "media_server/media_scheme.h"

namespace qv {

inline constexpr std::uint32_t kThumbnailMinSide = 16;
inline constexpr std::uint32_t kThumbnailMaxSide = 1024;

struct ThumbnailAsk {
  std::string uri;  // the address of the file itself
  std::uint32_t side = 0;
};

// The file's address and the side asked for (clamped to the bounds above); none when the address
// does not end in "?thumbnail=" and digits. Only that ending counts: a "?" inside the path stays
// part of the path.
std::optional<ThumbnailAsk> parse_thumbnail_ask(std::string_view uri);

// Made pictures, oldest dropped first once their bytes pass the budget. Thread-safe.
class ThumbnailCache {
 public:
  explicit ThumbnailCache(std::size_t budget_bytes) : budget_(budget_bytes) {}
  struct Picture {
    std::string bytes;
    std::string mime;
  };
  std::optional<Picture> get(const std::string& key);
  void put(const std::string& key, Picture picture);
  std::size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, std::pair<Picture, std::list<std::string>::iterator>> entries_;
};

// The program's cache of tile pictures (32 MB).
ThumbnailCache& media_thumbnail_cache();

struct ThumbnailAnswer {
  int status = 404;  // 200 with a picture; 404 when the file is not served
  ThumbnailCache::Picture picture;
  // When the picture cannot be made (a format the decoders refuse, an animated or vector
  // picture), the file itself, as open_media_answer gives it: the tile still shows it.
  std::optional<MediaAnswer> whole;
};

// The same checks as open_media_answer, then the picture from the cache or made afresh. Blocking:
// run it off the UI thread.
ThumbnailAnswer open_thumbnail_answer(const ThumbnailAsk& ask, ThumbnailCache& cache = media_thumbnail_cache());

}  // namespace qv
