#pragma once
// Images made in the test, and the command-line codecs used as references.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "engine/codecs/codecs.h"

namespace qv::testing {

// A smooth gradient with some texture; alpha varies when the type has alpha.
inline DecodedImage gradient(std::uint32_t w, std::uint32_t h, ColorType c = ColorType::RGB8) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = c;
  const unsigned ch = channels_of(c), bps = bytes_per_sample(c);
  img.data.resize(std::size_t{w} * h * ch * bps);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (unsigned k = 0; k < ch; ++k) {
        unsigned v8;
        if (has_alpha(c) && k == ch - 1) v8 = (x * 255 / (w > 1 ? w - 1 : 1));
        else v8 = (x * 7 + y * 3 + k * 50 + ((x ^ y) & 15)) & 255;
        std::size_t i = (std::size_t{y} * w + x) * ch + k;
        if (bps == 2) {
          std::uint16_t v = static_cast<std::uint16_t>(v8 * 257 + (x & 1));
          std::memcpy(&img.data[i * 2], &v, 2);
        } else {
          img.data[i] = static_cast<std::uint8_t>(v8);
        }
      }
    }
  }
  return img;
}

inline const char* color_type_name(ColorType c) {
  switch (c) {
    case ColorType::L8: return "L8";
    case ColorType::LA8: return "LA8";
    case ColorType::RGB8: return "RGB8";
    case ColorType::RGBA8: return "RGBA8";
    case ColorType::L16: return "L16";
    case ColorType::LA16: return "LA16";
    case ColorType::RGB16: return "RGB16";
    case ColorType::RGBA16: return "RGBA16";
  }
  return "unknown";
}

// A test name from free text: letters and digits kept, anything else an underscore.
inline std::string test_name(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void write_all(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Binary PPM (P6) of an 8-bit RGB image.
inline std::string to_ppm(const DecodedImage& rgb) {
  std::string s = "P6\n" + std::to_string(rgb.width) + " " + std::to_string(rgb.height) + "\n255\n";
  s.append(reinterpret_cast<const char*>(rgb.data.data()), rgb.data.size());
  return s;
}

// Runs a tool; its exit status must be 0.
inline bool run_tool(const std::vector<std::string>& argv, std::string* err = nullptr) {
  auto r = run_process(argv);
  if (!r) {
    if (err) *err = r.error();
    return false;
  }
  if (err) *err = r->err;
  return r->success();
}

inline bool have_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (std::filesystem::exists(std::string(dir) + name)) return true;
  }
  return false;
}

// The image as JPEG shows it: 8-bit RGB, anything with alpha laid on white.
inline DecodedImage on_white_rgb8(const DecodedImage& img) {
  DecodedImage out = to_rgb8(img);
  if (!has_alpha(img.color)) return out;
  const DecodedImage rgba = to_rgba8(img);
  for (std::size_t i = 0; i < std::size_t{img.width} * img.height; ++i) {
    const unsigned a = rgba.data[i * 4 + 3];
    for (unsigned c = 0; c < 3; ++c)
      out.data[i * 3 + c] = static_cast<std::uint8_t>((rgba.data[i * 4 + c] * a + 255u * (255u - a) + 127u) / 255u);
  }
  return out;
}

// Largest per-sample difference between two images of the same size and type.
inline int max_diff(const DecodedImage& a, const DecodedImage& b) {
  if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size()) return 1 << 20;
  int m = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) m = std::max(m, std::abs(int(a.data[i]) - int(b.data[i])));
  return m;
}

}  // namespace qv::testing
