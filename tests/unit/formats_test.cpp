// Every caller of the formats table, each with its own table of answers.
#include "engine/formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "commands/file_ops/preview.h"
#include "core/base64.h"
#include "core/json.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/image_codec.h"
#include "engine/ffmpeg/locator.h"
#include "engine/media_kind.h"
#include "engine/routes/ffmpeg_decode.h"
#include "mcp/tools.h"
#include "media_server/media_scheme.h"
#include "page_formats.h"
#include "services/redaction.h"
#include "unit/codecs_test_util.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;

// A test name from a case's extension or file name: letters and digits kept, the rest "_".
std::string case_name(std::string_view text) {
  // GoogleTest refuses an empty parameter name, and several case lists hold the extension "", so
  // it gets a word of its own. Names must be unique within a suite, so "none" must not also turn
  // up there as a real extension.
  if (text.empty()) return "none";
  std::string out;
  // Letter case is kept, and a space or a dot turns into "_": " jpg" becomes "_jpg" and does not
  // collide with "jpg".
  for (char c : text) out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  return out;
}

// Cases print as their extension, so test listings stay the same between runs.
template <class Case>
void print_ext(const Case& c, std::ostream* os) {
  *os << '"' << c.ext << '"';
}

// The name generator for the suites whose cases have an `ext` field. GoogleTest calls it for each
// case while registering the tests, so two rows of one suite that case_name maps to the same word
// are an error.
template <class Case>
std::string by_ext(const ::testing::TestParamInfo<Case>& param) {
  return case_name(param.param.ext);
}

using qv::testing::NoFfmpeg;

using qv::testing::fixture_path;

// A small picture in `format`: made here where an encoder exists, else a committed fixture.
std::string image_bytes(ImageFormat format) {
  // The two committed pictures are 48x32, while the gradient made below is 6x4. A test that checks
  // dimensions has to expect the size that goes with the format.
  if (format == ImageFormat::HEIF) return qv::testing::read_all(fixture_path("photo.heic"));
  if (format == ImageFormat::AVIF) return qv::testing::read_all(fixture_path("photo.avif"));
  auto bytes = encode_image_bytes(qv::testing::gradient(6, 4), format, 90);
  // A helper that returns a value cannot use ASSERT_, which leaves with a plain return. A failed
  // encode is therefore reported here and the caller goes on with an empty string, so its own
  // checks may fail as well.
  EXPECT_TRUE(bytes.ok()) << source_format_name(format);
  return bytes.ok() ? *bytes : std::string();
}

// --- Media kinds and the extension tests of pickers, scans, the batch and the tool server.

struct KindCase {
  const char* ext;
  MediaKind kind;
  // Expected answers of is_supported_media_extension, is_video_extension and has_heic_extension,
  // in this order. The last does not follow from the kind: "heics" is Unsupported and still a HEIC
  // name.
  bool supported, video, heic;
};
// GoogleTest finds PrintTo through argument-dependent lookup, so it has to sit in the namespace of
// the case type. Without it the struct would be printed as raw bytes, which include the pointer in
// `ext`.
void PrintTo(const KindCase& c, std::ostream* os) { print_ext(c, os); }

class ExtensionTests : public ::testing::TestWithParam<KindCase> {};

TEST_P(ExtensionTests, AnswerByExtension) {
  const KindCase& c = GetParam();
  const std::string path = std::string("dir/x.") + c.ext;
  EXPECT_EQ(media_kind_of(path), c.kind);
  EXPECT_EQ(is_supported_media_extension(c.ext), c.supported);
  EXPECT_EQ(is_video_extension(path), c.video);
  EXPECT_EQ(has_heic_extension(c.ext), c.heic);
}

constexpr MediaKind kImage = MediaKind::Image, kPdf = MediaKind::Pdf, kVideo = MediaKind::Video,
                    kNone = MediaKind::Unsupported;

// In these rows `supported` is true exactly when the kind is not Unsupported, and `video` exactly
// when it is Video. The upper-case rows show that letter case is ignored, and " jpg" that spaces
// are not trimmed. "ico" is Unsupported here although the suites below expect it to be read and
// written: being media and having a codec are separate answers.
INSTANTIATE_TEST_SUITE_P(
    Formats, ExtensionTests,
    ::testing::Values(KindCase{"jpg", kImage, true, false, false}, KindCase{"JPEG", kImage, true, false, false},
                      KindCase{"png", kImage, true, false, false}, KindCase{"webp", kImage, true, false, false},
                      KindCase{"gif", kImage, true, false, false}, KindCase{"bmp", kImage, true, false, false},
                      KindCase{"tiff", kImage, true, false, false}, KindCase{"TIF", kImage, true, false, false},
                      KindCase{"svg", kImage, true, false, false}, KindCase{"avif", kImage, true, false, false},
                      KindCase{"heic", kImage, true, false, true}, KindCase{"HEIF", kImage, true, false, true},
                      KindCase{"jxl", kImage, true, false, false}, KindCase{"icns", kImage, true, false, false},
                      KindCase{"apng", kImage, true, false, false}, KindCase{"pdf", kPdf, true, false, false},
                      KindCase{"Pdf", kPdf, true, false, false}, KindCase{"mp4", kVideo, true, true, false},
                      KindCase{"MOV", kVideo, true, true, false}, KindCase{"avi", kVideo, true, true, false},
                      KindCase{"mkv", kVideo, true, true, false}, KindCase{"webm", kVideo, true, true, false},
                      KindCase{"wmv", kVideo, true, true, false}, KindCase{"flv", kVideo, true, true, false},
                      KindCase{"m4v", kVideo, true, true, false}, KindCase{"3gp", kVideo, true, true, false},
                      KindCase{"mpeg", kVideo, true, true, false}, KindCase{"mpg", kVideo, true, true, false},
                      KindCase{"ts", kVideo, true, true, false}, KindCase{"mts", kVideo, true, true, false},
                      KindCase{"vob", kVideo, true, true, false}, KindCase{"ico", kNone, false, false, false},
                      KindCase{"heics", kNone, false, false, true}, KindCase{"heifs", kNone, false, false, true},
                      KindCase{"hif", kNone, false, false, true}, KindCase{"avci", kNone, false, false, true},
                      KindCase{"raw", kNone, false, false, false}, KindCase{"PSD", kNone, false, false, false},
                      KindCase{"m4a", kNone, false, false, false}, KindCase{"gz", kNone, false, false, false},
                      KindCase{"jpe", kNone, false, false, false}, KindCase{" jpg", kNone, false, false, false},
                      KindCase{"", kNone, false, false, false}),
    by_ext<KindCase>);

TEST(FormatsTable, ListsKeepTheDialogOrder) {
  const std::vector<std::string_view> supported(SUPPORTED_MEDIA_EXTENSIONS.begin(), SUPPORTED_MEDIA_EXTENSIONS.end());
  const std::vector<std::string_view> want = {
      "jpg", "jpeg", "png", "webp", "gif", "bmp",  "tiff", "tif", "svg", "avif", "heic", "heif", "jxl", "icns", "apng",
      "pdf", "mp4",  "mov", "avi",  "mkv", "webm", "wmv",  "flv", "m4v", "3gp",  "mpeg", "mpg",  "ts",  "mts",  "vob"};
  EXPECT_EQ(supported, want);
  const std::vector<std::string_view> videos(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end());
  // The first 16 entries of `want` are the 15 pictures and the PDF, so index 16 is "mp4" and the
  // tail holds the 14 videos. A picture added to the list moves this offset.
  EXPECT_EQ(videos, std::vector<std::string_view>(want.begin() + 16, want.end()));
  const std::vector<std::string_view> heic(HEIC_EXTENSIONS.begin(), HEIC_EXTENSIONS.end());
  // Only "heic" and "heif" are in the supported list as well; the other four are recognised as
  // HEIC names but not offered.
  EXPECT_EQ(heic, (std::vector<std::string_view>{"heic", "heif", "heics", "heifs", "hif", "avci"}));
}

// The rows the page alone knows (pictures it asks the program for) are no media to the program.
TEST(FormatsTable, PageOnlyRowsAreNoMedia) {
  for (const char* ext : {"raw", "cr2", "nef", "psd"}) {
    SCOPED_TRACE(ext);
    const MediaFormat* row = find_media_format(ext);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, MediaKind::Unsupported);
    // Compares the whole flags value instead of testing one bit, so a second flag on such a row
    // fails too.
    EXPECT_EQ(row->flags, format_flags::kPagePreview);
    EXPECT_EQ(decoder_format_for_extension(ext), ImageFormat::Unknown);
    EXPECT_FALSE(is_decodable_image_extension(ext));
    EXPECT_EQ(image_format_for_extension(ext), ImageFormat::JPEG);
    EXPECT_EQ(written_extension(ext), "jpg");
    EXPECT_EQ(media_mime_type(std::string("/x.") + ext), "image/jpeg");
    const std::string word = std::string("photo.") + ext;
    // The name of a page-only picture passes through the redaction unchanged. The heic line after
    // the loop is the counterpart: it shows that a bare file name with a media extension does get
    // replaced.
    EXPECT_EQ(redact_paths("read " + word), "read " + word);
  }
  EXPECT_EQ(redact_paths("read photo.heic"), "read <file>");
}

// The page's injected scripts carry the video list generated from the table.
TEST(FormatsTable, PageScriptsCarryTheVideoList) {
  std::string text = QV_PAGE_VIDEO_EXTENSIONS;
  // Single quotes are legal in a script but not in JSON, so they are swapped before parsing. This
  // works as long as no extension contains a quote itself.
  for (char& c : text)
    if (c == '\'') c = '"';
  const json page = json::parse(text);
  ASSERT_TRUE(page.is_array()) << text;
  std::vector<std::string> want(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end());
  EXPECT_EQ(page.get<std::vector<std::string>>(), want);
}

// --- Output formats: the encoder an output extension asks for, and the name the output is written under.

struct OutputCase {
  const char* ext;
  ImageFormat code;
  // Expected answer of written_extension. It differs from `ext` where the name is not kept: "icns"
  // is written as "ico" and "svg" as "jpg".
  const char* written;
};
void PrintTo(const OutputCase& c, std::ostream* os) { print_ext(c, os); }

class OutputFormats : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputFormats, EncoderAndName) {
  const OutputCase& c = GetParam();
  EXPECT_EQ(image_format_for_extension(c.ext), c.code);
  EXPECT_EQ(written_extension(c.ext), c.written);
  // The name written always asks for the same encoder again.
  EXPECT_EQ(image_format_for_extension(written_extension(c.ext)), c.code);
}

// The rows for an unknown, an empty and a video extension end as JPEG under "jpg". "pdf" also asks
// for JPEG but keeps its name, as "heic" and "heif" do, whereas "hif" becomes "jpg". The check of
// the written name runs like this: "icns" gives ICO and "ico", and "ico" gives ICO again.
INSTANTIATE_TEST_SUITE_P(
    Formats, OutputFormats,
    ::testing::Values(OutputCase{"jpg", ImageFormat::JPEG, "jpg"}, OutputCase{"jpeg", ImageFormat::JPEG, "jpeg"},
                      OutputCase{"png", ImageFormat::PNG, "png"}, OutputCase{"apng", ImageFormat::PNG, "apng"},
                      OutputCase{"gif", ImageFormat::GIF, "gif"}, OutputCase{"webp", ImageFormat::WebP, "webp"},
                      OutputCase{"tif", ImageFormat::TIFF, "tif"}, OutputCase{"tiff", ImageFormat::TIFF, "tiff"},
                      OutputCase{"bmp", ImageFormat::BMP, "bmp"}, OutputCase{"ico", ImageFormat::ICO, "ico"},
                      OutputCase{"icns", ImageFormat::ICO, "ico"}, OutputCase{"avif", ImageFormat::AVIF, "avif"},
                      OutputCase{"svg", ImageFormat::JPEG, "jpg"}, OutputCase{"jxl", ImageFormat::JPEG, "jpg"},
                      // Kept, so that the encoder step refuses it by name.
                      OutputCase{"heic", ImageFormat::JPEG, "heic"}, OutputCase{"heif", ImageFormat::JPEG, "heif"},
                      OutputCase{"hif", ImageFormat::JPEG, "jpg"}, OutputCase{"pdf", ImageFormat::JPEG, "pdf"},
                      OutputCase{"mp4", ImageFormat::JPEG, "jpg"}, OutputCase{"xyz", ImageFormat::JPEG, "jpg"},
                      OutputCase{"", ImageFormat::JPEG, "jpg"}),
    by_ext<OutputCase>);

TEST(FormatsTable, EachEncoderHasItsOwnName) {
  // The reverse lookup has to settle on one name where several extensions share an encoder: JPEG
  // gives "jpg" and not "jpeg", TIFF gives "tiff" and not "tif", PNG gives "png" and not "apng".
  const std::pair<ImageFormat, const char*> names[] = {
      {ImageFormat::JPEG, "jpg"},  {ImageFormat::PNG, "png"}, {ImageFormat::GIF, "gif"}, {ImageFormat::WebP, "webp"},
      {ImageFormat::TIFF, "tiff"}, {ImageFormat::BMP, "bmp"}, {ImageFormat::ICO, "ico"}, {ImageFormat::AVIF, "avif"}};
  for (auto [format, name] : names) EXPECT_EQ(extension_for_format(format), name) << name;
}

// Each format a row names for the codecs to read or write has its codec's descriptor, and each
// descriptor answers for its own format only.
TEST(FormatsTable, EachCodecFormatHasItsDescriptor) {
  // Walks the table itself instead of a list of cases, so a new row is checked without a change
  // here.
  for (const MediaFormat& row : kMediaFormats) {
    if (row.decoder == Decoder::Codecs) {
      const ImageCodec* c = image_codec(row.format);
      ASSERT_NE(c, nullptr) << row.extension;
      EXPECT_TRUE(c->matches && c->read_header && c->decode) << row.extension;
      // A picture of the format is recognised as such, by content alone and under the row's name.
      const std::string bytes = image_bytes(row.format);
      EXPECT_EQ(guess_format(bytes), row.format) << row.extension;
      EXPECT_EQ(guess_format(bytes, row.extension), row.format) << row.extension;
    }
    // The encoder is a field of its own and is checked apart from the decoder, so a row that the
    // codecs write but do not read is covered as well. Only `encode` is required here.
    if (row.encoder != ImageFormat::Unknown) {
      const ImageCodec* c = image_codec(row.encoder);
      ASSERT_NE(c, nullptr) << row.extension;
      EXPECT_TRUE(c->encode) << row.extension;
    }
  }
  std::vector<std::string_view> names;
  for (const ImageCodec* c : image_codecs()) {
    // Compares addresses: looking the format up has to lead back to this very descriptor. If two
    // descriptors claimed one format, the lookup could return only one of them and the other would
    // fail here.
    EXPECT_EQ(image_codec(c->format), c) << c->name;
    EXPECT_EQ(source_format_name(c->format), c->name);
    names.push_back(c->name);
  }
  std::sort(names.begin(), names.end());
  // adjacent_find sees only neighbours, so the sort before it is what brings equal names together.
  // Reaching end() means that no name occurs twice.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // Unknown is the value without a descriptor: the lookup gives null, which callers have to
  // expect, while source_format_name still gives a printable word.
  EXPECT_EQ(image_codec(ImageFormat::Unknown), nullptr);
  EXPECT_EQ(source_format_name(ImageFormat::Unknown), "unknown");
}

// --- Decoders: the format the codecs read by extension (header sizes, the content guess's first try),
// and which extensions may go to the FFmpeg decoders at all.

struct DecoderCase {
  const char* ext;
  // Unknown means that the codecs do not read the extension by name. It can go with a true
  // `image_kind`: "jxl" and "icns" have no codec format but count as decodable images.
  ImageFormat reads_as;
  bool image_kind;
};
void PrintTo(const DecoderCase& c, std::ostream* os) { print_ext(c, os); }

class Decoders : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(Decoders, ByExtension) {
  const DecoderCase& c = GetParam();
  EXPECT_EQ(decoder_format_for_extension(c.ext), c.reads_as);
  EXPECT_EQ(is_decodable_image_extension(c.ext), c.image_kind);

  // The header size is read only when the content is the format the extension names.
  TempDir dir;
  const fs::path file = dir / (std::string("x.") + c.ext);
  const bool readable = c.reads_as != ImageFormat::Unknown;
  // An extension without a codec format gets a valid PNG, so a missing size is down to the
  // extension and not to a broken file.
  qv::testing::write(file, image_bytes(readable ? c.reads_as : ImageFormat::PNG));
  auto dims = known_or_header_dimensions(std::nullopt, file);
  // Checks both directions, a size where a codec format exists and none where it does not, and
  // stops before `dims` is read if they disagree.
  ASSERT_EQ(dims.has_value(), readable);
  if (readable) {
    const bool fixture_sized = c.reads_as == ImageFormat::HEIF || c.reads_as == ImageFormat::AVIF;
    EXPECT_EQ(dims->width, fixture_sized ? 48u : 6u);
    EXPECT_EQ(dims->height, fixture_sized ? 32u : 4u);
  }
  // PNG rows are left out because there the content would match the name. For the others the file
  // is overwritten with a readable PNG: under ".gif", for example, no size may be reported
  // although the header holds one.
  if (c.reads_as != ImageFormat::PNG) {
    qv::testing::write(file, image_bytes(ImageFormat::PNG));
    EXPECT_FALSE(known_or_header_dimensions(std::nullopt, file)) << "PNG content under ." << c.ext;
  }
}

// "heics", "heifs", "hif" and "avci" read as HEIF although the kind suite above calls them
// Unsupported, or would not offer them. "svg", "pdf" and "mp4" are supported media and still have
// a false `image_kind`.
INSTANTIATE_TEST_SUITE_P(
    Formats, Decoders,
    ::testing::Values(DecoderCase{"jpg", ImageFormat::JPEG, true}, DecoderCase{"JPEG", ImageFormat::JPEG, true},
                      DecoderCase{"png", ImageFormat::PNG, true}, DecoderCase{"apng", ImageFormat::PNG, true},
                      DecoderCase{"gif", ImageFormat::GIF, true}, DecoderCase{"webp", ImageFormat::WebP, true},
                      DecoderCase{"tif", ImageFormat::TIFF, true}, DecoderCase{"tiff", ImageFormat::TIFF, true},
                      DecoderCase{"bmp", ImageFormat::BMP, true}, DecoderCase{"ico", ImageFormat::ICO, true},
                      DecoderCase{"avif", ImageFormat::AVIF, true}, DecoderCase{"heic", ImageFormat::HEIF, true},
                      DecoderCase{"heif", ImageFormat::HEIF, true}, DecoderCase{"heics", ImageFormat::HEIF, true},
                      DecoderCase{"heifs", ImageFormat::HEIF, true}, DecoderCase{"hif", ImageFormat::HEIF, true},
                      DecoderCase{"avci", ImageFormat::HEIF, true}, DecoderCase{"jxl", ImageFormat::Unknown, true},
                      DecoderCase{"icns", ImageFormat::Unknown, true}, DecoderCase{"svg", ImageFormat::Unknown, false},
                      DecoderCase{"pdf", ImageFormat::Unknown, false}, DecoderCase{"mp4", ImageFormat::Unknown, false},
                      DecoderCase{"jpe", ImageFormat::Unknown, false}, DecoderCase{"txt", ImageFormat::Unknown, false},
                      DecoderCase{"", ImageFormat::Unknown, false}),
    by_ext<DecoderCase>);

// --- The questions the pipeline, the previews, the clipboard and the tool server ask of an extension:
// a PDF, the image format it names, a HEIC name the program offers.

struct NamesCase {
  const char* ext;
  bool pdf;
  // The one format the extension names, or Unknown for none. The test turns it into a yes or no
  // for each format in its loop.
  ImageFormat names;
  // True for "heic" and "heif" in any letter case, the HEIC names that are also in the supported
  // list. This is narrower than has_heic_extension, which accepts "hif" too.
  bool offered_heic;
};
void PrintTo(const NamesCase& c, std::ostream* os) { print_ext(c, os); }

class NamedFormats : public ::testing::TestWithParam<NamesCase> {};

TEST_P(NamedFormats, ByExtension) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(is_pdf_extension(c.ext), c.pdf);
  EXPECT_EQ(is_offered_heic_extension(c.ext), c.offered_heic);
  // Asks about ten values, so an extension that names a format has to give one yes and nine times
  // no: "WebP" matches WebP and nothing else. Asking about Unknown must be false even when the
  // extension names nothing, hence the first half of the condition; without it "svg" would be
  // expected to match Unknown.
  for (ImageFormat f : {ImageFormat::Unknown, ImageFormat::JPEG, ImageFormat::PNG, ImageFormat::GIF, ImageFormat::WebP,
                        ImageFormat::TIFF, ImageFormat::BMP, ImageFormat::ICO, ImageFormat::HEIF, ImageFormat::AVIF})
    EXPECT_EQ(extension_names_format(c.ext, f), f != ImageFormat::Unknown && f == c.names) << source_format_name(f);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NamedFormats,
    ::testing::Values(
        NamesCase{"jpg", false, ImageFormat::JPEG, false}, NamesCase{"JPEG", false, ImageFormat::JPEG, false},
        NamesCase{"png", false, ImageFormat::PNG, false}, NamesCase{"apng", false, ImageFormat::PNG, false},
        NamesCase{"webp", false, ImageFormat::WebP, false}, NamesCase{"WebP", false, ImageFormat::WebP, false},
        NamesCase{"gif", false, ImageFormat::GIF, false}, NamesCase{"tif", false, ImageFormat::TIFF, false},
        NamesCase{"TIFF", false, ImageFormat::TIFF, false}, NamesCase{"bmp", false, ImageFormat::BMP, false},
        NamesCase{"ico", false, ImageFormat::ICO, false}, NamesCase{"avif", false, ImageFormat::AVIF, false},
        NamesCase{"heic", false, ImageFormat::HEIF, true}, NamesCase{"HEIF", false, ImageFormat::HEIF, true},
        // HEIC rows the pickers do not offer.
        NamesCase{"heics", false, ImageFormat::HEIF, false}, NamesCase{"hif", false, ImageFormat::HEIF, false},
        NamesCase{"avci", false, ImageFormat::HEIF, false},
        // Images no codec here names.
        NamesCase{"svg", false, ImageFormat::Unknown, false}, NamesCase{"jxl", false, ImageFormat::Unknown, false},
        NamesCase{"icns", false, ImageFormat::Unknown, false}, NamesCase{"pdf", true, ImageFormat::Unknown, false},
        NamesCase{"Pdf", true, ImageFormat::Unknown, false}, NamesCase{"mp4", false, ImageFormat::Unknown, false},
        NamesCase{"psd", false, ImageFormat::Unknown, false}, NamesCase{" pdf", false, ImageFormat::Unknown, false},
        NamesCase{"jpe", false, ImageFormat::Unknown, false}, NamesCase{"", false, ImageFormat::Unknown, false}),
    by_ext<NamesCase>);

// --- The media scheme's Content-Type.

struct MimeCase {
  // The struct serves two suites. A null `mime` appears in the preview rows only, where the test
  // has a branch for it; SchemeTypes compares the value directly, so its rows need a real string.
  const char* ext;
  const char* mime;  // null: no answer
};
void PrintTo(const MimeCase& c, std::ostream* os) { print_ext(c, os); }

class SchemeTypes : public ::testing::TestWithParam<MimeCase> {};

TEST_P(SchemeTypes, ContentType) {
  const MimeCase& c = GetParam();
  EXPECT_EQ(media_mime_type(std::string("/m/x.") + c.ext), c.mime);
}

// These answers are not those of the previews below, so the two lists cannot be merged: "bmp" is
// image/jpeg here and image/bmp there, while "mp4" is video/mp4 here and image/jpeg there.
INSTANTIATE_TEST_SUITE_P(
    Formats, SchemeTypes,
    ::testing::Values(MimeCase{"jpg", "image/jpeg"}, MimeCase{"jpeg", "image/jpeg"}, MimeCase{"png", "image/png"},
                      MimeCase{"PNG", "image/png"}, MimeCase{"webp", "image/webp"}, MimeCase{"gif", "image/gif"},
                      MimeCase{"avif", "image/avif"}, MimeCase{"svg", "image/svg+xml"}, MimeCase{"mp4", "video/mp4"},
                      MimeCase{"webm", "video/webm"}, MimeCase{"mov", "video/quicktime"},
                      MimeCase{"MOV", "video/quicktime"}, MimeCase{"mkv", "video/x-matroska"},
                      MimeCase{"pdf", "application/pdf"},
                      // Every other kind is answered as JPEG.
                      MimeCase{"bmp", "image/jpeg"}, MimeCase{"tif", "image/jpeg"}, MimeCase{"tiff", "image/jpeg"},
                      MimeCase{"ico", "image/jpeg"}, MimeCase{"heic", "image/jpeg"}, MimeCase{"heif", "image/jpeg"},
                      MimeCase{"jxl", "image/jpeg"}, MimeCase{"icns", "image/jpeg"}, MimeCase{"apng", "image/jpeg"},
                      MimeCase{"avi", "image/jpeg"}, MimeCase{"wmv", "image/jpeg"}, MimeCase{"ts", "image/jpeg"},
                      MimeCase{"vob", "image/jpeg"}, MimeCase{"hif", "image/jpeg"}, MimeCase{"txt", "image/jpeg"},
                      MimeCase{"", "image/jpeg"}),
    by_ext<MimeCase>);

// --- Previews of files no decoder reads: the file's own bytes under the type of its extension.

class PreviewTypes : public ::testing::TestWithParam<MimeCase> {};

TEST_P(PreviewTypes, UnchangedFileType) {
  const MimeCase& c = GetParam();
  NoFfmpeg no_ffmpeg;
  TempDir dir;
  // An empty extension gives "junk" without a dot, unlike the "dir/x." of the kind test. `*c.ext`
  // looks at the first character, which is the terminating zero for "".
  const fs::path file = dir / (*c.ext ? std::string("junk.") + c.ext : std::string("junk"));
  // Plain text that does not begin like a picture, so only the extension is left to decide the
  // type.
  const std::string bytes = "junk bytes, no picture";
  qv::testing::write(file, bytes);
  auto url = image_preview_data_url(file);
  // No preview at all is expected here, not an empty URL. The return keeps the null out of the
  // string built below.
  if (!c.mime) {
    EXPECT_FALSE(url.has_value());
    return;
  }
  ASSERT_TRUE(url);
  const std::string head = std::string("data:") + c.mime + ";base64,";
  // Cuts after the first comma, which ends the head: for "png" that is "data:image/png;base64,",
  // 22 characters. If the comma were missing, npos + 1 would wrap to 0 and the comparison would
  // fail on an empty string.
  EXPECT_EQ(url->substr(0, url->find(',') + 1), head);
  EXPECT_EQ(url->substr(head.size()), base64_encode(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PreviewTypes,
    ::testing::Values(MimeCase{"png", "image/png"}, MimeCase{"gif", "image/gif"}, MimeCase{"bmp", "image/bmp"},
                      MimeCase{"ico", "image/x-icon"}, MimeCase{"tif", "image/tiff"}, MimeCase{"TIFF", "image/tiff"},
                      MimeCase{"webp", "image/webp"}, MimeCase{"avif", "image/avif"}, MimeCase{"jpg", "image/jpeg"},
                      MimeCase{"jpeg", "image/jpeg"},
                      // An SVG is embedded by its own step; the page draws PDF previews itself.
                      MimeCase{"svg", "image/svg+xml"}, MimeCase{"pdf", nullptr},
                      // Every other kind is labelled JPEG.
                      MimeCase{"heic", "image/jpeg"}, MimeCase{"heif", "image/jpeg"}, MimeCase{"hif", "image/jpeg"},
                      MimeCase{"jxl", "image/jpeg"}, MimeCase{"icns", "image/jpeg"}, MimeCase{"apng", "image/jpeg"},
                      MimeCase{"mp4", "image/jpeg"}, MimeCase{"mov", "image/jpeg"}, MimeCase{"webm", "image/jpeg"},
                      MimeCase{"txt", "image/jpeg"}, MimeCase{"", "image/jpeg"}),
    by_ext<MimeCase>);

// --- The tool server's media information for non-video files.

struct InfoCase {
  const char* name;     // the file's name
  ImageFormat content;  // what it holds
  // `media` and `type` do not imply each other: "x.ico" has the type "image" without being media,
  // and "x.apng" is media without a type.
  bool media;
  const char* type;  // null: no mediaType
  bool sized;        // dimensions reported
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class MediaInfo : public ::testing::TestWithParam<InfoCase> {};

std::string by_name(const ::testing::TestParamInfo<InfoCase>& param) { return case_name(param.param.name); }

TEST_P(MediaInfo, KindAndSize) {
  const InfoCase& c = GetParam();
  NoFfmpeg no_ffmpeg;
  TempDir dir;
  qv::testing::write(dir / c.name, image_bytes(c.content));
  auto info = mcp::get_media_info(json{{"filePath", (dir / c.name).string()}});
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ((*info)["isMedia"], c.media);
  if (c.type) {
    // The default "" turns a missing key into a plain mismatch instead of an exception.
    EXPECT_EQ(info->value("mediaType", ""), c.type);
  } else {
    EXPECT_FALSE(info->contains("mediaType"));
  }
  EXPECT_EQ(info->contains("dimensions"), c.sized);
  // The whole object is compared, so an extra key fails as well. 6x4 is the gradient's size, so a
  // row can be `sized` only if its picture comes from the encoder and not from a 48x32 fixture.
  if (c.sized) { EXPECT_EQ((*info)["dimensions"], (json{{"width", 6}, {"height", 4}})); }
}

// The kind follows the name and not the content: the PNG in "x.pdf" is reported as "pdf", and the
// one in "x.txt" is no media. Dimensions need name and content to agree, which is why
// "jpeg_as.png" has none while "x.jpg", made from the same picture, has them.
INSTANTIATE_TEST_SUITE_P(Formats, MediaInfo,
                         ::testing::Values(InfoCase{"x.jpg", ImageFormat::JPEG, true, "image", true},
                                           InfoCase{"X.JPEG", ImageFormat::JPEG, true, "image", true},
                                           InfoCase{"x.png", ImageFormat::PNG, true, "image", true},
                                           InfoCase{"x.gif", ImageFormat::GIF, true, "image", true},
                                           InfoCase{"x.webp", ImageFormat::WebP, true, "image", true},
                                           InfoCase{"x.bmp", ImageFormat::BMP, true, "image", true},
                                           InfoCase{"x.tif", ImageFormat::TIFF, true, "image", true},
                                           InfoCase{"x.tiff", ImageFormat::TIFF, true, "image", true},
                                           InfoCase{"x.ico", ImageFormat::ICO, false, "image", true},
                                           // The header's format must be the extension's.
                                           InfoCase{"jpeg_as.png", ImageFormat::JPEG, true, "image", false},
                                           // No header reader for AVIF; HEIC sizes come from FFmpeg only.
                                           InfoCase{"x.avif", ImageFormat::AVIF, true, "image", false},
                                           InfoCase{"x.heic", ImageFormat::HEIF, true, "image", false},
                                           InfoCase{"x.heif", ImageFormat::HEIF, true, "image", false},
                                           InfoCase{"x.pdf", ImageFormat::PNG, true, "pdf", false},
                                           // Media without a type.
                                           InfoCase{"x.apng", ImageFormat::PNG, true, nullptr, false},
                                           InfoCase{"x.svg", ImageFormat::PNG, true, nullptr, false},
                                           InfoCase{"x.jxl", ImageFormat::PNG, true, nullptr, false},
                                           InfoCase{"x.icns", ImageFormat::PNG, true, nullptr, false},
                                           InfoCase{"x.hif", ImageFormat::HEIF, false, nullptr, false},
                                           InfoCase{"x.txt", ImageFormat::PNG, false, nullptr, false},
                                           InfoCase{"noext", ImageFormat::PNG, false, nullptr, false}),
                         by_name);

}  // namespace
}  // namespace qv
