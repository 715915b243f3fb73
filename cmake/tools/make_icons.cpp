// Build-time tool: writes the bundle's PNG icons from the program's own icon drawing.
// Usage: make_icons OUT_DIR
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "startup/app_config.h"

static bool write_png(const std::filesystem::path& path, const qv::RgbaImage8& img) {
  // Zeroing the struct leaves its opaque pointer null, as libpng's simplified API requires before
  // a write.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 tells libpng that the rows are tightly packed, so pixels must hold width *
  // height * 4 bytes.
  return png_image_write_to_file(&image, path.c_str(), 0, img.pixels.data(), 0, nullptr) != 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  // The @2x entry is the 128-point icon at double density, so it is drawn at 2 * 128 = 256 pixels.
  const struct {
    const char* name;
    std::uint32_t size;
  } icons[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"48x48.png", 48}};
  for (const auto& i : icons) {
    if (!write_png(out / i.name, qv::draw_app_icon(i.size))) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", i.name);
      return 1;
    }
  }
  return 0;
}
