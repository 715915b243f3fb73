#include "engine/pipeline/jpeg_beside_decode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/codecs/jpeg.h"

namespace qv {

namespace {

// The rows between the decoding thread and the encoding one.
class RowFeed final : public JpegDecodeWatch {
 public:
  void started(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) override {
    std::lock_guard<std::mutex> l(mu_);
    pixels_ = pixels;
    width_ = width;
    height_ = height;
    started_ = true;
    changed_.notify_all();
  }

  void rows_done(std::uint32_t n) override {
    ready_.store(n);
    // A waiting encoder is woken for a run of rows, not for each one.
    if (n >= wanted_.load()) wake();
    // The decoder keeps only a short lead, so the encoder reads rows still in the cache.
    if (started_ && n < height_ && n >= taken_.load() + kLead) {
      std::unique_lock<std::mutex> l(mu_);
      behind_.store(n - kLead / 2);
      changed_.wait(l, [&] { return encoder_done_ || taken_.load() >= n - kLead / 2; });
      behind_.store(kNobody);
    }
  }

  void ended() override {
    std::unique_lock<std::mutex> l(mu_);
    ended_ = true;
    changed_.notify_all();
    // The buffer may go now: not while the encoder still reads it.
    changed_.wait(l, [this] { return !started_ || encoder_done_; });
  }

  // Whether rows are coming to encode beside the decode.
  bool wait_for_start() {
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [this] { return started_ || ended_; });
    return started_;
  }

  void encoder_done() {
    std::lock_guard<std::mutex> l(mu_);
    encoder_done_ = true;
    changed_.notify_all();
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Row y once it has landed; a black row where the decode failed before it (that encoding
  // is not used).
  const std::uint8_t* row(std::uint32_t y) {
    taken_.store(y);
    if (y >= behind_.load()) wake();
    if (ready_.load() <= y) {
      std::unique_lock<std::mutex> l(mu_);
      wanted_.store(std::min(y + kLead / 2, height_));
      changed_.wait(l, [&] { return ready_.load() > y || ended_; });
      wanted_.store(kNobody);
      if (ready_.load() <= y) {
        short_ = true;
        if (black_.empty()) black_.assign(std::size_t{width_} * 3, 0);
        return black_.data();
      }
    }
    return pixels_ + std::size_t{y} * width_ * 3;
  }

  bool short_of_rows() const { return short_; }

 private:
  // The other side waits under the lock, so once it has been taken the waiter has seen the rows or
  // is asleep; it is woken outside, so it need not wait for the lock again.
  void wake() {
    { std::lock_guard<std::mutex> l(mu_); }
    changed_.notify_all();
  }

  // The rows the decoder may be ahead of the encoder: handed over while still in the cache, as
  // through a pipe, and each side waits for the other's run of kLead / 2 rows.
  static constexpr std::uint32_t kLead = 32;
  static constexpr std::uint32_t kNobody = ~0u;

  std::mutex mu_;
  std::condition_variable changed_;
  const std::uint8_t* pixels_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  bool started_ = false, ended_ = false, encoder_done_ = false;
  // Sequentially consistent, so a waiting encoder's wish and the decoder's next row never miss each other.
  std::atomic<std::uint32_t> ready_{0}, wanted_{kNobody};
  // The row the encoder is at, and the one the decoder waits for it to reach.
  std::atomic<std::uint32_t> taken_{0}, behind_{kNobody};

  bool short_ = false;  // the encoder's only
  std::vector<std::uint8_t> black_;
};

}  // namespace

std::optional<DecodedAndEncoded> decode_jpeg_beside_encode(std::string_view bytes, StreamEnd end,
                                                           std::uint8_t quality) {
  RowFeed feed;
  std::optional<Result<DecodedImage>> decoded;
  std::exception_ptr thrown;
  std::thread decoder;
  try {
    decoder = std::thread([&] {
      try {
        decoded.emplace(decode_jpeg_watched(bytes, end, feed));
      } catch (...) { thrown = std::current_exception(); }
    });
  } catch (const std::system_error&) { return std::nullopt; }

  std::optional<Result<std::string>> encoded;
  std::exception_ptr encode_thrown;
  if (feed.wait_for_start()) {
    // What encode_image_bytes does for an RGB8 image within the JPEG side limit.
    if (feed.width() <= codec::kJpegMaxSide && feed.height() <= codec::kJpegMaxSide) {
      try {
        encoded = encode_jpeg_rows(feed.width(), feed.height(), 3, std::clamp<int>(quality, 1, 100), JpegChroma::Full,
                                   [&feed](std::uint32_t y) { return feed.row(y); });
      } catch (...) { encode_thrown = std::current_exception(); }
    }
    feed.encoder_done();
  }
  decoder.join();
  if (thrown) std::rethrow_exception(thrown);
  if (encode_thrown) std::rethrow_exception(encode_thrown);

  DecodedAndEncoded out{std::move(*decoded), std::nullopt};
  const bool same_pixels = out.decoded.ok() && out.decoded->color == ColorType::RGB8 &&
                           out.decoded->width == feed.width() && out.decoded->height == feed.height();
  if (encoded && same_pixels && !feed.short_of_rows()) out.encoded = std::move(encoded);
  return out;
}

}  // namespace qv
