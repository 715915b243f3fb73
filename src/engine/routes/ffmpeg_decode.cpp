/*
 * Decodes and measures pictures by running FFmpeg as a separate program, and decides when its
 * picture may stand in for the codecs' own. A decode has FFmpeg write one frame to a temporary
 * PNG, which open_image_file reads back through the codecs before the guard removes it. A probe
 * names no output and takes the size and the reader names from what FFmpeg prints. Both go through
 * run_on_picture, which may run FFmpeg twice. decode_heif_file sits above them and orders the
 * decoders by heif_route.
 */
#include "engine/routes/ffmpeg_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/fs.h"
#include "core/text.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/heif_brands.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/locator.h"
#include "engine/ffmpeg/runner.h"
#include "engine/media_kind.h"

namespace qv {

namespace {

// Cuts the text at spaces, commas and brackets and takes the first piece of the form WxH whose
// sides both lie in 10..99999. In "hevc, yuv420p, 4032x3024 [SAR 1:1" that is 4032 by 3024. A
// codec tag such as 0x31637668 has the same shape but is passed over, as its width would be 0.
std::optional<Dimensions> dims_in(std::string_view text) {
  size_t i = 0;
  // With i equal to the size the last piece is empty and i then moves past the end, so a trailing
  // separator cannot loop for ever.
  while (i <= text.size()) {
    size_t j = text.find_first_of(" ,[]", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view tok = text.substr(i, j - i);
    size_t x = tok.find('x');
    if (x != std::string_view::npos) {
      auto w = parse_u32(tok.substr(0, x));
      auto h = parse_u32(tok.substr(x + 1));
      if (w && h && *w >= 10 && *w <= 99999 && *h >= 10 && *h <= 99999) return Dimensions{*w, *h};
    }
    i = j + 1;
  }
  return std::nullopt;
}

// FFmpeg on a picture: `head`, the input held to the image readers, then `tail`. A picture FFmpeg
// gives its pattern reader (by the name's extension alone) is refused, then read again by the pipe
// reader, named.
Result<ProcessResult> run_on_picture(const fs::path& ffmpeg, const std::string& input,
                                     const std::vector<std::string>& head, const std::vector<std::string>& tail,
                                     const FfmpegRunOptions& ro) {
  auto args = [&](std::string_view reader) {
    std::vector<std::string> a = head;
    const auto in = guarded_input(InputKind::Image, input, reader);
    a.insert(a.end(), in.begin(), in.end());
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  auto run = run_ffmpeg(ffmpeg, args({}), ro);
  if (!run) return run;
  // An empty name means there is no second reader to try, and the first run stands, failed or not.
  if (const auto again = second_reader(InputKind::Image, refused_reader(run->err)); !again.empty())
    return run_ffmpeg(ffmpeg, args(again), ro);
  return run;
}

// The shared steps of both FFmpeg decoders; `generic` replaces every failure text but a missing file.
Result<DecodedImage> decode_via_ffmpeg(const fs::path& path, std::string_view prefix,
                                       const std::optional<std::string>& generic) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error("File does not exist: " + quoted_name(path.string()));
  const std::string no_decoder = "Unable to decode HEIC image " + quoted_name(path.string()) +
                                 ": no compatible decoder found (sips or FFmpeg required)";
  auto fail = [&](const std::string& text) { return make_error(generic ? *generic : text); };
  // FFmpeg would wait for ever on a FIFO and read a device without end.
  if (!S_ISREG(st.st_mode)) return fail(no_decoder);

  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return fail(no_decoder);
  auto tmp = unique_temp_path(prefix, "png");
  if (!tmp) return fail(no_decoder);
  // Set before FFmpeg starts, so every return below also removes a partly written PNG. The picture
  // is decoded before the guard goes out of scope.
  TempFileGuard guard(*tmp);

  auto in_arg = FfmpegFileArg::make(path);
  if (!in_arg) return fail("Failed to run FFmpeg for HEIC decode: " + in_arg.error());
  // Our temporary folder comes from TMPDIR; one holding '%' fails here, clearly.
  auto out_arg = FfmpegFileArg::make(*tmp);
  if (!out_arg) return fail("Failed to run FFmpeg for HEIC decode: " + out_arg.error());
  FfmpegRunOptions ro;
  ro.record_pid = false;
  // No probe precedes a decode: FFmpeg chooses, among the image readers only.
  auto run = run_on_picture(*ffmpeg, in_arg->arg(), {"-y"}, {"-frames:v", "1", "-update", "1", out_arg->arg()}, ro);
  if (!run) return fail("Failed to run FFmpeg for HEIC decode: " + run.error());
  // A playlist or a list of other files under a picture's name says so, whatever the decoder.
  if (const std::string refused = refused_reader(run->err); !refused.empty())
    return make_error(not_media_text(InputKind::Image, refused));
  std::error_code ec;
  // Exit 0 alone is not enough: the PNG must also be there to be read back.
  if (!run->success() || !fs::is_regular_file(*tmp, ec)) return fail(no_decoder);
  auto img = open_image_file(*tmp);
  if (!img) return fail("Failed to parse FFmpeg decoded PNG: " + img.error());
  return img;
}

}  // namespace

// Only makes up a name; no file is created. The process id keeps processes apart, and the atomic
// counter keeps calls apart that read the same clock value, also from several threads. A clock set
// before 1970 counts as 0.
Result<fs::path> unique_temp_path(std::string_view prefix, std::string_view ext) {
  static std::atomic<std::uint64_t> seq{0};
  auto dir = private_temp_dir();
  if (!dir) return dir.failure();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::string name = std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
                     std::to_string(seq.fetch_add(1)) + "." + std::string(ext);
  return *dir / name;
}

// Tests the major brand at offset 8, then the compatible brands from offset 16; bytes 12 to 15
// hold the minor version and are skipped. The list ends at the box's size or at the bytes at hand,
// whichever is less: a box size of 24 gives brands at 16 and 20. A size below 20 leaves the major
// brand alone to decide.
bool has_heif_brand(std::string_view head) {
  size_t n = head.size();
  if (n < 12 || head.substr(4, 4) != "ftyp") return false;
  if (is_heif_brand(head.substr(8, 4))) return true;
  // The size is big-endian; going through unsigned char keeps a byte of 0x80 or more from being
  // sign-extended into the higher bits.
  std::uint32_t box = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
                      static_cast<unsigned char>(head[3]);
  size_t limit = std::min<size_t>(box, n);
  for (size_t off = 16; off + 4 <= limit; off += 4)
    if (is_heif_brand(head.substr(off, 4))) return true;
  return false;
}

bool is_heic_file(const fs::path& path) {
  auto ext = path_extension(path);
  if (ext && !ext->empty() && has_heic_extension(*ext)) return true;
  // O_NONBLOCK because opening a FIFO for reading would otherwise wait for a writer. The type is
  // then checked on the open descriptor, so it is that of the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buf[64];
  ssize_t n;
  // A read broken off by a signal is tried again. A short read is fine, as has_heif_brand keeps to
  // the length it is given.
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  return has_heif_brand(std::string_view(buf, static_cast<size_t>(n)));
}

// Looks line by line, and only behind "Video:" or on a "Tile Grid" line, so a file name like
// "800x600.heic" on the "Input" line is not taken for the size. A matching line without a usable
// size does not end the search.
std::optional<Dimensions> parse_ffmpeg_dimensions(std::string_view text) {
  std::string clean = sanitize_utf8(std::string(text));
  // The views below point into `clean`, which must outlive them.
  std::string_view all(clean);
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view cand;
    if (size_t v = line.find("Video:"); v != std::string_view::npos) cand = line.substr(v + 6);
    else if (line.find("Tile Grid") != std::string_view::npos) cand = line;
    else continue;
    if (auto d = dims_in(cand)) return d;
  }
  return std::nullopt;
}

ImageProbe probe_image_ffmpeg(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};  // a FIFO or a device would hold FFmpeg
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return {};
  FfmpegRunOptions ro;
  ro.record_pid = false;
  auto in_arg = FfmpegFileArg::make(path);
  if (!in_arg) return {};
  auto run = run_on_picture(*ffmpeg, in_arg->arg(), {}, {}, ro);
  // The exit status is not looked at: without an output file FFmpeg ends with an error even after
  // it has listed the streams.
  if (!run) return {};
  return {parse_ffmpeg_dimensions(run->err), opened_reader(run->err), refused_reader(run->err)};
}

std::optional<Dimensions> probe_dimensions_ffmpeg(const fs::path& path) { return probe_image_ffmpeg(path).dimensions; }

Result<DecodedImage> decode_heic_ffmpeg(const fs::path& path) {
  return decode_via_ffmpeg(path, "qv-heic-dec-", std::nullopt);
}

// Here every failure gives the one general text, except a missing file and content that the image
// readers refuse.
Result<DecodedImage> decode_special_format_ffmpeg(const fs::path& path) {
  return decode_via_ffmpeg(path, "qv-spec-dec-",
                           "Could not decode specialized color format for " + quoted_name(path.string()));
}

Result<DecodedImage> open_image_file(const fs::path& path) {
  const std::string p = quoted_name(path.string());
  auto read = read_file_bytes(path);
  if (!read) return make_error("Cannot open file " + p + ": " + read.error(), read.failure());
  std::string bytes = std::move(*read);
  std::string ext = lower_extension(path);
  // Tested before decoding, so content of no known format gets a message of its own instead of a
  // decoder's.
  if (guess_format(bytes, ext) == ImageFormat::Unknown)
    return make_error("Cannot guess format for " + p + ": The image format could not be determined");
  auto img = decode_image(bytes, ext);
  if (!img) return make_error("Decode error for " + p + ": " + img.error(), img.failure());
  return img;
}

HeifRoute heif_route(std::string_view bytes) {
  // This test comes first, so an AVIF whose shown picture differs from its stored pixels does not
  // reach the FFmpeg fallback either.
  if (heif_shows_more_than_stored(bytes)) return HeifRoute::LibheifOnly;
  return guess_format(bytes) == ImageFormat::AVIF ? HeifRoute::LibheifFirst : HeifRoute::FfmpegFirst;
}

Result<DecodedImage> decode_heif_file(const fs::path& path, std::string_view bytes) {
  const std::string hint = lower_extension(path);
  const HeifRoute route = heif_route(bytes);
  if (route == HeifRoute::FfmpegFirst) {
    auto d = decode_heic_ffmpeg(path);
    // A playlist under a picture's name: what the codecs say of it would hide why.
    if (d.ok() || says_not_media(d.error())) return d;
    // When both decoders fail on this route, the codecs' error is the one reported.
    return decode_image(bytes, hint);
  }
  auto d = decode_image(bytes, hint);
  // FFmpeg's picture would be read back under the same decode budget.
  if (d.ok() || route == HeifRoute::LibheifOnly || d.error_kind() == ErrorKind::TooLarge) return d;
  auto f = decode_heic_ffmpeg(path);
  // FFmpeg's own failure is dropped here: the codecs' error, from the decoder that was tried
  // first, is returned.
  return f.ok() ? std::move(f) : std::move(d);
}

std::optional<Dimensions> known_or_header_dimensions(const std::optional<Dimensions>& known, const fs::path& path) {
  if (known) return known;
  const ImageFormat fmt = decoder_format_for_extension(lower_extension(path));
  if (fmt == ImageFormat::Unknown) return std::nullopt;
  auto h = read_image_header_file(path);
  // The header must agree with the extension: a PNG named .jpg gives no size, and neither does a
  // header with a zero side.
  if (!h || h->format != fmt || h->width == 0 || h->height == 0) return std::nullopt;
  return Dimensions{h->width, h->height};
}

}  // namespace qv
