#include "engine/ffmpeg/input_guard.h"

namespace qv {

namespace {

// MP4, MOV, M4V, 3GP and M4A; Matroska and WebM; AVI; WMV; FLV; MPEG program streams; MPEG-TS;
// Ogg (OGV, OGG, OGA, Opus); MP3; WAV; FLAC; and GIF, which a trim cuts. None of them opens
// another file.
constexpr std::string_view kVideoReaders = "mov,matroska,avi,asf,flv,mpeg,mpegts,ogg,mp3,wav,flac,gif";
// The picture formats FFmpeg decodes for the image routes, each read from the one file. HEIC and
// AVIF come through the MOV reader.
constexpr std::string_view kImageReaders =
    "png_pipe,apng,jpeg_pipe,webp_pipe,gif,bmp_pipe,tiff_pipe,jpegxl_pipe,ico,psd_pipe,mov";
// FFmpeg gives a picture whose content no reader above is sure of (a CMYK JPEG, say) to its pattern
// reader, by the name's extension alone; that reader takes numbered sequences and patterns of names,
// so it is never allowed. The pipe reader reads the one file instead, and tells its codec by content.
constexpr std::string_view kPatternReader = "image2";
constexpr std::string_view kOnePictureReader = "image2pipe";

// Protocols for files and the pipes we hand over; no address of another kind is opened.
constexpr const char* kProtocols = "file,pipe";

constexpr std::string_view kNotOnWhitelist = "] Format not on whitelist";

std::string_view line_at(std::string_view text, std::size_t at) {
  const std::size_t start = text.rfind('\n', at);
  std::string_view line = text.substr(start == std::string_view::npos ? 0 : start + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view allowed_readers(InputKind kind) { return kind == InputKind::Video ? kVideoReaders : kImageReaders; }

bool reader_allowed(InputKind kind, std::string_view reader) {
  if (reader.empty()) return false;
  if (kind == InputKind::Image && reader == kOnePictureReader) return true;
  std::string_view list = allowed_readers(kind);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == reader) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<std::string> input_reader_options(InputKind kind, std::string_view reader) {
  if (reader_allowed(kind, reader)) return {"-protocol_whitelist", kProtocols, "-f", std::string(reader)};
  return {"-protocol_whitelist", kProtocols, "-format_whitelist", std::string(allowed_readers(kind))};
}

std::string_view second_reader(InputKind kind, std::string_view refused) {
  return kind == InputKind::Image && refused == kPatternReader ? kOnePictureReader : std::string_view();
}

std::vector<std::string> guarded_input(InputKind kind, const std::string& input, std::string_view reader) {
  std::vector<std::string> a = input_reader_options(kind, reader);
  a.insert(a.end(), {"-i", input});
  return a;
}

void guard_input_in(std::vector<std::string>& args, const std::string& input, InputKind kind, std::string_view reader) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i" && args[i + 1] == input) {
      const auto options = input_reader_options(kind, reader);
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), options.begin(), options.end());
      return;
    }
}

std::string opened_reader(std::string_view text) {
  constexpr std::string_view kInput = "Input #0, ";
  for (std::size_t at = text.find(kInput); at != std::string_view::npos; at = text.find(kInput, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    std::string_view names = text.substr(at + kInput.size());
    const std::size_t from = names.find(", from ");
    if (from == std::string_view::npos) continue;
    names = names.substr(0, from);
    if (names.find_first_of(" \n") != std::string_view::npos) continue;
    return std::string(names.substr(0, names.find(',')));
  }
  return "";
}

std::string refused_reader(std::string_view text) {
  for (std::size_t at = text.find(kNotOnWhitelist); at != std::string_view::npos;
       at = text.find(kNotOnWhitelist, at + 1)) {
    // "[hls @ 0x55d0a1c2e940] Format not on whitelist 'mov,...'": the reader names itself in front.
    const std::string_view line = line_at(text, at);
    if (line.empty() || line.front() != '[') continue;
    const std::size_t sep = line.find(" @ ");
    if (sep == std::string_view::npos || sep < 2) continue;
    return std::string(line.substr(1, sep - 1));
  }
  return "";
}

std::string not_media_text(InputKind kind, std::string_view reader) {
  std::string why;
  if (reader == "hls" || reader == "dash") why = "it is a playlist";
  else if (reader == "concat") why = "it is a list of other files";
  else if (reader == "sdp" || reader == "rtsp" || reader == "rtp") why = "it describes a network stream";
  else if (reader == "image2" || reader == "image2pipe") why = "it is a picture";
  else why = "it is a " + std::string(reader) + " file";
  return std::string(kind == InputKind::Video ? "The file is not a video this program reads ("
                                              : "The file is not an image this program reads (") +
         why + ").";
}

bool says_not_media(std::string_view text) {
  if (!text.ends_with(").")) return false;
  return text.find("The file is not a video this program reads (") != std::string_view::npos ||
         text.find("The file is not an image this program reads (") != std::string_view::npos;
}

}  // namespace qv
