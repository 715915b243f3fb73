// The JSON form of a file's result: the members each outcome writes, and their values.
#include "engine/results/file_compression_result.h"
#include "unit/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv {
namespace {

using qv::testing::keys_of;

// Goes by the outcome alone: each result is default-built except for its outcome, so a member is
// present or absent because of that outcome and not because a field was filled in.
TEST(FileCompressionResult, MembersOfEachOutcome) {
  // Kept in alphabetical order, the order in which the JSON object lists its keys. The vectors are
  // compared element by element, so a new member must be put in at its sorted place.
  const std::vector<std::string> all = {"actualOutputFormat",
                                        "compressedFilePath",
                                        "compressedFileSize",
                                        "copiedAsIs",
                                        "dimensionsAfter",
                                        "dimensionsBefore",
                                        "durationMs",
                                        "originalFileName",
                                        "originalFileSize",
                                        "originalFormat",
                                        "reason",
                                        "savedPercentage",
                                        "skipped",
                                        "success"};
  // Copies the full list minus the given names and keeps the order. Leaving out two of the 14
  // gives 12 keys for an encoded file, three gives 11 for a preserved one. A misspelt name removes
  // nothing, and the comparison then fails.
  auto without = [&](std::vector<std::string> gone) {
    std::vector<std::string> k;
    for (const auto& m : all)
      if (std::find(gone.begin(), gone.end(), m) == gone.end()) k.push_back(m);
    return k;
  };
  struct Case {
    const char* name;
    FileOutcome outcome;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"encoded", FileOutcome::Encoded, without({"copiedAsIs", "reason"})},
      {"not kept", FileOutcome::NotKept, all},
      {"preserved", FileOutcome::Preserved, without({"copiedAsIs", "originalFormat", "actualOutputFormat"})},
      {"tiff route", FileOutcome::TiffRoute, all},
      {"pdf", FileOutcome::Pdf, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileCompressionResult r;
    r.outcome = c.outcome;
    EXPECT_EQ(keys_of(json(r)), c.keys);
  }
}

TEST(FileCompressionResult, Values) {
  FileCompressionResult r{.outcome = FileOutcome::TiffRoute,
                          .original_file_name = "a.tif",
                          .compressed_file_path = "/out/a.jpg",
                          .compressed_file_size = 600,
                          .original_file_size = 1000,
                          .saved_percentage = 40.0,
                          .duration_ms = 12,
                          .dimensions_before = {640, 480, "tif"},
                          .dimensions_after = {320, 240, "jpg"},
                          .skipped = false,
                          .copied_as_is = false,
                          .reason = "",
                          .original_format = "tif",
                          .actual_output_format = "jpg"};
  // Compares the text itself, so number forms count too: the percentage is a double and prints as
  // 40.0, the sizes are integers. An empty reason and a false copiedAsIs are still written, and
  // success is true although the initializer sets no such field.
  EXPECT_EQ(
      json(r).dump(),
      R"({"actualOutputFormat":"jpg","compressedFilePath":"/out/a.jpg","compressedFileSize":600,"copiedAsIs":false,)"
      R"("dimensionsAfter":{"format":"jpg","height":240,"width":320},)"
      R"("dimensionsBefore":{"format":"tif","height":480,"width":640},"durationMs":12,"originalFileName":"a.tif",)"
      R"("originalFileSize":1000,"originalFormat":"tif","reason":"","savedPercentage":40.0,"skipped":false,"success":true})");
}

}  // namespace
}  // namespace qv
