// The one form of a history batch: every record carries the common members, and
// only the members its producer filled; the user id every producer records.
#include "commands/history/history_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "services/history_store.h"
#include "unit/support/files.h"

namespace qv {
namespace {

using qv::testing::keys_of;

// Checks the JSON that history_record_json writes, by comparing its whole set of keys, and the
// user id that history_user_id picks from the sign-in data. One base record is copied for each
// case and a single optional part is filled in, so a difference in keys can come only from that
// part. The keys listed here must appear in every record, and `with` adds those a case expects on
// top.
const std::vector<std::string> kCommon = {"averageCompressionRatio",
                                          "batchId",
                                          "fileCount",
                                          "files",
                                          "isWatchBatch",
                                          "osInfo",
                                          "savingsPercentage",
                                          "timestamp",
                                          "totalCompressedSize",
                                          "totalOriginalSize",
                                          "totalSavedBytes",
                                          "userId"};

// Sorted after joining because the lists are compared element by element: a missing, additional or
// misplaced key fails the case.
std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> all = kCommon;
  all.insert(all.end(), extra.begin(), extra.end());
  std::sort(all.begin(), all.end());
  return all;
}

TEST(HistoryRecord, MembersFollowWhatTheProducerFilled) {
  HistoryRecord base;
  base.batch_id = "b";
  base.user_id = "u";
  base.file_count = 2;
  base.total_original_size = 300;
  base.total_compressed_size = 100;
  base.savings_percentage = 66.7;
  base.timestamp_ms = 1700000000000;

  // Each variant starts from the untouched base, so the optional parts never mix.
  HistoryRecord timed = base;
  // One value yields two keys, durationSeconds and totalTimeTakenSeconds.
  timed.seconds = 1.5;
  HistoryRecord typed = base;
  typed.file_types = {"jpeg"};
  HistoryRecord tallied = base;
  // The counts are not set here, yet their keys are expected: having a tally brings in all six
  // members, whatever their values.
  tallied.tally = HistoryRecord::Tally{.cancelled = true, .status = "cancelled", .reasons = {"Cancelled by user"}};
  struct Case {
    const char* name;
    HistoryRecord record;
    std::vector<std::string> keys;
  } cases[] = {
      {"nothing optional", base, with({})},
      {"seconds", timed, with({"durationSeconds", "totalTimeTakenSeconds"})},
      {"file types", typed, with({"fileTypes"})},
      {"a tally", tallied, with({"failedCount", "isCancelled", "reasons", "skippedCount", "status", "successCount"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json j = history_record_json(c.record);
    EXPECT_EQ(keys_of(j), c.keys);
    // 300 - 100, worked out from the two totals and not set by the producer.
    EXPECT_EQ(j["totalSavedBytes"], 200);
    // Both members carry the percentage the producer gave, here 66.7.
    EXPECT_EQ(j["averageCompressionRatio"], j["savingsPercentage"]);
    EXPECT_EQ(j["osInfo"], build_os_info());
    EXPECT_EQ(j["timestamp"], 1700000000000);
  }
  EXPECT_EQ(history_record_json(timed)["durationSeconds"], 1.5);
  EXPECT_EQ(history_record_json(typed)["fileTypes"], json::array({"jpeg"}));
  const json t = history_record_json(tallied);
  EXPECT_EQ(t["isCancelled"], true);
  EXPECT_EQ(t["reasons"], json::array({"Cancelled by user"}));

  HistoryRecord larger = base;
  // 300 - 400 would be negative, so the saved bytes stop at 0.
  larger.total_compressed_size = 400;
  EXPECT_EQ(history_record_json(larger)["totalSavedBytes"], 0) << "a larger output saves nothing";
}

// A present id decides alone: if it is a string it is used, even when empty, and if it is a number
// or null the result is "anonymous" without a look at userId. userId counts only when id is
// absent. An id nested deeper, data that is no object and no data at all also give "anonymous".
TEST(HistoryRecord, UserId) {
  struct Case {
    std::optional<json> info;
    const char* user;
  } cases[] = {
      {std::nullopt, "anonymous"},
      {json::parse(R"({"id":"u-1","userId":"u-2"})"), "u-1"},
      {json::parse(R"({"userId":"u-2"})"), "u-2"},
      {json::parse(R"({"id":""})"), ""},
      {json::parse(R"({"id":42,"userId":"u-2"})"), "anonymous"},
      {json::parse(R"({"id":null,"userId":"u-2"})"), "anonymous"},
      {json::parse(R"({"user":{"id":"inner"}})"), "anonymous"},
      {json::parse(R"(["id"])"), "anonymous"},
  };
  for (const auto& c : cases) EXPECT_EQ(history_user_id(c.info), c.user) << (c.info ? c.info->dump() : "none");
}

}  // namespace
}  // namespace qv
