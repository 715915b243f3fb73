/*
 * Answers a request for a small picture of a local image. The address is first split into file and
 * side; the file is then opened through the media scheme's checks, looked up in the cache and, on
 * a miss, decoded, shrunk and encoded while holding one of a few decode slots. The outcome is a
 * 404, a picture with status 200, or the file itself in `whole`. In that last case `status` keeps
 * its default of 404 and the open descriptor passes to the caller, so `whole` has to be looked at
 * before `status`. The cache lock is not held while a picture is being made.
 */
#include "media_server/media_thumbnail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "commands/file_ops/preview.h"
#include "core/text.h"
#include "engine/codecs/codecs.h"

namespace qv {

namespace {

constexpr std::string_view kAskKey = "?thumbnail=";
// A file larger than this is served whole rather than read into memory for its picture.
constexpr std::uint64_t kMaxSourceBytes = 256ull << 20;
// Decodes at once: each may hold a whole file and its decoded pixels.
constexpr int kDecodesAtOnce = 2;

// Formats whose tile is the file itself: an animation would stop, a vector picture is cheap to draw.
bool served_whole(std::string_view mime) { return mime == "image/gif" || mime == "image/svg+xml"; }

class DecodeSlots {
 public:
  void acquire() {
    std::unique_lock<std::mutex> l(mu_);
    // The condition is tested again after each wake-up, so a spurious one, or a slot another
    // thread took first, cannot push `free_` below zero.
    cv_.wait(l, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++free_;
    }
    // One slot came free, so one waiter is enough; notifying after the lock is dropped lets it
    // take the mutex at once.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_ = kDecodesAtOnce;
};

DecodeSlots& decode_slots() {
  static DecodeSlots s;
  return s;
}

// Reads by explicit offset, which leaves the descriptor's own position alone: the caller can still
// stream the file from its start if no picture comes of it. Short reads continue where they
// stopped; a file that shrank below `len` meanwhile hits end of file and gives none.
std::optional<std::string> read_fd(int fd, std::uint64_t len) {
  std::string bytes(static_cast<std::size_t>(len), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += std::size_t(n);
  }
  return bytes;
}

// The picture fitted into side x side: JPEG, or PNG for a picture with alpha.
std::optional<ThumbnailCache::Picture> make_picture(std::string_view bytes, std::string_view ext, std::uint32_t side) {
  auto img = decode_image_for_preview(bytes, ext, side);
  if (!img || img->empty()) return std::nullopt;
  const bool alpha = has_alpha(img->color);
  // JPEG carries no alpha, so only pictures without it go that way: grey ones stay single-channel,
  // the rest become RGB.
  DecodedImage pixels = alpha ? to_rgba8(*img) : img->color == ColorType::L8 ? std::move(*img) : to_rgb8(*img);
  auto [w, h] = thumbnail_size(pixels.width, pixels.height, side);
  if (w != pixels.width || h != pixels.height) pixels = box_thumbnail(pixels, w, h);
  if (alpha) {
    auto png = encode_image_bytes(pixels, ImageFormat::PNG, 100);
    if (!png) return std::nullopt;
    return ThumbnailCache::Picture{std::move(*png), "image/png"};
  }
  auto jpeg = encode_preview_jpeg(pixels, 80);
  if (!jpeg) return std::nullopt;
  return ThumbnailCache::Picture{std::move(*jpeg), "image/jpeg"};
}

std::string lower_extension_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1));
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::optional<ThumbnailAsk> parse_thumbnail_ask(std::string_view uri) {
  // The last occurrence counts: "a?thumbnail=5?thumbnail=200" asks for side 200 of the file
  // "a?thumbnail=5".
  auto at = uri.rfind(kAskKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = uri.substr(at + kAskKey.size());
  // Six digits reach 999999 at most, so the sum below cannot overflow. The clamp then turns 0 into
  // 16 and 5000 into 1024.
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint32_t(c - '0');
  }
  return ThumbnailAsk{std::string(uri.substr(0, at)), std::clamp(n, kThumbnailMinSide, kThumbnailMaxSide)};
}

std::optional<ThumbnailCache::Picture> ThumbnailCache::get(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // A copy made under the lock, so a later eviction cannot touch it. A hit does not move the key
  // in `order_`: age counts from insertion, not last use.
  return it->second.first;
}

void ThumbnailCache::put(const std::string& key, Picture picture) {
  std::lock_guard<std::mutex> l(mu_);
  // An oversized picture would push out all others and then itself. A key may already be present
  // when two threads made the same picture at once; the first stays, and `order_` holds each key
  // once.
  if (picture.bytes.size() > budget_ || entries_.count(key)) return;
  bytes_ += picture.bytes.size();
  order_.push_back(key);
  entries_.emplace(key, std::make_pair(std::move(picture), std::prev(order_.end())));
  // With a budget of 100, 90 held and 30 added, dropping an oldest entry of 50 leaves 70. The new
  // picture fits by itself, so it is never the one dropped here.
  while (bytes_ > budget_ && !order_.empty()) {
    auto oldest = entries_.find(order_.front());
    bytes_ -= oldest->second.first.bytes.size();
    entries_.erase(oldest);
    order_.pop_front();
  }
}

std::size_t ThumbnailCache::bytes() const {
  std::lock_guard<std::mutex> l(mu_);
  return bytes_;
}

ThumbnailCache& media_thumbnail_cache() {
  static ThumbnailCache cache(32u << 20);
  return cache;
}

ThumbnailAnswer open_thumbnail_answer(const ThumbnailAsk& ask, ThumbnailCache& cache) {
  ThumbnailAnswer out;
  MediaAnswer file = open_media_answer(ask.uri, std::nullopt);
  if (file.fd < 0) return out;
  struct stat st {};
  const std::string mime = media_mime_type(file.resolved);
  const bool pictured = mime.starts_with("image/") && !served_whole(mime);
  if (!pictured || ::fstat(file.fd, &st) != 0 || std::uint64_t(st.st_size) > kMaxSourceBytes) {
    out.whole = std::move(file);
    return out;
  }
  // The file that was opened and checked, as it is now: a changed file gets a new picture.
  const std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                          std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(ask.side);
  if (auto hit = cache.get(key)) {
    ::close(file.fd);
    out.status = 200;
    out.picture = std::move(*hit);
    return out;
  }
  std::optional<ThumbnailCache::Picture> made;
  {
    // The slot is given back at the end of this block, on an exception too, and after the file's
    // bytes are freed, so the limit covers them as well.
    struct Slot {
      Slot() { decode_slots().acquire(); }
      ~Slot() { decode_slots().release(); }
    } slot;
    if (auto bytes = read_fd(file.fd, std::uint64_t(st.st_size)))
      made = make_picture(*bytes, lower_extension_of(file.resolved), ask.side);
  }
  if (!made) {
    out.whole = std::move(file);
    return out;
  }
  ::close(file.fd);
  // The cache gets a copy first, because the move below empties `made`.
  cache.put(key, *made);
  out.status = 200;
  out.picture = std::move(*made);
  return out;
}

}  // namespace qv
