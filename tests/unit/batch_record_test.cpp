// The image batch's history record made from its outcome: how the batch ended, its first
// reasons, its totals and entries; and the batch ids.
#include "commands/compression/batch_record.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

// Builds batch outcomes by hand, turns each into a history record with batch_history_record and
// checks the status, reasons, totals and entries that come out. recorded_file makes one entry: a
// failed file has its error and no result, while any other status gets a result that counts as
// NotKept when a reason is given and as Encoded when it is empty. The paths are only text joined
// from the name. The last test needs no outcome and checks that batch ids do not repeat.
BatchFileOutcome recorded_file(BatchFileStatus status, const std::string& name, const std::string& reason,
                               const std::string& error = "") {
  BatchFileOutcome f;
  f.status = status;
  f.name = name;
  f.source_path = "/in/" + name;
  f.error = error;
  if (status != BatchFileStatus::Failed) {
    FileCompressionResult r;
    r.outcome = reason.empty() ? FileOutcome::Encoded : FileOutcome::NotKept;
    r.original_file_name = name;
    r.compressed_file_path = "/out/" + name;
    r.reason = reason;
    f.result = r;
  }
  return f;
}

TEST(BatchRecord, StatusSaysHowTheBatchEnded) {
  struct Case {
    const char* name;
    std::uint64_t files, succeeded, skipped, failed, original, compressed;
    bool cancelled;
    const char* status;
  };
  // Cancelled wins over any count, even after savings. Otherwise the sizes decide between saved
  // and skipped: 300 to 100 is completed, 30 to 30 is skipped even with no file counted as
  // skipped. Sizes of 0 and 0 are equal too, yet give completed, as nothing was measured.
  for (const Case& c : std::vector<Case>{
           {"every file failed", 2, 0, 0, 2, 0, 0, false, "failed"},
           {"some saved", 3, 2, 0, 1, 300, 100, false, "completed"},
           {"every file kept as it was", 2, 2, 2, 0, 30, 30, false, "skipped"},
           {"delivered, none smaller", 1, 1, 0, 0, 30, 30, false, "skipped"},
           {"nothing counted", 1, 1, 0, 0, 0, 0, false, "completed"},
           {"cancelled", 2, 0, 0, 2, 0, 0, true, "cancelled"},
           {"cancelled after savings", 3, 2, 0, 0, 300, 100, true, "cancelled"},
       }) {
    SCOPED_TRACE(c.name);
    BatchOutcome o;
    o.file_count = c.files;
    o.succeeded = c.succeeded;
    o.skipped = c.skipped;
    o.failed = c.failed;
    o.original_size = c.original;
    o.compressed_size = c.compressed;
    o.cancelled = c.cancelled;
    const HistoryRecord r = batch_history_record(o, "u", false, 1);
    // The tally is optional, so the test has to stop here before the lines below dereference it.
    ASSERT_TRUE(r.tally);
    EXPECT_EQ(r.tally->status, c.status);
    EXPECT_EQ(r.tally->cancelled, c.cancelled);
    EXPECT_EQ(r.tally->succeeded, c.succeeded);
    EXPECT_EQ(r.tally->skipped, c.skipped);
    EXPECT_EQ(r.tally->failed, c.failed);
  }
}

TEST(BatchRecord, ReasonsAreTheCancelThenEachTextOnceAtMostFive) {
  BatchOutcome o;
  o.cancelled = true;
  // Five different texts come from these files, as "Already optimal" occurs twice and d.png has
  // none. The cancel text takes the first of five places, so "Disk full" is the one that falls off
  // the end.
  o.files = {recorded_file(BatchFileStatus::KeptUnchanged, "a.png", "Already optimal"),
             recorded_file(BatchFileStatus::Failed, "b.png", "", "Unsupported"),
             recorded_file(BatchFileStatus::KeptUnchanged, "c.png", "Already optimal"),
             recorded_file(BatchFileStatus::Succeeded, "d.png", ""),
             recorded_file(BatchFileStatus::Failed, "e.png", "", "Cut short"),
             recorded_file(BatchFileStatus::Succeeded, "f.png", "Target size of 50 KB could not be reached"),
             recorded_file(BatchFileStatus::Failed, "g.png", "", "Disk full")};
  o.file_count = o.files.size();
  const HistoryRecord r = batch_history_record(o, "u", false, 1);
  ASSERT_TRUE(r.tally);
  EXPECT_EQ(r.tally->reasons, (std::vector<std::string>{"Cancelled by user", "Already optimal", "Unsupported",
                                                        "Cut short", "Target size of 50 KB could not be reached"}));

  // Without the cancel text the same files fill exactly five places, so "Disk full" is now kept.
  o.cancelled = false;
  EXPECT_EQ(batch_history_record(o, "u", false, 1).tally->reasons,
            (std::vector<std::string>{"Already optimal", "Unsupported", "Cut short",
                                      "Target size of 50 KB could not be reached", "Disk full"}));
}

TEST(BatchRecord, CarriesTheOutcomesTotalsAndEntries) {
  BatchOutcome o;
  o.batch_id = "batch_42";
  o.files = {recorded_file(BatchFileStatus::Succeeded, "a.png", ""),
             recorded_file(BatchFileStatus::Failed, "b.png", "", "Unsupported")};
  o.file_count = 2;
  o.succeeded = o.failed = 1;
  o.original_size = 1000;
  o.compressed_size = 250;
  // Agrees with the sizes above: 750 of 1000 bytes saved is 75 percent.
  o.saved_percentage = 75;
  o.seconds = 1.5;
  const HistoryRecord r = batch_history_record(o, "u-1", true, 1700000000123);
  EXPECT_EQ(r.batch_id, "batch_42");
  EXPECT_EQ(r.user_id, "u-1");
  EXPECT_TRUE(r.watch_batch);
  EXPECT_EQ(r.file_count, 2u);
  EXPECT_EQ(r.total_original_size, 1000u);
  EXPECT_EQ(r.total_compressed_size, 250u);
  EXPECT_EQ(r.savings_percentage, 75);
  EXPECT_EQ(r.seconds, 1.5);
  EXPECT_EQ(r.timestamp_ms, 1700000000123u);
  EXPECT_EQ(r.files, json(o.files)) << "each entry as the page gets it";
  // A clock before the epoch records the epoch.
  EXPECT_EQ(batch_history_record(o, "u-1", false, -5).timestamp_ms, 0u);
}

TEST(BatchIds, UniqueWithinOneMillisecond) {
  std::set<std::string> ids;
  // The set drops duplicates, so its size reaches 200 only if no id came twice. A loop this short
  // makes many ids within the same millisecond.
  for (int i = 0; i < 200; ++i) ids.insert(next_batch_id());
  EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace qv
