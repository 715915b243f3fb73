// The tests' plain libjpeg writer (declared in pdf_fixtures.h).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "unit/support/pdf_fixtures.h"

namespace qv::testing {

// px holds h rows of w * comps bytes each without padding. A comps other than 1 or 3 is taken as
// CMYK.
std::string jpeg_bytes(const std::vector<unsigned char>& px, int w, int h, int comps, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer and may replace it as the data grows, so buf and size count only
  // after jpeg_finish_compress. Freeing it is left to the caller.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = comps;
  c.in_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
  // Must follow in_color_space, from which it chooses the file's own colour space.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&px[static_cast<size_t>(y) * w * comps]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

}  // namespace qv::testing
