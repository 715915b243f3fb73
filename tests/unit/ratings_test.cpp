// Ratings and claiming: what each writes into the history, what it answers, and
// that a history that cannot be written is reported instead of answered as success.
#include "commands/history/ratings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "bridge/bridge.h"
#include "core/fs.h"
#include "services/history_store.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::ScopedHome;
using testing::TempDir;

class Ratings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const json& b : seed) append_history_batch(b);
  }
  std::string file() { return read_file(history_file_path()).value_or("<missing>"); }
  json batch(std::size_t i) { return load_history().at(i); }
  void mark_all_synced() {
    ASSERT_TRUE(modify_history([](std::vector<json>& list) {
      for (auto& b : list) b["synced"] = true;
      return true;
    }));
  }

  TempDir home;
  ScopedHome scoped{home.path()};
  const std::vector<json> seed = {
      {{"batchId", "b1"}, {"userId", "anonymous"}},
      {{"batchId", "b1"}, {"userId", "someone"}, {"feedbackTag", "old tag"}},
      {{"batchId", 1}, {"userId", ""}},
      {{"batchId", "b2"}},
      {{"batchId", "b3"}, {"userId", nullptr}},
      {{"batchId", "b4"}, {"userId", 5}},
      {{"batchId", "b5"}, {"userId", "Anonymous"}},
      {{"batchId", "b6"}, {"userId", "machine-1"}},
  };
};

TEST_F(Ratings, RatingWritesEveryMatchingBatch) {
  mark_all_synced();
  const auto before = static_cast<std::uint64_t>(now_ms());
  json a = rate_batch_compression({"b1", 0, std::nullopt, "great"});
  EXPECT_EQ(a.dump(), R"({"batchId":"b1","rating":0,"success":true})");
  for (std::size_t i : {0u, 1u}) {
    json b = batch(i);
    EXPECT_EQ(b["rating"], 0);
    EXPECT_EQ(b["feedbackText"], "great");
    EXPECT_GE(b["ratedAt"].get<std::uint64_t>(), before);
    EXPECT_EQ(b["synced"], false);
  }
  EXPECT_FALSE(batch(0).contains("feedbackTag"));
  EXPECT_EQ(batch(1)["feedbackTag"], "old tag");  // no tag given: the earlier one stays
  EXPECT_EQ(batch(2)["synced"], true);            // a number never matches the text "1"

  // A second rating overwrites; an empty tag is stored as given.
  (void)rate_batch_compression({"b1", 255, std::string(), std::nullopt});
  EXPECT_EQ(batch(1)["rating"], 255);
  EXPECT_EQ(batch(1)["feedbackTag"], "");
  EXPECT_EQ(batch(1)["feedbackText"], "great");
}

// A rating rewrites only the batch it rates: the others keep their bytes as they are, also where
// another writer put them down in another form, and the rated one is written as the store writes.
TEST_F(Ratings, RatingLeavesTheOtherBatchesBytesAsTheyAre) {
  const std::string other = R"({ "batchId" : "a", "ratio":1E2, "files":[ {"name":"x.jpg"} ] })";
  const std::string later = R"({"batchId":"c","n":72.90})";
  std::ofstream(history_file_path(), std::ios::binary) << "[" << other << ",{\"batchId\":\"b\"}," << later << "]";
  json a = rate_batch_compression({"b", 4, std::nullopt, std::nullopt});
  ASSERT_EQ(a["success"], true) << a;
  const json rated = batch(1);
  EXPECT_EQ(rated["rating"], 4);
  EXPECT_EQ(file(), "[" + other + "," + to_json_text(rated) + "," + later + "]");
}

TEST_F(Ratings, UnknownBatchIsRecordedAndNothingWritten) {
  const std::string before = file();
  EXPECT_EQ(rate_batch_compression({"nope", 3, std::nullopt, std::nullopt}).dump(),
            R"({"batchId":"nope","note":"recorded","rating":3,"success":true})");
  EXPECT_EQ(rate_batch_compression({"1", 3, std::nullopt, std::nullopt})["note"], "recorded");
  EXPECT_EQ(file(), before);
}

TEST_F(Ratings, ClaimingTakesOnlyBatchesWithoutAUser) {
  mark_all_synced();
  EXPECT_EQ(claim_anonymous_batches("").dump(), R"({"claimed":0})");
  EXPECT_EQ(claim_anonymous_batches("u1").dump(), R"({"claimed":5})");
  const std::vector<json> expected = {"u1", "someone", "u1", "u1", "u1", "u1", "Anonymous", "machine-1"};
  auto list = load_history();
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["userId"], expected[i]) << i;
    EXPECT_EQ(list[i]["synced"], expected[i] != "u1") << i;  // claimed ones wait for the upload again
  }
  const std::string before = file();
  EXPECT_EQ(claim_anonymous_batches("u1").dump(), R"({"claimed":0})");
  EXPECT_EQ(file(), before);
}

TEST_F(Ratings, UnwritableHistoryIsAFailure) {
  const std::string before = file();
  set_rename_for_tests([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  json rated = rate_batch_compression({"b1", 4, std::nullopt, std::nullopt});
  json claimed = claim_anonymous_batches("u1");
  set_rename_for_tests(nullptr);
  EXPECT_EQ(rated["success"], false);
  EXPECT_EQ(rated["batchId"], "b1");
  EXPECT_EQ(rated["error"], "The history could not be saved: " + os_error_text(EIO)) << rated;
  EXPECT_EQ(claimed.dump(), R"({"claimed":0,"error":"The history could not be saved: )" + os_error_text(EIO) + "\"}");
  EXPECT_EQ(file(), before);
}

TEST_F(Ratings, ThroughTheBridge) {
  auto ok = dispatch_sync(nullptr, "rate_batch_compression", {{"batchId", "b2"}, {"rating", 5}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["success"], true);
  EXPECT_EQ(batch(3)["rating"], 5);
  const std::string before = file();
  for (const json& bad : {json(4.5), json(256), json(-1), json("5")}) {
    auto r = dispatch_sync(nullptr, "rate_batch_compression", {{"batchId", "b2"}, {"rating", bad}});
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_FALSE(
      dispatch_sync(nullptr, "rate_batch_compression", {{"batchId", "b2"}, {"rating", 1}, {"feedbackTag", 3}}).ok());
  EXPECT_EQ(file(), before);
  auto claimed = dispatch_sync(nullptr, "claim_anonymous_batches", {{"userId", "u9"}});
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ((*claimed)["claimed"], 5);
}

}  // namespace
}  // namespace qv
