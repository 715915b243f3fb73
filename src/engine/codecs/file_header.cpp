// Headers read from files: a bounded prefix serves nearly every file; past it each format is
// read where its facts lie (JPEG segments by their lengths, TIFF directories by seeking, WebP
// chunks by their sizes, GIF blocks a buffer at a time), so no file is ever held whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"

namespace qv {
namespace {

constexpr std::size_t kPrefix = 1u << 20;      // what any ordinary header needs
constexpr std::size_t kSegmentCap = 1u << 20;  // the most the JPEG table segments may add up to

// Positioned reads of an open file, with a small window for byte-wise walks.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  // Exactly n bytes at `off`, or false.
  bool read_at(std::uint64_t off, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(off));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      off += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool byte_at(std::uint64_t off, std::uint8_t& b) {
    if (off < win_off_ || off >= win_off_ + win_len_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof win_, size_ - std::min(off, size_)));
      if (want == 0 || !read_at(off, win_, want)) return false;
      win_off_ = off;
      win_len_ = want;
    }
    b = static_cast<std::uint8_t>(win_[off - win_off_]);
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
  char win_[64 * 1024];
  std::uint64_t win_off_ = 0, win_len_ = 0;
};

// A JPEG with what a header read needs, gathered segment by segment: every table and frame
// segment, and an EXIF block, up to the scan header; large other segments are passed over.
Result<ImageHeader> jpeg_header_by_segments(FileReader& f) {
  std::string compact = "\xFF\xD8";
  std::uint64_t off = 2;
  for (int segments = 0;; ++segments) {
    if (segments > 100000) return make_error("Invalid JPEG marker structure");
    unsigned char m[4];
    if (!f.read_at(off, m, 4) || m[0] != 0xFF) return make_error("Invalid JPEG marker structure");
    if (m[1] == 0xFF) {  // fill byte
      ++off;
      continue;
    }
    const std::size_t len = (std::size_t{m[2]} << 8) | m[3];
    if (len < 2) return make_error("Invalid JPEG segment length");
    const bool app = m[1] >= 0xE0 && m[1] <= 0xEF, comment = m[1] == 0xFE;
    const bool wanted = !(app || comment) || m[1] == 0xE1 || m[1] == 0xE0 || m[1] == 0xEE;
    if (wanted) {
      if (compact.size() + len + 2 > kSegmentCap) return make_error("JPEG header too large");
      std::string seg(len + 2, '\0');
      if (!f.read_at(off, seg.data(), seg.size())) return make_error("Truncated JPEG header");
      compact += seg;
    }
    off += len + 2;
    if (m[1] == 0xDA) break;  // the scan header: everything the header read needs is in
  }
  compact += "\xFF\xD9";
  return read_image_header(compact, "jpg");
}

// GIF blocks walked through the file: the screen's size and the number of frames.
Result<ImageHeader> gif_header_by_blocks(FileReader& f) {
  unsigned char h[13];
  if (!f.read_at(0, h, 13)) return make_error("Truncated GIF header");
  ImageHeader out;
  out.format = ImageFormat::GIF;
  out.width = h[6] | (h[7] << 8);
  out.height = h[8] | (h[9] << 8);
  out.frames = 0;
  std::uint64_t off = 13;
  if (h[10] & 0x80) off += 3u << ((h[10] & 7) + 1);
  auto skip_sub_blocks = [&]() {
    for (;;) {
      std::uint8_t n = 0;
      if (!f.byte_at(off++, n)) return false;
      if (n == 0) return true;
      off += n;
    }
  };
  for (;;) {
    std::uint8_t kind = 0;
    if (!f.byte_at(off++, kind) || kind == 0x3B) break;
    if (kind == 0x21) {
      std::uint8_t label;
      if (!f.byte_at(off++, label) || !skip_sub_blocks()) break;
    } else if (kind == 0x2C) {
      unsigned char d[9];
      if (!f.read_at(off, d, 9)) break;
      off += 9;
      if (d[8] & 0x80) off += 3u << ((d[8] & 7) + 1);
      if (out.frames == 0 && (out.width == 0 || out.height == 0)) {
        out.width = (d[0] | (d[1] << 8)) + (d[4] | (d[5] << 8));
        out.height = (d[2] | (d[3] << 8)) + (d[6] | (d[7] << 8));
      }
      ++off;  // LZW minimum code size
      if (!skip_sub_blocks()) {
        ++out.frames;  // a damaged tail still leaves the frame it cut
        break;
      }
      ++out.frames;
    } else {
      break;
    }
  }
  if (out.width == 0 || out.height == 0) return make_error("The GIF has zero width or height");
  out.frames = std::max<std::uint32_t>(out.frames, 1);
  return out;
}

std::uint32_t le24(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// WebP chunks walked by their sizes: the canvas (or the bitstream's size), the EXIF orientation
// and the number of animation frames.
Result<ImageHeader> webp_header_by_chunks(FileReader& f) {
  unsigned char riff[12];
  if (!f.read_at(0, riff, 12) || std::string_view(reinterpret_cast<char*>(riff) + 8, 4) != "WEBP")
    return make_error("Invalid or truncated WebP data");
  ImageHeader out;
  out.format = ImageFormat::WebP;
  out.frames = 0;
  int orientation = 1;
  bool sized = false;
  // The chunks end where the RIFF header says, whatever follows in the file.
  const std::uint64_t end = std::min<std::uint64_t>(
      f.size(), 8 + (riff[4] | (riff[5] << 8) | (riff[6] << 16) | (std::uint64_t{riff[7]} << 24)));
  std::uint64_t off = 12;
  for (int chunks = 0; off + 8 <= end && chunks < 1000000; ++chunks) {
    unsigned char c[8];
    if (!f.read_at(off, c, 8)) break;
    const std::string_view id(reinterpret_cast<char*>(c), 4);
    const std::uint64_t len = c[4] | (c[5] << 8) | (c[6] << 16) | (std::uint64_t{c[7]} << 24);
    unsigned char b[10] = {};
    if (id == "VP8X" && f.read_at(off + 8, b, 10)) {
      out.width = le24(b + 4) + 1;
      out.height = le24(b + 7) + 1;
      sized = true;
    } else if (id == "VP8 " && !sized && f.read_at(off + 8, b, 10)) {
      out.width = (b[6] | (b[7] << 8)) & 0x3FFF;
      out.height = (b[8] | (b[9] << 8)) & 0x3FFF;
      sized = true;
    } else if (id == "VP8L" && !sized && f.read_at(off + 8, b, 5) && b[0] == 0x2F) {
      const std::uint32_t bits = b[1] | (b[2] << 8) | (b[3] << 16) | (std::uint32_t{b[4]} << 24);
      out.width = (bits & 0x3FFF) + 1;
      out.height = ((bits >> 14) & 0x3FFF) + 1;
      sized = true;
    } else if (id == "ANMF") {
      ++out.frames;
    } else if (id == "EXIF" && len <= kPrefix) {
      std::string exif(static_cast<std::size_t>(len), '\0');
      if (f.read_at(off + 8, exif.data(), exif.size())) orientation = codec::exif_orientation(exif);
    }
    off += 8 + len + (len & 1);
  }
  if (!sized || out.width == 0 || out.height == 0) return make_error("Invalid or truncated WebP data");
  if (codec::orientation_swaps_sides(orientation)) std::swap(out.width, out.height);
  out.frames = std::max<std::uint32_t>(out.frames, 1);
  return out;
}

}  // namespace

Result<ImageHeader> read_image_header_file(const std::filesystem::path& path) {
  bool complete = false;
  auto head = read_file_bytes(path, kPrefix, &complete);  // regular files only
  if (!head) return head.failure();
  const std::string ext = lower_extension(path);
  if (complete) return read_image_header(*head, ext);

  const ImageCodec* c = image_codec(guess_format(*head, ext));
  if (!c || !c->read_header_fd || c->header_in_prefix_first) {
    auto h = read_image_header(*head, ext);
    if (h || !c || !c->read_header_fd) return h;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  struct stat st {};
  Result<ImageHeader> h = make_error("Not a regular file");
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) h = c->read_header_fd(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return h;
}

namespace codec {

Result<ImageHeader> header_jpeg_fd(int fd, std::uint64_t size) {
  auto reader = std::make_unique<FileReader>(fd, size);
  return jpeg_header_by_segments(*reader);
}

Result<ImageHeader> header_gif_fd(int fd, std::uint64_t size) {
  auto reader = std::make_unique<FileReader>(fd, size);
  return gif_header_by_blocks(*reader);
}

Result<ImageHeader> header_webp_fd(int fd, std::uint64_t size) {
  auto reader = std::make_unique<FileReader>(fd, size);
  return webp_header_by_chunks(*reader);
}

}  // namespace codec
}  // namespace qv
