#include "engine/video/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/text.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/runner.h"

namespace qv {

namespace {

// The text after the first `marker`, up to a second one.
std::string_view after_marker(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  std::string_view rest = line.substr(at + marker.size());
  if (size_t again = rest.find(marker); again != std::string_view::npos) rest = rest.substr(0, again);
  return rest;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A whole segment as a decimal number (an optional sign, "inf" and "nan"
// included); anything else counts 0.
double parse_number_or_zero(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return 0.0;
  return v;
}

void read_duration_line(std::string_view line, VideoMetadata& m) {
  std::string_view t = after_marker(line, "Duration:");
  t = trim(t.substr(0, t.find(',')));
  auto parts = split(t, ':');
  if (parts.size() == 3)
    m.duration =
        parse_number_or_zero(parts[0]) * 3600 + parse_number_or_zero(parts[1]) * 60 + parse_number_or_zero(parts[2]);
  if (line.find("bitrate:") != std::string_view::npos) {
    std::string_view b = after_marker(line, "bitrate:");
    if (size_t kb = b.find("kb/s"); kb != std::string_view::npos) b = b.substr(0, kb);
    m.bitrate_kbps = parse_u32(trim(b));
  }
}

void read_video_line(std::string_view line, VideoMetadata& m) {
  for (std::string_view part : split(line, ',')) {
    auto seg = split(trim(part), 'x');
    if (seg.size() != 2) continue;
    auto w = parse_u32(trim(seg[0]));
    auto h = parse_u32(seg[1].substr(0, seg[1].find(' ')));
    if (w && h) {
      m.width = w;
      m.height = h;
      return;
    }
  }
}

// The field order among the pixel format's details: "yuv420p(tv, top first)". A swapped order
// ("top coded first (swapped)") is told by the frames, which FFmpeg's decoders flag.
FieldOrder field_order_of(std::string_view line) {
  auto has = [&](std::string_view t) { return line.find(t) != std::string_view::npos; };
  if (has(" coded first (swapped)")) return FieldOrder::Interlaced;
  if (has("top first)")) return FieldOrder::TopFirst;
  if (has("bottom first)")) return FieldOrder::BottomFirst;
  if (has("progressive)")) return FieldOrder::Progressive;
  return FieldOrder::Unknown;
}

// "  Stream #0:1(eng): Subtitle: subrip" and its kind: what follows ": <kind>: " up to a blank or comma.
// `videos` counts every video stream seen so far, cover pictures included; `in_first_video` tells
// whether the metadata lines that follow belong to the first real video stream.
void read_stream_line(std::string_view line, VideoMetadata& m, std::size_t& videos, bool& in_first_video,
                      bool& in_subtitle) {
  if (line.find("Stream #") == std::string_view::npos) {
    // "      title           : French", among a subtitle stream's metadata lines.
    if (in_subtitle && trim(line).starts_with("title ") && line.find(':') != std::string_view::npos)
      m.subtitle_titles.back() = std::string(trim(line.substr(line.find(':') + 1)));
    // "      alpha_mode      : 1", among the stream's metadata lines.
    if (in_first_video && line.find("alpha_mode") != std::string_view::npos) {
      std::string_view v =
          trim(line.substr(line.find(':') == std::string_view::npos ? line.size() : line.find(':') + 1));
      if (v == "1") m.alpha = true;
    }
    // "      Mastering Display Metadata, has_primaries:1 ...", among the stream's side data.
    if (in_first_video && (line.find("Mastering Display Metadata") != std::string_view::npos ||
                           line.find("Content Light Level Metadata") != std::string_view::npos))
      m.hdr_in_container = true;
    return;
  }
  in_first_video = false;
  in_subtitle = false;
  auto codec_after = [&](std::string_view marker) -> std::optional<std::string> {
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + marker.size());
    return std::string(rest.substr(0, rest.find_first_of(" ,(\r")));
  };
  if (auto v = codec_after(": Video: ")) {
    if (line.find("(attached pic)") != std::string_view::npos) {
      m.cover_pictures.push_back(videos);
    } else {
      if (++m.video_streams == 1) {
        m.video_codec = *v;
        in_first_video = true;
        m.hdr =
            line.find("/smpte2084") != std::string_view::npos || line.find("/arib-std-b67") != std::string_view::npos;
        m.field_order = field_order_of(line);
      }
    }
    ++videos;
  } else if (codec_after(": Audio: ")) {
    ++m.audio_streams;
  } else if (auto s = codec_after(": Subtitle: ")) {
    m.subtitle_codecs.push_back(*s);
    // "Stream #0:2(fra): Subtitle:" or "Stream #0:2[0x3](fra): Subtitle:"
    std::string language;
    const size_t kind = line.find(": Subtitle: ");
    if (kind > 0 && line[kind - 1] == ')') {
      const size_t open = line.rfind('(', kind);
      if (open != std::string_view::npos && open > line.find("Stream #"))
        language = std::string(line.substr(open + 1, kind - 1 - open - 1));
    }
    m.subtitle_languages.push_back(language == "und" ? std::string() : language);
    m.subtitle_titles.emplace_back();
    in_subtitle = true;
  } else if (codec_after(": Attachment: ")) {
    ++m.attachments;
  }
}

// FFmpeg's words, as its demuxers print them, for a file whose data ends early.
constexpr std::string_view kTruncationTexts[] = {"moov atom not found", ": partial file", "File ended prematurely"};

// Reads `n` bytes at `at`; false when the file holds fewer.
bool read_at(int fd, std::uint64_t at, void* buf, std::size_t n) {
  return ::pread(fd, buf, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

std::uint64_t be_bytes(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// ISO boxes (MP4, MOV, M4V): each top-level box must end within the file, and the movie box be there.
bool iso_ends_early(int fd, std::uint64_t size) {
  std::uint64_t at = 0;
  bool movie = false;
  while (at < size) {
    unsigned char h[16];
    if (size - at < 8 || !read_at(fd, at, h, 8)) return true;
    std::uint64_t box = be_bytes(h, 4);
    const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    if (type == "moov") movie = true;
    if (box == 1) {
      if (size - at < 16 || !read_at(fd, at + 8, h + 8, 8)) return true;
      box = be_bytes(h + 8, 8);
      if (box < 16) return false;  // not a box structure we can follow
    } else if (box == 0) {
      box = size - at;  // runs to the end of the file
    } else if (box < 8) {
      return false;
    }
    if (box > size - at) return true;
    at += box;
  }
  return !movie;
}

// An EBML variable-length number at `p` (at most 8 bytes available); its length in `len`; all value bits
// set means an unknown size (none).
std::optional<std::uint64_t> ebml_number(const unsigned char* p, std::size_t avail, int& len, bool& unknown) {
  if (avail == 0 || p[0] == 0) return std::nullopt;
  len = 1;
  while (!(p[0] & (0x80 >> (len - 1)))) ++len;
  if (static_cast<std::size_t>(len) > avail) return std::nullopt;
  std::uint64_t v = p[0] & (0xFF >> len);
  bool ones = v == (0xFFu >> len);
  for (int i = 1; i < len; ++i) {
    v = v << 8 | p[i];
    ones = ones && p[i] == 0xFF;
  }
  unknown = ones;
  return v;
}

// Matroska and WebM: the EBML header, then a segment whose size (when it is written) must fit in the file.
bool matroska_ends_early(int fd, std::uint64_t size) {
  unsigned char h[64];
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof h));
  if (!read_at(fd, 0, h, got)) return false;
  int len = 0;
  bool unknown = false;
  auto header = ebml_number(h + 4, got - 4, len, unknown);
  if (!header || unknown) return false;
  const std::uint64_t segment = 4 + static_cast<std::uint64_t>(len) + *header;
  if (segment + 12 > size) return true;  // not even the segment's own head is there
  unsigned char sh[12];
  if (!read_at(fd, segment, sh, sizeof sh) || be_bytes(sh, 4) != 0x18538067) return false;
  auto body = ebml_number(sh + 4, 8, len, unknown);
  if (!body || unknown) return false;
  return segment + 4 + static_cast<std::uint64_t>(len) + *body > size;
}

// RIFF (AVI): each top-level chunk, padded to an even size, must end within the file.
bool riff_ends_early(int fd, std::uint64_t size) {
  std::uint64_t at = 0;
  while (at < size) {
    unsigned char h[8];
    if (size - at < 8 || !read_at(fd, at, h, 8)) return true;
    const std::uint64_t chunk =
        std::uint64_t{h[4]} | std::uint64_t{h[5]} << 8 | std::uint64_t{h[6]} << 16 | std::uint64_t{h[7]} << 24;
    const std::uint64_t whole = 8 + chunk + (chunk & 1);
    if (whole > size - at) return chunk + 8 > size - at;  // the pad byte of the last chunk may be missing
    at += whole;
  }
  return false;
}

// What makes two looks at a file the same file with the same content: a write
// changes the size or the change time, a replacement the inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

  explicit FileIdentity(const struct stat& st)
      : dev(st.st_dev),
        ino(st.st_ino),
        size(st.st_size),
        mtime_s(st.st_mtim.tv_sec),
        mtime_ns(st.st_mtim.tv_nsec),
        ctime_s(st.st_ctim.tv_sec),
        ctime_ns(st.st_ctim.tv_nsec) {}
  bool operator==(const FileIdentity&) const = default;
};

// A probe costs a whole FFmpeg start, and the page probes each video it lists
// before the job that compresses it asks again: an answer is kept while
// neither the file nor the FFmpeg that read it has changed.
class ProbeCache {
 public:
  using Key = std::pair<std::string, std::string>;  // FFmpeg, canonical input
  struct Entry {
    FileIdentity ffmpeg, input;
    VideoMetadata metadata;
  };

  std::optional<VideoMetadata> find(const Key& key, const FileIdentity& ffmpeg, const FileIdentity& input) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.ffmpeg == ffmpeg) || !(it->second.input == input)) return std::nullopt;
    return it->second.metadata;
  }

  void keep(const Key& key, Entry entry) {
    std::lock_guard<std::mutex> l(mu_);
    auto [it, added] = entries_.insert_or_assign(key, std::move(entry));
    if (!added) return;
    order_.push_back(key);
    if (order_.size() > kCapacity) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kCapacity = 512;
  std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::deque<Key> order_;  // oldest first
};

ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

std::optional<FileIdentity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity(st);
}

}  // namespace

ordered_json video_metadata_json(const VideoMetadata& m) {
  ordered_json j = ordered_json::object();
  j["duration"] = std::isfinite(m.duration) ? ordered_json(m.duration) : ordered_json(nullptr);
  j["bitrateKbps"] = m.bitrate_kbps ? ordered_json(*m.bitrate_kbps) : ordered_json(nullptr);
  bool sized = m.width && m.height;
  j["width"] = sized ? ordered_json(*m.width) : ordered_json(nullptr);
  j["height"] = sized ? ordered_json(*m.height) : ordered_json(nullptr);
  return j;
}

VideoMetadata parse_video_metadata(std::string_view text) {
  VideoMetadata m;
  size_t start = 0;
  std::size_t videos = 0;
  bool in_first_video = false;
  bool in_subtitle = false;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("Duration:") != std::string_view::npos) read_duration_line(line, m);
    if (line.find("Video:") != std::string_view::npos) read_video_line(line, m);
    read_stream_line(line, m, videos, in_first_video, in_subtitle);
    if (line.find("Input #") != std::string_view::npos || line.find("Duration:") != std::string_view::npos)
      m.opened = true;
    for (std::string_view t : kTruncationTexts)
      if (line.find(t) != std::string_view::npos) m.truncated = true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  m.reader = opened_reader(text);
  m.refused_reader = refused_reader(text);
  return m;
}

std::optional<std::string> input_refusal(const VideoMetadata& m) {
  if (m.refused_reader.empty()) return std::nullopt;
  return not_media_text(InputKind::Video, m.refused_reader);
}

bool container_ends_early(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool early = false;
  unsigned char head[12];
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 12 && read_at(fd, 0, head, sizeof head)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string_view h(reinterpret_cast<const char*>(head), sizeof head);
    if (h.substr(4, 4) == "ftyp") early = iso_ends_early(fd, size);
    else if (be_bytes(head, 4) == 0x1A45DFA3) early = matroska_ends_early(fd, size);
    else if (h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "AVI ") early = riff_ends_early(fd, size);
  }
  ::close(fd);
  return early;
}

namespace {

std::optional<double> parse_double(std::string_view s) {
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The two numbers of "r(0.6800,0.3200)" or "b(0.1500 0.0600)" after `marker`.
std::optional<std::pair<double, double>> number_pair(std::string_view line, std::string_view marker) {
  const size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  rest = rest.substr(0, rest.find(')'));
  const size_t sep = rest.find_first_of(", ");
  if (sep == std::string_view::npos) return std::nullopt;
  auto x = parse_double(trim(rest.substr(0, sep)));
  auto y = parse_double(trim(rest.substr(sep + 1)));
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// The number after "key=" up to a comma or the line's end.
std::optional<double> keyed_number(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  return parse_double(trim(rest.substr(0, rest.find(','))));
}

}  // namespace

HdrSideData parse_hdr_side_data(std::string_view text) {
  HdrSideData d;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.find("mastering display:") != std::string_view::npos) {
      if (line.find("has_primaries:1") != std::string_view::npos) {
        auto r = number_pair(line, " r("), g = number_pair(line, " g("), b = number_pair(line, " b("),
             w = number_pair(line, " wp(");
        if (r && g && b && w)
          d.primaries = std::array{r->first, r->second, g->first, g->second, b->first, b->second, w->first, w->second};
      }
      if (line.find("has_luminance:1") != std::string_view::npos) {
        auto lo = keyed_number(line, "min_luminance="), hi = keyed_number(line, "max_luminance=");
        if (lo && hi) d.luminance = std::pair{*lo, *hi};
      }
    } else if (line.find("Content Light Level information:") != std::string_view::npos) {
      auto cll = keyed_number(line, "MaxCLL="), fall = keyed_number(line, "MaxFALL=");
      if (cll && fall && *cll >= 0 && *fall >= 0 && *cll < 65536 && *fall < 65536)
        d.light_level = std::pair{static_cast<std::uint32_t>(*cll), static_cast<std::uint32_t>(*fall)};
    }
  }
  return d;
}

HdrSideData probe_hdr_side_data(const fs::path& ffmpeg, const std::string& path, std::string_view reader) {
  auto input = FfmpegFileArg::make(fs::path(path));
  if (!input) return {};
  FfmpegRunOptions ro;
  ro.record_pid = false;
  std::vector<std::string> args = {kFfmpegQuietBanner};
  const auto in = guarded_input(InputKind::Video, input->arg(), reader);
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), {"-map", "0:V:0", "-frames:v", "1", "-vf", "showinfo", "-f", "null", "-"});
  auto run = run_ffmpeg(ffmpeg, args, ro);
  if (!run) return {};
  return parse_hdr_side_data(sanitize_utf8(run->err));
}

FieldOrder parse_idet_counts(std::string_view text) {
  // "[Parsed_idet_0 @ 0x..] Multi frame detection: TFF:    50 BFF:     0 Progressive:     0 Undetermined:     0"
  const size_t at = text.rfind("Multi frame detection:");
  if (at == std::string_view::npos) return FieldOrder::Progressive;
  std::string_view line = text.substr(at);
  line = line.substr(0, line.find('\n'));
  auto count = [&](std::string_view key) -> std::uint64_t {
    const size_t k = line.find(key);
    if (k == std::string_view::npos) return 0;
    std::string_view rest = trim(line.substr(k + key.size()));
    std::uint64_t v = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), v);
    return v;
  };
  const std::uint64_t tff = count("TFF:"), bff = count("BFF:"), progressive = count("Progressive:");
  const std::uint64_t woven = tff + bff, all = woven + progressive + count("Undetermined:");
  // Still frames show neither (undetermined): a few woven ones among them are noise.
  if (woven <= progressive || woven * 3 < all) return FieldOrder::Progressive;
  return tff >= bff ? FieldOrder::TopFirst : FieldOrder::BottomFirst;
}

FieldOrder probe_field_order(const fs::path& ffmpeg, const std::string& path, const VideoMetadata& m) {
  if (m.field_order != FieldOrder::Unknown || m.video_streams == 0) return m.field_order;
  // Image and animation codecs carry whole pictures only.
  static constexpr std::string_view kWholePictures[] = {"gif", "png", "apng", "webp", "bmp", "tiff", "qoi"};
  if (std::find(std::begin(kWholePictures), std::end(kWholePictures), m.video_codec) != std::end(kWholePictures))
    return FieldOrder::Progressive;
  auto input = FfmpegFileArg::make(fs::path(path));
  if (!input) return FieldOrder::Unknown;
  // Some frames in, past a still title; a fast seek to the key frame before.
  char from[32];
  std::snprintf(from, sizeof from, "%.3f", m.duration > 0 ? m.duration / 3.0 : 0.0);
  FfmpegRunOptions ro;
  ro.record_pid = false;
  std::vector<std::string> args = {kFfmpegQuietBanner, "-nostats", "-ss", from};
  const auto in = guarded_input(InputKind::Video, input->arg(), m.reader);
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), {"-map", "0:V:0", "-an", "-sn", "-frames:v", "48", "-vf", "idet", "-f", "null", "-"});
  auto run = run_ffmpeg(ffmpeg, args, ro);
  if (!run) return FieldOrder::Unknown;
  return parse_idet_counts(sanitize_utf8(run->err));
}

Result<VideoMetadata> probe_video(const fs::path& ffmpeg, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error("Video file " + quoted_name(path) + " does not exist");

  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  const fs::path target = ec ? fs::path(path) : canonical;
  const ProbeCache::Key key{ffmpeg.string(), target.string()};
  const auto program_before = identity_of(ffmpeg);
  const auto input_before = identity_of(target);
  if (program_before && input_before)
    if (auto kept = probe_cache().find(key, *program_before, *input_before)) return *kept;

  auto input = FfmpegFileArg::make(target);
  if (!input) return input.failure();
  FfmpegRunOptions ro;
  ro.record_pid = false;  // a cancel of video work never stops a probe
  std::vector<std::string> args = {kFfmpegQuietBanner};
  const auto in = guarded_input(InputKind::Video, input->arg());
  args.insert(args.end(), in.begin(), in.end());
  auto run = run_ffmpeg(ffmpeg, args, ro);
  if (!run) return run.failure();
  // FFmpeg ends with a failure status here (no output given); only its description counts.
  VideoMetadata m = parse_video_metadata(sanitize_utf8(run->err));
  if (!m.truncated) m.truncated = container_ends_early(target);
  if (unreadable_media(m)) m.reader_lines = ffmpeg_error_lines(sanitize_utf8(run->err));
  // Kept only when nothing changed while FFmpeg read it.
  if (program_before && input_before && identity_of(ffmpeg) == program_before && identity_of(target) == input_before)
    probe_cache().keep(key, {*program_before, *input_before, m});
  return m;
}

}  // namespace qv
