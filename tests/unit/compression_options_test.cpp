// The one reader of the compression options: every tolerance the callers rely on
// (wrong types count as absent, numbers as text where accepted, aliases, defaults).
#include "engine/compression_options.h"

#include <gtest/gtest.h>

#include <set>

#include "support/command_shapes.h"

namespace qv {
namespace {

// Every field as JSON (null for none), so one table can name any of them.
json fields_of(const CompressionOptions& o) {
  // An optional without a value becomes a JSON null, which is what a nullptr in the expected
  // column compares equal to. A field that was missing and one whose value was refused therefore
  // look the same here.
  auto opt = [](const auto& v) { return v ? json(*v) : json(); };
  // The keys are the names the case table uses in its field column. The nested braces give a JSON
  // object only because each entry is a pair that starts with a string. The last test compares
  // whole results of this function, so an option whose field is left out here would look as if the
  // reader ignored it.
  return json{
      {"image_quality", o.image_quality()},
      {"ffmpeg_quality", o.ffmpeg_quality()},
      {"output_format", opt(o.output_format)},
      {"in_place", o.in_place},
      {"relative_path", opt(o.relative_path)},
      {"keep_timestamps", o.keep_timestamps},
      {"copy_uncompressed", o.copy_uncompressed},
      {"only_if_smaller", o.only_if_smaller},
      {"preserve_folder_structure", o.preserve_folder_structure},
      {"keep_original_filename", o.keep_original_filename},
      {"include_empty_folders", o.include_empty_folders},
      {"target_size_mode", o.target_size_mode},
      {"target_size_mb", opt(o.target_size_mb)},
      {"resize_mode", o.resize.mode},
      {"resize_width", opt(o.resize.width)},
      {"resize_height", opt(o.resize.height)},
      {"resize_percent", opt(o.resize.percent)},
      {"video_format", opt(o.video_format)},
      {"video_codec", opt(o.video_codec)},
      {"video_crf", opt(o.video_crf)},
      {"preset", opt(o.preset)},
      {"video_resolution", opt(o.video_resolution)},
      {"video_framerate", opt(o.video_framerate)},
      {"remove_audio", o.remove_audio},
      {"video_target_size_mb", o.video_target_size_mb},
      {"output_folder", opt(o.output_folder)},
      {"auto_writeback", opt(o.auto_writeback)},
  };
}

// Each row parses its text, reads it into options, flattens them with fields_of and compares one
// field. Several rows repeat the same options with another field, since one input can give
// different results: a quality of 300 is 44 for images (300 & 0xFF) but 100 for FFmpeg.
TEST(CompressionOptions, LenientReader) {
  struct Case {
    // Kept as JSON text so that the parser settles the type of each value. 75 arrives as an
    // integer and is taken, while 75.0 arrives as a float and leaves the quality at 80.
    const char* options;
    const char* field;
    // Numbers compare by value across integer and float, so 3.0 also matches an integer 3. A
    // boolean does not match a number, so true and 1 stay distinct.
    json expected;
  };
  // Rows that look alike often fix opposite rules. For targetSizeMB, " 2 " gives 2.0 as the image
  // size but 0.0 as the video size. For aliases, a videoFormat of 5 hides a valid format and
  // yields null, whereas a removeAudio of "yes" is passed over and videoAudio decides. A
  // resizeHeight of 4294967297 is 2^32 + 1 and keeps its low 32 bits, giving 1.
  const std::vector<Case> cases = {
      // quality: a non-negative JSON integer; images keep its low eight bits, FFmpeg holds it within 1..100.
      {R"({"quality": 75})", "image_quality", 75},
      {R"({"quality": 75})", "ffmpeg_quality", 75},
      {R"({"quality": 0})", "image_quality", 0},
      {R"({"quality": 0})", "ffmpeg_quality", 1},
      {R"({"quality": 255})", "image_quality", 255},
      {R"({"quality": 300})", "image_quality", 300 & 0xFF},
      {R"({"quality": 300})", "ffmpeg_quality", 100},
      {R"({"quality": 256})", "image_quality", 0},
      {R"({"quality": 75.0})", "image_quality", 80},
      {R"({"quality": 75.0})", "ffmpeg_quality", 80},
      {R"({"quality": "75"})", "image_quality", 80},
      {R"({"quality": -1})", "image_quality", 80},
      {R"({"quality": -1})", "ffmpeg_quality", 80},
      {R"({"quality": null})", "image_quality", 80},
      {R"({})", "image_quality", 80},
      {R"({})", "ffmpeg_quality", 80},
      // The output and its place.
      {R"({"outputFormat": "WEBP"})", "output_format", "WEBP"},
      {R"({"outputFormat": 5})", "output_format", nullptr},
      {R"({"outputMode": "inplace"})", "in_place", true},
      {R"({"outputMode": "InPlace"})", "in_place", false},
      {R"({"outputMode": "folder"})", "in_place", false},
      {R"({"outputMode": 1})", "in_place", false},
      {R"({"relativePath": "a/b.png"})", "relative_path", "a/b.png"},
      {R"({"relativePath": 3})", "relative_path", nullptr},
      // Kept timestamps: metadata decides first, a switched-off metadata block wins.
      {R"({"metadata": {"enabled": false, "keepTimestamps": true}, "keepTimestamps": true})", "keep_timestamps", false},
      {R"({"metadata": {}, "keepTimestamps": true})", "keep_timestamps", true},
      {R"({"metadata": {"keepTimestamps": true}})", "keep_timestamps", true},
      {R"({"metadata": {"keepTimestamps": false}, "keepTimestamps": true})", "keep_timestamps", false},
      {R"({"metadata": "on", "keepTimestamps": true})", "keep_timestamps", true},
      {R"({"keepTimestamps": "true"})", "keep_timestamps", false},
      {R"({})", "keep_timestamps", false},
      // Switches that are on unless JSON false, or on only when JSON true.
      {R"({})", "copy_uncompressed", true},
      {R"({"copyUncompressed": false})", "copy_uncompressed", false},
      {R"({"copyUncompressed": "false"})", "copy_uncompressed", true},
      {R"({"copyUncompressed": 0})", "copy_uncompressed", true},
      {R"({"onlyIfSmaller": true})", "only_if_smaller", true},
      {R"({"onlyIfSmaller": "true"})", "only_if_smaller", false},
      {R"({"onlyIfSmaller": 1})", "only_if_smaller", false},
      {R"({"preserveFolderStructure": false})", "preserve_folder_structure", false},
      {R"({"preserveFolderStructure": null})", "preserve_folder_structure", true},
      {R"({"keepOriginalFilename": false})", "keep_original_filename", false},
      {R"({"keepOriginalFilename": "no"})", "keep_original_filename", true},
      {R"({"includeEmptyFolders": false})", "include_empty_folders", false},
      {R"({})", "include_empty_folders", true},
      // Target size: the switch takes true or the text "true"; the image size takes numeric text with blanks.
      {R"({"targetSizeMode": true})", "target_size_mode", true},
      {R"({"targetSizeMode": "true"})", "target_size_mode", true},
      {R"({"targetSizeMode": "True"})", "target_size_mode", false},
      {R"({"targetSizeMode": 1})", "target_size_mode", false},
      {R"({"targetSizeMB": 3})", "target_size_mb", 3.0},
      {R"({"targetSizeMB": "9.5"})", "target_size_mb", 9.5},
      {R"({"targetSizeMB": " 2 "})", "target_size_mb", 2.0},
      {R"({"targetSizeMB": "abc"})", "target_size_mb", nullptr},
      {R"({"targetSizeMB": "0x10"})", "target_size_mb", nullptr},
      {R"({"targetSizeMB": true})", "target_size_mb", nullptr},
      // The video's size takes a text only when it is a number as a whole.
      {R"({"targetSizeMB": "9.5"})", "video_target_size_mb", 9.5},
      {R"({"targetSizeMB": "+2"})", "video_target_size_mb", 2.0},
      {R"({"targetSizeMB": " 2 "})", "video_target_size_mb", 0.0},
      {R"({"targetSizeMB": "abc"})", "video_target_size_mb", 0.0},
      {R"({"targetSizeMB": 12})", "video_target_size_mb", 12.0},
      // Resize.
      {R"({"resizeMode": "width", "resizeWidth": 640})", "resize_width", 640},
      {R"({"resizeMode": 5})", "resize_mode", "none"},
      {R"({"resizeMode": "percent"})", "resize_mode", "percent"},
      {R"({"resizeWidth": -1})", "resize_width", nullptr},
      {R"({"resizeWidth": 640.0})", "resize_width", nullptr},
      {R"({"resizeHeight": 4294967297})", "resize_height", 1},
      {R"({"resizeHeight": "480"})", "resize_height", nullptr},
      {R"({"resizePercent": 50})", "resize_percent", 50.0},
      {R"({"resizePercent": "50"})", "resize_percent", nullptr},
      // Video: of an alias pair the first present key decides, whatever its value.
      {R"({"format": "MKV"})", "video_format", "MKV"},
      {R"({"outputFormat": "webm"})", "video_format", "webm"},
      {R"({"videoFormat": "mov", "outputFormat": "webm"})", "video_format", "mov"},
      {R"({"videoFormat": 5, "format": "mkv"})", "video_format", nullptr},
      {R"({"codec": "vp9"})", "video_codec", "vp9"},
      {R"({"videoCodec": null, "codec": "vp9"})", "video_codec", nullptr},
      {R"({"videoCrf": 20})", "video_crf", 20},
      {R"({"crf": "+18"})", "video_crf", 18},
      {R"({"crf": "18 "})", "video_crf", nullptr},
      {R"({"crf": -3})", "video_crf", nullptr},
      {R"({"videoCrf": "x", "crf": 20})", "video_crf", nullptr},
      {R"({"preset": "slow"})", "preset", "slow"},
      {R"({"preset": 3})", "preset", nullptr},
      {R"({"resolution": "720p"})", "video_resolution", "720p"},
      {R"({"videoFramerate": "30", "framerate": "60"})", "video_framerate", "30"},
      {R"({"removeAudio": true})", "remove_audio", true},
      {R"({"removeAudio": false, "videoAudio": "mute"})", "remove_audio", false},
      {R"({"removeAudio": "yes", "videoAudio": "mute"})", "remove_audio", true},
      {R"({"videoAudio": "remove"})", "remove_audio", true},
      {R"({"videoAudio": "keep"})", "remove_audio", false},
      // Clipboard.
      {R"({"outputFolder": ""})", "output_folder", ""},
      {R"({"outputFolder": 1})", "output_folder", nullptr},
      {R"({"autoWriteback": false})", "auto_writeback", false},
      {R"({"autoWriteback": "false"})", "auto_writeback", nullptr},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions below, so a failure could not be tied to its row without
    // this trace.
    SCOPED_TRACE(std::string(c.options) + " " + c.field);
    const json all = fields_of(read_compression_options(json::parse(c.options)));
    // Indexing a const JSON object with a key it lacks is undefined, so a mistyped field name has
    // to stop the test here, before the lookup below.
    ASSERT_TRUE(all.contains(c.field));
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(all[c.field], c.expected);
  }
}

// Anything that is no object reads as no options at all.
TEST(CompressionOptions, NoObjectGivesTheDefaults) {
  // Taken from a default-constructed struct without going through the reader, so the comparisons
  // below tie the reader's fallback to the struct's own initial values.
  const json defaults = fields_of(CompressionOptions{});
  // The array and the bare string carry the name of a real option, to show that it counts only as
  // a key of an object.
  for (const char* text : {"null", "[]", R"(["quality", 20])", R"("quality")", "42", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fields_of(read_compression_options(json::parse(text))), defaults);
  }
  // An empty object is a valid set of options with nothing in it, and must end at the same values
  // as the inputs that are no object.
  EXPECT_EQ(fields_of(read_compression_options(json::object())), defaults);
  // The defaults themselves, as the callers had them.
  EXPECT_EQ(defaults["image_quality"], 80);
  // The comparisons above would still hold if a default changed, because both sides would change
  // together. These literals are what notices it.
  EXPECT_EQ(defaults["copy_uncompressed"], true);
  EXPECT_EQ(defaults["resize_mode"], "none");
  // This field is no optional, so 0.0 is also what a text such as "abc" gives for the video size.
  EXPECT_EQ(defaults["video_target_size_mb"], 0.0);
}

// The command table's declaration and the reader name the same members, both ways: each declared
// member is in the reader's list (whose names the reader alone may use), and each listed member
// changes what is read.
TEST(CompressionOptions, TheReaderTakesWhatTheCommandTableDeclares) {
  // The record is an object whose keys are the member names, some ending in a question mark, as
  // "metadata?" does below.
  const json& declared = testing::command_table_copy()["types"]["CompressionOptions"]["record"];
  // Reduces a record to bare names: "metadata?" becomes "metadata", and the "..." entry is dropped
  // because it names no member. Calling back() requires that no key is empty.
  auto members = [](const json& record) {
    std::set<std::string> names;
    for (const auto& [name, type] : record.items())
      if (name != "...") names.insert(name.back() == '?' ? name.substr(0, name.size() - 1) : name);
    return names;
  };
  // As sets, the two sides compare without regard to order, and a name listed twice would go
  // unnoticed.
  const std::set<std::string> listed(std::begin(kCompressionOptionKeys), std::end(kCompressionOptionKeys));
  EXPECT_EQ(members(declared), listed);
  const std::set<std::string> metadata(std::begin(kMetadataOptionKeys), std::end(kMetadataOptionKeys));
  // This lookup uses the raw key, question mark included, since only the lambda strips it. If the
  // declaration drops the mark, this line has to change too.
  EXPECT_EQ(members(declared["metadata?"]["record"]), metadata);

  // The baseline for the loop below: a member counts as read once some value of it moves the
  // fields away from this.
  const json defaults = fields_of(read_compression_options(json::object()));
  for (std::string_view key : kCompressionOptionKeys) {
    SCOPED_TRACE(std::string(key));
    const std::string k(key);
    // Three members respond only to particular contents, so they get a sample of their own. The
    // others share a number, a text and both booleans, because a switch that is on by default
    // shows a change only for false, and one that is off only for true.
    const std::vector<json> samples = k == "metadata" ? std::vector<json>{json::parse(R"({"keepTimestamps": true})")}
                                      : k == "outputMode" ? std::vector<json>{"inplace"}
                                      : k == "videoAudio" ? std::vector<json>{"mute"}
                                                          : std::vector<json>{7, "x", true, false};
    bool read = false;
    // Each object holds a single member, so an alias such as crf has to work without its partner
    // videoCrf. For copyUncompressed, 7, "x" and true leave the default in place and only false
    // sets the flag; after a hit, the remaining samples are skipped.
    for (const json& v : samples) read = read || fields_of(read_compression_options(json{{k, v}})) != defaults;
    EXPECT_TRUE(read) << "no value of this member changes what is read";
  }
}

}  // namespace
}  // namespace qv
