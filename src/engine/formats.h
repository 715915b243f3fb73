#pragma once
// The file formats the program knows, one row per extension: the kind of media,
// the image format the extension names, what reads such a file, what an output of
// that name is written as, and the MIME type the page is told. Every extension
// list, format map and MIME answer of the program is read from this one table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

enum class MediaKind { Video, Pdf, Image, Unsupported };

// The image formats of the codecs. The encoders dispatch on it; a recognised source is one of them.
enum class ImageFormat { Unknown, JPEG, PNG, GIF, WebP, TIFF, BMP, ICO, HEIF, AVIF };

// What reads a file of an extension.
enum class Decoder : std::uint8_t {
  None,      // nothing here reads it as pixels (svg: the page draws it)
  Codecs,    // the image codecs, as the row's `format`
  Ffmpeg,    // only FFmpeg: videos, and image formats the codecs lack
  PdfRoute,  // the PDF route
};

namespace format_flags {
// One of the extensions the program offers in its pickers, scans and handles.
inline constexpr std::uint16_t kListed = 1u << 0;
// Marks a HEIC/HEIF file, whatever its content.
inline constexpr std::uint16_t kHeic = 1u << 1;
// An output of this extension keeps it as its name (else the written format's own extension).
inline constexpr std::uint16_t kOwnName = 1u << 2;
// The media scheme answers with the row's MIME type (else "image/jpeg").
inline constexpr std::uint16_t kSchemeType = 1u << 3;
// A preview that embeds the file unchanged is labelled with the row's MIME type (else "image/jpeg").
inline constexpr std::uint16_t kPreviewType = 1u << 4;
// The tool server's media information calls it an image.
inline constexpr std::uint16_t kInfoImage = 1u << 5;
// ... and reads its size from the header of the row's `format`.
inline constexpr std::uint16_t kInfoHeader = 1u << 6;
// A new file of this extension in a watched folder is compressed.
inline constexpr std::uint16_t kWatched = 1u << 7;
// The page draws the file itself as its picture.
inline constexpr std::uint16_t kPageDrawn = 1u << 8;
// The page asks the program for its picture: the web view cannot draw such a file.
inline constexpr std::uint16_t kPagePreview = 1u << 9;
// Videos as the page names them in four places, each a narrower list than the one before:
// when it picks a settings section, asks for the video engine and lays out a comparison;
inline constexpr std::uint16_t kPageVideo = 1u << 10;
// on a file card (mts too);
inline constexpr std::uint16_t kCardVideo = 1u << 11;
// in the per-file settings dialog;
inline constexpr std::uint16_t kSettingsVideo = 1u << 12;
// on a queue row.
inline constexpr std::uint16_t kRowVideo = 1u << 13;
}  // namespace format_flags

struct MediaFormat {
  std::string_view extension;  // lower case
  MediaKind kind;
  ImageFormat format;  // the image format the extension names, as the codecs read it
  Decoder decoder;
  ImageFormat encoder;  // what an output of this extension is encoded as; Unknown: JPEG stands in
  std::string_view mime;
  std::uint16_t flags;

  constexpr bool has(std::uint16_t f) const { return (flags & f) == f; }
};

namespace formats_detail {
using namespace format_flags;
using enum MediaKind;
using enum ImageFormat;
using enum Decoder;
inline constexpr std::uint16_t kPageTypes = kSchemeType | kPreviewType;
inline constexpr std::uint16_t kSized = kInfoImage | kInfoHeader;
inline constexpr std::uint16_t kRowVideos = kPageVideo | kCardVideo | kSettingsVideo | kRowVideo;
inline constexpr std::uint16_t kSettingsVideos = kPageVideo | kCardVideo | kSettingsVideo;
inline constexpr std::uint16_t kPageVideos = kPageVideo | kCardVideo;

// The listed rows come first, in the order of the file dialog's filter and of folder mirroring.
inline constexpr MediaFormat kRows[] = {
    // clang-format off
    // extension kind  format   decoder   encoder  MIME type            flags
    {"jpg",   Image, JPEG,    Codecs,   JPEG,    "image/jpeg",        kListed | kOwnName | kPageTypes | kSized | kWatched | kPageDrawn},
    {"jpeg",  Image, JPEG,    Codecs,   JPEG,    "image/jpeg",        kListed | kOwnName | kPageTypes | kSized | kWatched | kPageDrawn},
    {"png",   Image, PNG,     Codecs,   PNG,     "image/png",         kListed | kOwnName | kPageTypes | kSized | kWatched | kPageDrawn},
    {"webp",  Image, WebP,    Codecs,   WebP,    "image/webp",        kListed | kOwnName | kPageTypes | kSized | kWatched | kPageDrawn},
    {"gif",   Image, GIF,     Codecs,   GIF,     "image/gif",         kListed | kOwnName | kPageTypes | kSized | kWatched | kPageDrawn},
    {"bmp",   Image, BMP,     Codecs,   BMP,     "image/bmp",         kListed | kOwnName | kPreviewType | kSized | kWatched | kPageDrawn},
    {"tiff",  Image, TIFF,    Codecs,   TIFF,    "image/tiff",        kListed | kOwnName | kPreviewType | kSized | kWatched | kPagePreview},
    {"tif",   Image, TIFF,    Codecs,   TIFF,    "image/tiff",        kListed | kOwnName | kPreviewType | kSized | kWatched | kPagePreview},
    {"svg",   Image, Unknown, None,     Unknown, "image/svg+xml",     kListed | kSchemeType | kPageDrawn},
    {"avif",  Image, AVIF,    Codecs,   AVIF,    "image/avif",        kListed | kOwnName | kPageTypes | kInfoImage | kWatched | kPageDrawn},
    {"heic",  Image, HEIF,    Codecs,   Unknown, "",                  kListed | kHeic | kOwnName | kInfoImage | kWatched | kPagePreview},
    {"heif",  Image, HEIF,    Codecs,   Unknown, "",                  kListed | kHeic | kOwnName | kInfoImage | kWatched | kPagePreview},
    {"jxl",   Image, Unknown, Ffmpeg,   Unknown, "",                  kListed | kPagePreview},
    {"icns",  Image, Unknown, Ffmpeg,   ICO,     "",                  kListed | kPagePreview},
    {"apng",  Image, PNG,     Codecs,   PNG,     "",                  kListed | kOwnName},
    {"pdf",   Pdf,   Unknown, PdfRoute, Unknown, "application/pdf",   kListed | kOwnName | kSchemeType | kWatched},
    {"mp4",   Video, Unknown, Ffmpeg,   Unknown, "video/mp4",         kListed | kSchemeType | kWatched | kRowVideos},
    {"mov",   Video, Unknown, Ffmpeg,   Unknown, "video/quicktime",   kListed | kSchemeType | kWatched | kRowVideos},
    {"avi",   Video, Unknown, Ffmpeg,   Unknown, "",                  kListed | kWatched | kRowVideos},
    {"mkv",   Video, Unknown, Ffmpeg,   Unknown, "video/x-matroska",  kListed | kSchemeType | kWatched | kRowVideos},
    {"webm",  Video, Unknown, Ffmpeg,   Unknown, "video/webm",        kListed | kSchemeType | kWatched | kRowVideos},
    {"wmv",   Video, Unknown, Ffmpeg,   Unknown, "",                  kListed | kWatched | kSettingsVideos},
    {"flv",   Video, Unknown, Ffmpeg,   Unknown, "",                  kListed | kWatched | kSettingsVideos},
    {"m4v",   Video, Unknown, Ffmpeg,   Unknown, "",                  kListed | kWatched | kSettingsVideos},
    {"3gp",   Video, Unknown, Ffmpeg,   Unknown, "",                  kListed | kPageVideos},
    {"mpeg",  Video, Unknown, Ffmpeg,   Unknown, "",                  kListed},
    {"mpg",   Video, Unknown, Ffmpeg,   Unknown, "",                  kListed},
    {"ts",    Video, Unknown, Ffmpeg,   Unknown, "",                  kListed | kWatched | kPageVideos},
    {"mts",   Video, Unknown, Ffmpeg,   Unknown, "",                  kListed | kCardVideo},
    {"vob",   Video, Unknown, Ffmpeg,   Unknown, "",                  kListed},
    // Known but not offered: reached as an output format or under a name the pickers skip.
    {"ico",   Image, ICO,     Codecs,   ICO,     "image/x-icon",      kOwnName | kPreviewType | kSized | kPageDrawn},
    {"heics", Image, HEIF,    Codecs,   Unknown, "",                  kHeic},
    {"heifs", Image, HEIF,    Codecs,   Unknown, "",                  kHeic},
    {"hif",   Image, HEIF,    Codecs,   Unknown, "",                  kHeic},
    {"avci",  Image, HEIF,    Codecs,   Unknown, "",                  kHeic},
    // Video and sound the video engine reads and writes, though no picker offers them.
    {"ogv",   Video, Unknown, Ffmpeg,   Unknown, "",                  0},
    {"ogg",   Video, Unknown, Ffmpeg,   Unknown, "",                  0},
    {"oga",   Video, Unknown, Ffmpeg,   Unknown, "",                  0},
    {"opus",  Video, Unknown, Ffmpeg,   Unknown, "",                  0},
    {"flac",  Video, Unknown, Ffmpeg,   Unknown, "",                  0},
    {"mp3",   Video, Unknown, Ffmpeg,   Unknown, "",                  0},
    {"m4a",   Video, Unknown, Ffmpeg,   Unknown, "",                  0},
    {"wav",   Video, Unknown, Ffmpeg,   Unknown, "",                  0},
    // Known to the page only: camera and layered pictures, whose picture it asks the program for.
    {"raw",   Unsupported, Unknown, None, Unknown, "",                kPagePreview},
    {"cr2",   Unsupported, Unknown, None, Unknown, "",                kPagePreview},
    {"nef",   Unsupported, Unknown, None, Unknown, "",                kPagePreview},
    {"psd",   Unsupported, Unknown, None, Unknown, "",                kPagePreview},
    // clang-format on
};
}  // namespace formats_detail

inline constexpr const auto& kMediaFormats = formats_detail::kRows;

// The row of an extension that is already lower-cased, compared byte for byte; none when unknown.
constexpr const MediaFormat* find_media_format(std::string_view lower_ext) {
  for (const MediaFormat& f : kMediaFormats)
    if (f.extension == lower_ext) return &f;
  return nullptr;
}

namespace formats_detail {
using RowTest = bool (*)(const MediaFormat&);
constexpr bool listed(const MediaFormat& f) { return f.has(kListed); }
constexpr bool listed_video(const MediaFormat& f) { return f.has(kListed) && f.kind == MediaKind::Video; }
constexpr bool heic(const MediaFormat& f) { return f.has(kHeic); }
constexpr bool watched(const MediaFormat& f) { return f.has(kWatched); }
constexpr bool watched_video(const MediaFormat& f) { return f.has(kWatched) && f.kind == MediaKind::Video; }
constexpr std::size_t count(RowTest test) {
  std::size_t n = 0;
  for (const MediaFormat& f : kMediaFormats) n += test(f) ? 1 : 0;
  return n;
}
template <std::size_t N>
constexpr std::array<std::string_view, N> extensions(RowTest test) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  for (const MediaFormat& f : kMediaFormats)
    if (test(f)) out[i++] = f.extension;
  return out;
}
}  // namespace formats_detail

// The extensions the program handles, in table order.
inline constexpr auto SUPPORTED_MEDIA_EXTENSIONS =
    formats_detail::extensions<formats_detail::count(formats_detail::listed)>(formats_detail::listed);
// The handled extensions that go to the video engine.
inline constexpr auto VIDEO_EXTENSIONS =
    formats_detail::extensions<formats_detail::count(formats_detail::listed_video)>(formats_detail::listed_video);
// The extensions that mark a HEIC/HEIF file.
inline constexpr auto HEIC_EXTENSIONS =
    formats_detail::extensions<formats_detail::count(formats_detail::heic)>(formats_detail::heic);

namespace formats_detail {
// Each extension once, in lower case: a second row would never be found.
constexpr bool rows_well_formed() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].extension.empty()) return false;
    for (char c : kRows[i].extension)
      if (c >= 'A' && c <= 'Z') return false;
    for (std::size_t j = i + 1; j < std::size(kRows); ++j)
      if (kRows[i].extension == kRows[j].extension) return false;
  }
  return true;
}
}  // namespace formats_detail

// The extensions a folder watcher takes, and those of them it hands to the video engine.
inline constexpr auto WATCHED_EXTENSIONS =
    formats_detail::extensions<formats_detail::count(formats_detail::watched)>(formats_detail::watched);
inline constexpr auto WATCH_VIDEO_EXTENSIONS =
    formats_detail::extensions<formats_detail::count(formats_detail::watched_video)>(formats_detail::watched_video);

static_assert(formats_detail::rows_well_formed());
static_assert(SUPPORTED_MEDIA_EXTENSIONS.size() == 30 && VIDEO_EXTENSIONS.size() == 14 && HEIC_EXTENSIONS.size() == 6);
static_assert(WATCHED_EXTENSIONS.size() == 21 && WATCH_VIDEO_EXTENSIONS.size() == 9);

// The row of an extension as a caller took it from a name, lower-cased first by the Unicode rules.
const MediaFormat* media_format_for_extension(std::string_view ext);

// The encoder's format for an output extension: its row's encoder, JPEG for every other name.
ImageFormat image_format_for_extension(std::string_view ext);
// The extension written for a format: the first row that writes it under its own name ("jpg" for JPEG).
std::string_view extension_for_format(ImageFormat f);

// Whether the extension names a PDF document.
bool is_pdf_extension(std::string_view ext);
// Whether the extension's row names image format `f` (both of "jpg" and "jpeg" name JPEG).
bool extension_names_format(std::string_view ext, ImageFormat f);
// A HEIC/HEIF extension the program offers ("heic", "heif"): an output of that name is refused by
// the encoder step under that very name, and a source of that name is decoded as HEIC.
bool is_offered_heic_extension(std::string_view ext);

// The format the image codecs read a file of this extension as; Unknown when they read none.
ImageFormat decoder_format_for_extension(std::string_view ext);
// A raster image kind: an image that a decoder here (the codecs or FFmpeg) may read.
bool is_decodable_image_extension(std::string_view ext);
// The extension an output asked for as `output_ext` is written under: the same when an encoder
// writes that very format (or refuses it), else the extension of the format that stands in.
std::string written_extension(std::string_view output_ext);

}  // namespace qv
