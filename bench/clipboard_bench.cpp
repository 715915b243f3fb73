// A 3840x2160 screenshot-like clipboard image: the whole clipboard run (encode,
// write-back, history entry, event) against its encoding alone, for each output.
// The clipboard is an in-memory stand-in that holds the image ready before each
// run and keeps what is written back until after it, so the figures leave out
// the X transfer both ways.
// Usage: clipboard_bench [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "commands/clipboard/clipboard_compress.h"
#include "core/app_handle.h"

namespace {

// Flat panels, a title bar, lines of "text", one photo-like area: what a desktop capture holds.
qv::RgbaImage8 screenshot_like(std::uint32_t w, std::uint32_t h) {
  qv::RgbaImage8 img;
  img.width = w;
  img.height = h;
  img.pixels.assign(std::size_t{w} * h * 4, 0);
  std::mt19937 rng(11);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      if (y < 60) put(x, y, 40, 44, 52);           // title bar
      else if (x < 480) put(x, y, 246, 247, 249);  // side panel
      else if (x > 2600 && y > 300 && y < 1500)    // a photo
        put(x, y, std::uint8_t(x / 5 + rng() % 24), std::uint8_t(y / 6 + rng() % 24), std::uint8_t(rng() % 64 + 90));
      else put(x, y, 255, 255, 255);
    }
  // Lines of text: short dark runs on a 28-pixel pitch.
  for (std::uint32_t line = 120; line + 16 < h; line += 28)
    for (std::uint32_t x = 520; x < 2560;) {
      const std::uint32_t word = 20 + rng() % 90;
      for (std::uint32_t dx = 0; dx < word && x + dx < 2560; ++dx)
        for (std::uint32_t dy = 0; dy < 14; ++dy)
          if (rng() % 3 == 0) put(x + dx, line + dy, 30, 30, 36);
      x += word + 12;
    }
  return img;
}

class BenchApp : public qv::AppHandle {
 public:
  // The next read's image, as a shell holds it once the transfer is done.
  void stage(const qv::RgbaImage8& image) {
    staged_ = image;
    written_ = {};
  }
  void emit(const std::string&, const qv::json&) override {}
  std::shared_ptr<qv::AppWindow> window(const std::string&) override { return nullptr; }
  std::optional<qv::MonitorInfo> primary_monitor() override { return std::nullopt; }
  qv::Result<qv::RgbaImage8> clipboard_read_image() override { return std::move(staged_); }
  qv::Status clipboard_write_image(qv::RgbaImage8 image) override {
    written_ = std::move(image);  // the shell keeps them as well
    return {};
  }
  qv::Status notify(const std::string&, const std::string&) override { return {}; }
  std::vector<std::string> run_dialog(const qv::DialogRequest&) override { return {}; }
  qv::Status register_shortcut(const std::string&) override { return {}; }
  qv::Status unregister_shortcuts() override { return {}; }
  qv::Status open_with_default(const std::string&) override { return {}; }
  void quit(int) override {}
  void restart() override {}

 private:
  qv::RgbaImage8 staged_;
  qv::RgbaImage8 written_;
};

double median_ms(
    int repeats, const std::function<void()>& fn, const std::function<void()>& before = [] {}) {
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    before();
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The runs append to the history: keep it in a folder of our own.
  std::string home = (std::filesystem::temp_directory_path() / "qv-clipbench-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);

  const qv::RgbaImage8 shot = screenshot_like(3840, 2160);
  qv::DecodedImage pixels;
  pixels.width = shot.width;
  pixels.height = shot.height;
  pixels.color = qv::ColorType::RGBA8;
  pixels.data.assign(shot.pixels.begin(), shot.pixels.end());
  BenchApp app;

  std::printf("%-10s %12s %12s %8s %12s\n", "output", "encode ms", "run ms", "ratio", "bytes");
  for (const char* format : {"original", "jpg", "webp"}) {
    const qv::json options = {{"outputFormat", format}, {"quality", 80}};
    const qv::ClipboardEncoding encoding = qv::read_clipboard_encoding(qv::read_compression_options(options));
    std::size_t bytes = 0;
    const double encode =
        median_ms(repeats, [&] { bytes = qv::encode_clipboard_image(pixels, encoding).value().size(); });
    const double run = median_ms(
        repeats,
        [&] {
          if (!qv::compress_clipboard_image(app, qv::read_compression_options(options)).ok()) std::abort();
        },
        [&] { app.stage(shot); });
    std::printf("%-10s %12.1f %12.1f %8.3f %12zu\n", format, encode, run, run / encode, bytes);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
