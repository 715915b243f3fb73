// Batch summaries: the summary of a history entry, exact; one pass against the
// loopback stand-in of the account service; marks that keep changes made during
// a pass; and two processes appending, rating and uploading at once.
#include "services/summary_upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/bridge.h"
#include "commands/compression/compress_images.h"
#include "commands/history/ratings.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "core/version.h"
#include "services/batch_summary.h"
#include "services/history_store.h"
#include "services/machine_identity.h"
#include "services/summary_texts.h"
#include "services/user_info.h"
#include "unit/support/account_stub.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/https_stub.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::AccountStubTest;
using testing::HttpsStub;
using testing::kStubApiKey;
using testing::RecordedRequest;
using testing::ScopedHome;
using testing::StubReply;
using testing::TempDir;

// Fixed surroundings for batch_summary. The expected texts show where each value lands: "m-1"
// becomes machineId and also userId when nobody is signed in, "Box" the machine name, 999 the
// timestamp when the batch has no usable one, and the last object osInfo.
SummaryContext context(std::optional<std::string> user = std::nullopt) {
  return {"m-1", "Box", std::move(user), 999, json{{"os", "linux"}}};
}

TEST(BatchSummary, ExactJson) {
  // The whole dump is compared, so an added member, a renamed key or 0 in place of 0.0 fails here.
  // The keys stand in alphabetical order because json objects are kept sorted. A batch with
  // nothing but an id shows what each missing value falls back to.
  EXPECT_EQ(
      batch_summary({{"batchId", "b"}}, context()).dump(),
      R"({"appVersion":")" + std::string(kAppVersion) +
          R"(","averageCompressionRatio":0.0,"batchId":"b","failedCount":0,"fileCount":1,)"
          R"("fileTypes":["image"],"isCancelled":false,"isWatchBatch":false,"machineId":"m-1","machineName":"Box",)"
          R"("osInfo":{"os":"linux"},"reasons":[],"skippedCount":0,"status":"completed","successCount":0,)"
          R"("timestamp":999,"totalCompressedSize":0,"totalOriginalSize":0,"totalTimeTakenSeconds":null,"userId":"m-1"})");

  // Stored values set against the context's: the batch's timestamp wins over 999 and its null
  // osInfo stays null, while the user "anonymous" gives way to the signed-in "U". "a.PNG" must
  // give "png", and "..WebP" loses its dots and capitals to give "webp".
  const json rated = {{"batchId", "batch_1"},
                      {"userId", "anonymous"},
                      {"fileCount", 2},
                      {"totalOriginalSize", 1000},
                      {"totalCompressedSize", 400},
                      {"totalTimeTakenSeconds", 12},
                      {"osInfo", nullptr},
                      {"status", "completed"},
                      {"timestamp", 1700000000000},
                      {"rating", 5},
                      {"feedbackTag", "fast"},
                      {"ratedAt", 1700000000500},
                      {"files",
                       {{{"name", "a.PNG"}, {"originalFileSize", 600}, {"compressedFileSize", 200}},
                        {{"actualOutputFormat", "..WebP"}, {"originalFileSize", 400}, {"compressedFileSize", 200}}}}};
  // The ratio is what was saved: (1000 - 400) / 1000 = 60 percent. The integer 12 comes out as
  // 12.0, and the files array itself is not part of the summary.
  EXPECT_EQ(
      batch_summary(rated, context("U")).dump(),
      R"({"appVersion":")" + std::string(kAppVersion) +
          R"(","averageCompressionRatio":60.0,"batchId":"batch_1","failedCount":0,)"
          R"("feedbackTag":"fast","fileCount":2,"fileTypes":["png","webp"],"isCancelled":false,"isWatchBatch":false,)"
          R"("machineId":"m-1","machineName":"Box","osInfo":null,"ratedAt":1700000000500,"rating":5,"reasons":[],)"
          R"("skippedCount":0,"status":"completed","successCount":2,"timestamp":1700000000000,)"
          R"("totalCompressedSize":400,"totalOriginalSize":1000,"totalTimeTakenSeconds":12.0,"userId":"U"})");
}

// A table of batches, each with only the members it needs, against the summary members that follow
// from them. A new rule for a derived value needs just one more row.
TEST(BatchSummary, DerivedValues) {
  // Seven different errors, two more than a summary keeps, so that the row using them shows both
  // the limit of five and that the earliest ones stay.
  json seven_errors = json::array();
  for (const char* e : {"Invalid BMP signature", "Truncated GIF header", "Invalid ICO header", "Truncated JPEG header",
                        "Unsupported BMP size", "Unsupported TIFF layout", "Invalid JPEG segment length"})
    seven_errors.push_back({{"error", e}});
  struct Case {
    const char* name;
    json batch;
    json expected;  // the members checked
    // Left out in a row, it means nobody is signed in, and the user then falls back to the machine
    // id.
    std::optional<std::string> user = std::nullopt;
  };
  // Ratios are clamped to 0..100, also when they arrive as text: "-1e1" is -10 and gives 0. A key
  // that is present but unusable still decides, so the ratio true gives 0 and the 30 under the
  // next key is ignored. Counts taken from files may overlap: the five files under "counts from
  // files" give 3 skipped and 4 successes, 7 together, so don't expect the counts to add up to the
  // number of files.
  const std::vector<Case> cases = {
      {"ratio computed",
       {{"totalOriginalSize", 1000}, {"totalCompressedSize", 400}},
       {{"averageCompressionRatio", 60.0}, {"status", "completed"}}},
      {"ratio above 100", {{"averageCompressionRatio", 150}}, {{"averageCompressionRatio", 100.0}}},
      {"ratio below 0", {{"averageCompressionRatio", -5}}, {{"averageCompressionRatio", 0.0}}},
      {"ratio as text", {{"averageCompressionRatio", "42.5"}}, {{"averageCompressionRatio", 42.5}}},
      {"ratio text with exponent", {{"savingsPercentage", "-1e1"}}, {{"averageCompressionRatio", 0.0}}},
      {"ratio text with blanks is computed",
       {{"averageCompressionRatio", " 42.5"}, {"totalOriginalSize", 100}, {"totalCompressedSize", 50}},
       {{"averageCompressionRatio", 50.0}}},
      {"ratio text not a number", {{"totalSavingsPercentage", "NaN"}}, {{"averageCompressionRatio", nullptr}}},
      {"ratio text infinity", {{"averageCompressionRatio", "-INFINITY"}}, {{"averageCompressionRatio", 0.0}}},
      {"the first present key decides",
       {{"averageCompressionRatio", true}, {"savingsPercentage", 30}, {"totalOriginalSize", 10}},
       {{"averageCompressionRatio", 0.0}}},
      {"no compressed size: as large as the original, skipped",
       {{"totalOriginalSize", 1000}},
       {{"totalCompressedSize", 1000}, {"averageCompressionRatio", 0.0}, {"status", "skipped"}}},
      {"cancelled with nothing written",
       {{"isCancelled", true}, {"totalOriginalSize", 10}, {"totalCompressedSize", 0}},
       {{"averageCompressionRatio", 0.0}}},
      {"cancelled beats a stored status", {{"isCancelled", true}, {"status", "completed"}}, {{"status", "cancelled"}}},
      {"a stored status as it is", {{"status", "skipped"}}, {{"status", "skipped"}}},
      {"a status no batch is recorded with is not sent", {{"status", "Whatever"}}, {{"status", "completed"}}},
      {"all files failed",
       {{"fileCount", 3}, {"files", {{{"error", "x"}}, {{"success", false}}, {{"error", nullptr}}}}},
       {{"status", "failed"}, {"failedCount", 3}, {"successCount", 0}}},
      {"only skipped files",
       {{"fileCount", 2}, {"files", {{{"skipped", true}}, {{"skipped", true}}}}},
       {{"status", "skipped"}, {"skippedCount", 2}, {"successCount", 0}}},
      {"stored counts win",
       {{"failedCount", 1}, {"skippedCount", 2}, {"successCount", 3}, {"files", {{{"error", "x"}}}}},
       {{"failedCount", 1}, {"skippedCount", 2}, {"successCount", 3}}},
      {"counts from files",
       {{"files",
         {{{"originalFileSize", 100}, {"compressedFileSize", 100}},
          {{"originalFileSize", 100}, {"compressedFileSize", 50}},
          {{"skipped", true}},
          {{"originalFileSize", "x"}, {"compressedFileSize", 1}},
          {{"originalFileSize", 100}, {"compressedFileSize", "y"}}}}},
       {{"skippedCount", 3}, {"failedCount", 0}, {"successCount", 4}}},
      {"fileCount 0 is 1", {{"fileCount", 0}}, {{"fileCount", 1}}},
      {"fileCount as text is 1, totalFilesCount not looked at",
       {{"fileCount", "3"}, {"totalFilesCount", 4}},
       {{"fileCount", 1}}},
      {"totalFilesCount", {{"totalFilesCount", 4}}, {{"fileCount", 4}}},
      {"types from formats",
       {{"files",
         {{{"actualOutputFormat", ".WEBP"}}, {{"actualOutputFormat", "webp"}}, {{"actualOutputFormat", "unknown"}}}}},
       {{"fileTypes", {"webp"}}}},
      {"types from names",
       {{"files", {{{"name", "photo.JPG"}}, {{"name", "no dot"}}, {{"originalName", "x/y.jpg"}}}}},
       {{"fileTypes", {"jpg"}}}},
      {"names that give no type",
       {{"files",
         {{{"originalFileName", 7}, {"name", "a.png"}},
          {{"name", ".bashrc"}},
          {{"name", "dir/.."}},
          {{"name", "a."}}}}},
       {{"fileTypes", {"image"}}}},
      {"the last component's extension", {{"files", {{{"name", "a.gif/archive.TAR.png"}}}}}, {{"fileTypes", {"png"}}}},
      {"types the formats do not know",
       {{"files", {{{"name", "holiday.janedoe"}}, {{"actualOutputFormat", "smithers"}}, {{"name", "a.m4a"}}}}},
       {{"fileTypes", {"other", "m4a"}}}},
      {"reasons stored",
       {{"reasons", {"Truncated GIF header", 3, "", "Invalid ICO header"}}, {"files", {{{"error", "e"}}}}},
       {{"reasons", {"Truncated GIF header", "", "Invalid ICO header"}}}},
      {"first five distinct reasons from files",
       {{"files", seven_errors}},
       {{"reasons",
         {"Invalid BMP signature", "Truncated GIF header", "Invalid ICO header", "Truncated JPEG header",
          "Unsupported BMP size"}}}},
      {"reason before error, each once",
       {{"reasons", json::array()},
        {"files",
         {{{"reason", "Image already optimized"}, {"error", "Image already optimized"}},
          {{"error", ""}},
          {{"error", "Truncated GIF header"}, {"reason", 5}}}}},
       {{"reasons", {"Image already optimized", "Truncated GIF header"}}}},
      {"reasons of one kind that name different files are one",
       {{"reasons", {"Input file is empty: a.jpg", "Input file is empty: b.jpg", "whatever else"}}},
       {{"reasons", {"Input file is empty", "Compression failed"}}}},
      {"watch batch from a file",
       {{"files", {{{"source", "folder"}}, {{"settings", {{"source", "watch"}}}}}}},
       {{"isWatchBatch", true}}},
      {"stored watch flag wins",
       {{"isWatchBatch", false}, {"files", {{{"source", "watch"}}}}},
       {{"isWatchBatch", false}}},
      {"durationSeconds when the total is absent", {{"durationSeconds", 3.5}}, {{"totalTimeTakenSeconds", 3.5}}},
      {"a time that is not a number",
       {{"totalTimeTakenSeconds", "12"}, {"durationSeconds", 3}},
       {{"totalTimeTakenSeconds", nullptr}}},
      {"a negative timestamp: now", {{"timestamp", -1}}, {{"timestamp", 999}}},
      {"anonymous batch, signed in", {{"userId", "anonymous"}}, {{"userId", "U"}}, "U"},
      {"another user's batch keeps its user", {{"userId", "V"}}, {{"userId", "V"}}, "U"},
      {"empty user, signed out", {{"userId", ""}}, {{"userId", "m-1"}}},
  };
  for (const auto& c : cases) {
    // The table is const, so the id goes into a copy. Adding it here keeps it out of the rows.
    json batch = c.batch;
    batch["batchId"] = "b";
    const json s = batch_summary(batch, context(c.user));
    // Only the members a row names are compared. The summary is const, and operator[] on a const
    // json object requires the key to exist, so a row may name only members that its summary is
    // sure to have.
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_EQ(s[it.key()], it.value()) << c.name << ": " << it.key() << " in " << s.dump();
    // The fixed set has 20 members, the same as in the exact text above. Since no row has a
    // rating, any other number means that a key of the batch slipped through or a member was
    // dropped.
    EXPECT_EQ(s.size(), 20u) << c.name;
  }
  // The rating's companions only with a rating.
  EXPECT_FALSE(batch_summary({{"batchId", "b"}, {"feedbackText", "x"}}, context()).contains("feedbackText"));
  // With a rating the text goes along: 20 fixed members plus rating and feedbackText make 22. The
  // tag and the time of rating, absent from the batch, are left out and not sent as null.
  const json with = batch_summary({{"batchId", "b"}, {"rating", 2}, {"feedbackText", "x"}}, context());
  EXPECT_EQ(with["feedbackText"], "x");
  EXPECT_EQ(with.size(), 22u);
}

// How the stored user record turns into a token and an id. Either may be missing without the
// other: the token is then empty, the id nullopt.
TEST(BatchSummary, SignedInUser) {
  struct Case {
    const char* name;
    // nullopt stands for having no user record, as opposed to a record that lacks the members.
    std::optional<json> info;
    std::string token;
    std::optional<std::string> id;
  };
  // The id inside "user" comes before the top-level one, and it decides even when it is of the
  // wrong kind: a 7 there gives no id, not "top". The id "anonymous" counts as nobody. A token
  // that is not text is read as empty.
  const std::vector<Case> cases = {
      {"nobody", std::nullopt, "", std::nullopt},
      {"user record", json{{"accessToken", "t"}, {"user", {{"id", "u"}}}, {"id", "top"}}, "t", "u"},
      {"top-level id", json{{"accessToken", 5}, {"id", "top"}}, "", "top"},
      {"user id of another kind", json{{"user", {{"id", 7}}}, {"id", "top"}}, "", std::nullopt},
      {"anonymous", json{{"user", {{"id", "anonymous"}}}}, "", std::nullopt},
      {"token inside data is not looked at", json{{"data", {{"accessToken", "t"}}}, {"id", "x"}}, "", "x"},
  };
  for (const auto& c : cases) {
    auto u = signed_in_user(c.info);
    EXPECT_EQ(u.access_token, c.token) << c.name;
    EXPECT_EQ(u.user_id, c.id) << c.name;
  }
}

std::string request_line(const RecordedRequest& r) { return r.method + " " + r.path; }

// Fixture for the tests that run real passes. The base class supplies the stub that answers and
// records requests, the service svc that points to it, and the home folder; the helpers here read
// what was sent and set up or look up the history.
class SummaryUpload : public AccountStubTest {
 protected:
  // The summaries the stand-in received, in order; checks each request's shape.
  std::vector<json> received() {
    std::vector<json> out;
    for (const auto& r : stub.requests()) {
      // Adds the request's body to any failure in this round of the loop, which tells which of
      // several requests was wrong.
      SCOPED_TRACE(r.body);
      EXPECT_EQ(request_line(r), "POST /api/analytics/batch-summary");
      // Comparing the whole list of values checks two things at once: the header has this value,
      // and it was sent exactly once.
      EXPECT_EQ(r.values("x-desktop-api-key"), std::vector<std::string>{kStubApiKey});
      EXPECT_EQ(r.values("x-desktop-platform"), std::vector<std::string>{"Windows"});
      EXPECT_EQ(r.values("x-app-version"), std::vector<std::string>{kAppVersion});
      EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
      out.push_back(json::parse(r.body));
    }
    return out;
  }
  // Puts entries into the history as they are (append would set synced false).
  void put_history(const std::vector<json>& entries) {
    // Replaces the whole list in one change; returning true has it stored. An ASSERT inside a
    // helper leaves only the helper, so after a failure here the calling test still runs on.
    ASSERT_TRUE(modify_history([&](std::vector<json>& list) {
      list = entries;
      return true;
    }));
  }
  // Looks an id up in a freshly loaded history and returns the first match. The null default lets
  // entries without an id be compared without a throw. For an unknown id the result is null, and
  // ["synced"] on it gives null again, which equals neither true nor false, so the caller's check
  // fails instead of crashing.
  json entry(const std::string& id) {
    for (const json& b : load_history())
      if (b.is_object() && b.value("batchId", json()) == id) return b;
    return nullptr;
  }
};

TEST_F(SummaryUpload, OnlyWaitingBatchesAreSent) {
  // Only the boolean false means waiting. True, a missing member, null and the text "false" all
  // keep a batch from being sent.
  put_history({{{"batchId", "done"}, {"synced", true}},
               {{"batchId", "never"}},
               {{"batchId", "null"}, {"synced", nullptr}},
               {{"batchId", "text"}, {"synced", "false"}}});
  EXPECT_EQ(sync_compression_analytics(svc).dump(), R"({"synced":0})");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(SummaryUpload, RefusedAndAcceptedSignedOut) {
  // Read before the pass, so that the id the pass puts into the summary can be compared with it
  // below.
  const std::string machine = load_or_create_machine_id();
  // Two entries that can be sent, two that cannot because their id is empty or missing, and a
  // second entry with the id "second" that is already marked. The positions matter, as the checks
  // below go by index.
  put_history({{{"batchId", "first"}, {"synced", false}, {"userId", "anonymous"}},
               {{"batchId", ""}, {"synced", false}},
               {{"synced", false}},
               {{"batchId", "second"}, {"synced", false}, {"userId", "anonymous"}},
               {{"batchId", "second"}, {"synced", true}, {"userId", "anonymous"}}});
  // Replies are given in order, one per request: "first" is refused with 500, "second" accepted
  // with 201. The body of the second is not JSON, which shows that the status alone decides.
  stub.script({{500, "{}"}, {201, "not read"}});
  // The answer counts accepted batches, not attempts: two requests, one accepted. It also shows
  // that a refusal does not end the pass.
  EXPECT_EQ(sync_compression_analytics(svc).dump(), R"({"synced":1})");
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["batchId"], "first");
  EXPECT_EQ(sent[1]["batchId"], "second");
  // Signed out, the summary carries the machine id in place of "anonymous". This is for the
  // request only; the stored entry is checked further down.
  EXPECT_EQ(sent[1]["userId"], machine);
  // Without a token the header is left out altogether, not sent with an empty value.
  for (const auto& r : stub.requests()) EXPECT_TRUE(r.values("Authorization").empty());
  const auto list = load_history();
  EXPECT_EQ(list[0]["synced"], false);  // refused: waits for the next pass
  EXPECT_EQ(list[1]["synced"], false);
  EXPECT_EQ(list[3]["synced"], true);
  EXPECT_EQ(list[3]["userId"], "anonymous");  // nobody signed in: the user stays
  EXPECT_EQ(list[4]["synced"], true);
}

TEST_F(SummaryUpload, SignedInMarksOnlyBatchesWithoutAUser) {
  // Signs a user in by writing the record that the pass reads its token and id from.
  ASSERT_TRUE(write_user_info({{"accessToken", "tok"}, {"user", {{"id", "U"}, {"email", "u@example.com"}}}}));
  // Three owners' worth of cases: one batch to be credited to the signed-in user, one that belongs
  // to somebody else, and one whose request gets no answer. Appending leaves them waiting.
  append_history_batch({{"batchId", "anon"}, {"userId", "anonymous"}});
  append_history_batch({{"batchId", "other"}, {"userId", "V"}});
  append_history_batch({{"batchId", "lost"}, {"userId", "anonymous"}});
  // Two different success codes with empty bodies, then a connection that ends without a reply.
  stub.script({{200, ""}, {204, ""}, {0, "", {}, true}});
  EXPECT_EQ(sync_compression_analytics(svc)["synced"], 2);
  auto sent = received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["userId"], "U");
  EXPECT_EQ(sent[1]["userId"], "V");
  for (const auto& r : stub.requests()) EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer tok"});
  // Once accepted, an anonymous batch is stored under the user it was sent for, together with its
  // mark. Compare the signed-out pass above, which leaves "anonymous" in place.
  EXPECT_EQ(entry("anon")["userId"], "U");
  EXPECT_EQ(entry("anon")["synced"], true);
  EXPECT_EQ(entry("other")["userId"], "V");  // never credited to the signed-in user
  EXPECT_EQ(entry("other")["synced"], true);
  EXPECT_EQ(entry("lost")["synced"], false);  // no reply: waits

  // The next pass sends only what still waits; a pass with nothing waiting sends nothing.
  stub.clear();
  // Only "lost" is still waiting, so one reply is enough. The stub was cleared first so that the
  // count below covers this pass alone.
  stub.script({{200, ""}});
  EXPECT_EQ(sync_compression_analytics(svc)["synced"], 1);
  EXPECT_EQ(received().size(), 1u);
  stub.clear();
  EXPECT_EQ(sync_compression_analytics(svc)["synced"], 0);
  EXPECT_TRUE(stub.requests().empty());
}

// A long history: appends go in place, a rating and the upload's marks rewrite the
// file, and each lands whatever came before it.
TEST_F(SummaryUpload, RatingsAndMarksLandOnALongHistory) {
  // 10000 entries that are already marked, so that only what the test changes can be sent. Their
  // ids carry their index, which lets the checks below find them by position.
  std::vector<json> entries;
  for (int i = 0; i < 10000; ++i)
    entries.push_back({{"batchId", "old-" + std::to_string(i)},
                       {"files", {{{"originalFileName", testing::numbered("f", i, ".jpg")}, {"originalFileSize", i}}}},
                       {"synced", true}});
  put_history(entries);
  append_history_batch({{"batchId", "new-1"}});
  append_history_batch({{"batchId", "new-2"}});
  // Rating a batch that was already sent makes it wait again. With the three new batches that
  // gives the four uploads expected below.
  EXPECT_EQ(rate_batch_compression({"old-5000", 4, std::string("fast"), std::nullopt})["success"], true);
  append_history_batch({{"batchId", "new-3"}});
  stub.script({{201, ""}, {201, ""}, {201, ""}, {201, ""}});
  EXPECT_EQ(sync_compression_analytics(svc)["synced"], 4);
  const auto list = load_history();
  // 10000 old entries and 3 appended ones. A rewrite that worked from an older copy of the file
  // would lose an append and show here.
  ASSERT_EQ(list.size(), 10003u);
  EXPECT_EQ(list[5000]["rating"], 4);
  EXPECT_EQ(list[5000]["feedbackTag"], "fast");
  // The rated entry keeps index 5000 and the appended ones follow at 10000 to 10002, so the
  // rewrites have kept the order.
  for (std::size_t i : {5000u, 10000u, 10001u, 10002u}) EXPECT_EQ(list[i]["synced"], true) << list[i];
  EXPECT_EQ(list[10002]["batchId"], "new-3");
  // An entry that nobody touched must come through the rewrites unchanged, member for member.
  EXPECT_EQ(list[9999], entries[9999]);
  EXPECT_EQ(received().size(), 4u);
}

TEST_F(SummaryUpload, ChangesDuringAPassAreKept) {
  // Three batches that go different ways during the pass: the first is rated and claimed, the
  // second, which has no user at all, only claimed, and the third left alone.
  append_history_batch({{"batchId", "rated"}, {"userId", "anonymous"}});
  append_history_batch({{"batchId", "claimed"}});
  append_history_batch({{"batchId", "plain"}, {"userId", "u"}});
  // Two signals in opposite directions: first_seen tells the test that the pass has reached the
  // service, go_on lets the service answer.
  std::promise<void> first_seen, go_on;
  auto go = go_on.get_future().share();
  bool first = true;
  stub.set_handler([&](const RecordedRequest&) {
    // Only the first request is held. Setting the same promise a second time would throw, so the
    // later requests must skip this block.
    if (first) {
      first = false;
      first_seen.set_value();
      go.wait();
    }
    return StubReply{201, ""};
  });
  // The pass gets a thread of its own because it blocks in the held request while this thread
  // changes the history.
  auto pass = std::async(std::launch::async, [&] { return sync_compression_analytics(svc); });
  // Past this point the first batch has been sent in its old state, so the changes below are
  // certain to come too late for that request.
  first_seen.get_future().wait();
  // While the service holds the first request: a rating, a claim and an append.
  EXPECT_EQ(rate_batch_compression({"rated", 4, "tag", std::nullopt})["success"], true);
  // Two batches are claimed: the one marked "anonymous" and the one without a user. The third
  // belongs to "u" and is not taken.
  EXPECT_EQ(claim_anonymous_batches("W")["claimed"], 2);
  append_history_batch({{"batchId", "late"}});
  // Must come before pass.get(), which would otherwise wait for a request that is still held. For
  // the same reason the checks above are EXPECT: an ASSERT would return early, and the future's
  // destructor would wait for the held pass.
  go_on.set_value();
  // All three were accepted and are counted, although only one of them can be marked. The count
  // says what the service took, not how many entries are done.
  EXPECT_EQ(pass.get()["synced"], 3);

  // Sent in their earlier state, so they still wait; the untouched one is marked.
  EXPECT_EQ(entry("rated")["synced"], false);
  EXPECT_EQ(entry("claimed")["synced"], false);
  EXPECT_EQ(entry("plain")["synced"], true);
  EXPECT_EQ(entry("late")["synced"], false);
  EXPECT_EQ(load_history().size(), 4u);

  stub.clear();
  // The two changed batches and the one appended in the meantime. "plain" is marked and must not
  // come again.
  EXPECT_EQ(sync_compression_analytics(svc)["synced"], 3);
  std::map<std::string, json> by_id;
  for (const json& s : received()) by_id[s["batchId"]] = s;
  ASSERT_EQ(by_id.size(), 3u);
  // The second summary carries both changes made while the first was on its way, the rating as
  // well as the new user.
  EXPECT_EQ(by_id["rated"]["rating"], 4);
  EXPECT_EQ(by_id["rated"]["feedbackTag"], "tag");
  EXPECT_EQ(by_id["rated"]["userId"], "W");
  EXPECT_EQ(by_id["claimed"]["userId"], "W");
  EXPECT_TRUE(by_id.count("late"));
  for (const json& b : load_history()) EXPECT_EQ(b["synced"], true) << b;
}

TEST_F(SummaryUpload, StartsDuringAPassFoldIntoOneMore) {
  append_history_batch({{"batchId", "a"}});
  std::promise<void> first_seen, go_on;
  auto go = go_on.get_future().share();
  // Counts requests so that only the first is held. It is atomic because the handler runs on the
  // stub's side, outside the test's own thread.
  std::atomic<int> calls{0};
  stub.set_handler([&](const RecordedRequest&) {
    if (calls++ == 0) {
      first_seen.set_value();
      go.wait();
    }
    return StubReply{201, ""};
  });
  auto pass = std::async(std::launch::async, [&] { return sync_compression_analytics(svc); });
  first_seen.get_future().wait();
  // Appended after the running pass has sent its first request, to be picked up by the starts that
  // follow.
  append_history_batch({{"batchId", "b"}});
  // Five background starts and one waiting call while a pass is running. However they are folded
  // together, they must not send anything twice.
  for (int i = 0; i < 5; ++i) spawn_analytics_sync(svc);
  auto waiting = std::async(std::launch::async, [&] { return sync_compression_analytics(svc); });
  // The waiting call may or may not have begun by now; the ids expected below are the same either
  // way.
  go_on.set_value();
  (void)pass.get();
  (void)waiting.get();  // answered by a pass that began after it asked
  // A multiset keeps repeats, so a batch sent twice would show as an extra id. A plain set would
  // hide it.
  std::multiset<std::string> ids;
  for (const json& s : received()) ids.insert(s["batchId"]);
  EXPECT_EQ(ids, (std::multiset<std::string>{"a", "b"}));
  for (const json& b : load_history()) EXPECT_EQ(b["synced"], true);
}

TEST_F(SummaryUpload, AFailedBatchUnderAPersonsFolderNamesNoFileOrFolder) {
  const fs::path folder = home / "Jane Private";
  testing::write(folder / "divorce-papers.pdf", "%PDF-1.7\nnot really a pdf");
  testing::write(folder / "kid-photo.jpg", "not a jpeg either");
  // A photo that compresses well, so it fails only at writing its output.
  std::vector<unsigned char> px(320 * 240 * 3);
  // A repeatable pattern in place of random data: i = 1 gives 7919 >> 3 = 989, which is kept as
  // 989 - 3 * 256 = 221. The buffer needs width * height * 3 bytes to match the call below.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7919u) >> 3);
  testing::write(folder / "school-trip.jpg", testing::jpeg_bytes(px, 320, 240, 3, 100));
  // A plain file at the output folder's path, so that the folder cannot be created and the good
  // photo fails when it is written.
  testing::write(folder / "for Jane", "a file where the output folder should be");
  json files = json::array();
  // The last name is never written to disk, which adds a missing input to the two unreadable files
  // and the one that cannot be stored.
  for (const char* name : {"divorce-papers.pdf", "kid-photo.jpg", "school-trip.jpg", "holiday-at-grandma.png"})
    files.push_back({{"path", (folder / name).string()}, {"name", name}});
  BatchHooks hooks = default_batch_hooks();
  // Turns off the upload that a finished batch would start by itself. The test runs its own pass
  // below, after the replies are scripted, and counts exactly one request.
  hooks.start_upload = [] {};
  testing::FakeApp app;
  auto batch = compress_images(&app, files, (folder / "for Jane").string(), json::object(), hooks);
  // A batch in which each file failed is still a result, not an error of the command, and it is
  // recorded in the history.
  ASSERT_TRUE(batch.ok()) << batch.error();
  const auto history = load_history();
  ASSERT_EQ(history.size(), 1u);
  // The local record keeps what happened to which file; the service is told no name.
  ASSERT_NE(json(history).dump().find("kid-photo"), std::string::npos);

  stub.script({{201, ""}});
  EXPECT_EQ(sync_compression_analytics(svc)["synced"], 1);
  const auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  const json& summary = sent[0];
  EXPECT_EQ(summary.size(), 20u);
  EXPECT_EQ(summary["failedCount"], 4);
  EXPECT_EQ(summary["status"], "failed");
  EXPECT_FALSE(summary["reasons"].empty());
  // Goes through the members as they come instead of naming them, so a member added later is
  // searched as well.
  for (auto it = summary.begin(); it != summary.end(); ++it) {
    const std::string text = it.value().dump();
    for (const std::string& name :
         {std::string("Jane"), std::string("Private"), std::string("divorce"), std::string("kid-photo"),
          std::string("school-trip"), std::string("holiday"), home.path().string()})
      EXPECT_EQ(text.find(name), std::string::npos) << it.key() << " names " << name << ": " << text;
  }
}

// Real failed batches under names with blanks, quotes, commas, accents and dotted
// words (one batch of all the files, then one batch each): no member of any
// summary carries a word of any of them, nor the home folder.
TEST_F(SummaryUpload, FailedBatchesUnderAwkwardNamesCarryNoWordOfThem) {
  const fs::path folder = home / "Jane O'Brienfam, Private Ledger";
  const std::string missing = "Smithers Taxreturn.pdf";  // never there
  const std::string empty = "Zoë Ångström — x.jpg";
  const std::string dotted = "holiday.janedoe";
  const std::string unwritable = "Anna, Karl — Fotos.jpg";  // good, but its output folder is a file
  testing::write(folder / empty, "");
  testing::write(folder / dotted, "not an image");
  testing::write(folder / "report.Smithers", "not a pdf");
  // The same repeatable pattern as in the test above, for a smaller picture.
  std::vector<unsigned char> px(160 * 120 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7919u) >> 3);
  testing::write(folder / unwritable, testing::jpeg_bytes(px, 160, 120, 3, 100));
  const fs::path out = folder / "Ausgabe für \"Jane\", privat";
  testing::write(out, "a file where the output folder should be");

  const std::vector<std::string> names = {missing, empty, dotted, "report.Smithers", unwritable};
  json all = json::array();
  for (const auto& name : names) all.push_back({{"path", (folder / name).string()}, {"name", name}});
  BatchHooks hooks = default_batch_hooks();
  hooks.start_upload = [] {};
  testing::FakeApp app;
  // First the five files in one batch, then each alone. The single batches matter because each
  // summary then has to describe one failure by itself.
  ASSERT_TRUE(compress_images(&app, all, out.string(), json::object(), hooks).ok());
  for (const json& one : all)
    ASSERT_TRUE(compress_images(&app, json::array({one}), out.string(), json::object(), hooks).ok());
  const auto history = load_history();
  // One batch of all the files and five of one file each: six entries.
  ASSERT_EQ(history.size(), names.size() + 1);
  ASSERT_NE(json(history).dump().find("Brienfam"), std::string::npos) << "the local record keeps them";

  std::vector<StubReply> script(history.size(), StubReply{201, ""});
  stub.script(script);
  EXPECT_EQ(sync_compression_analytics(svc)["synced"], static_cast<int>(history.size()));
  const auto sent = received();
  ASSERT_EQ(sent.size(), history.size());

  // Every word of every name of three letters or more that is neither a number nor a known extension.
  std::set<std::string> words;
  // Lowers ASCII letters only and leaves the bytes of accented letters as they are. Both sides of
  // each comparison go through it, so they still match.
  auto lower = [](std::string t) {
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
  };
  for (const std::string& text : {folder.filename().string(), out.filename().string(), missing, empty, dotted,
                                  std::string("report.Smithers"), unwritable}) {
    std::string word;
    // Runs one step past the end and takes a blank there, which closes the last word without a
    // second copy of the code below.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      // Unsigned, because isalnum is undefined for a negative char and the bytes of accented
      // letters are negative where char is signed.
      const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
      // Bytes from 0x80 up belong to a UTF-8 character and stay in the word, so "für" is one word
      // and not "f" and "r". A long dash between blanks becomes a word of its own by the same
      // rule.
      if (c >= 0x80 || std::isalnum(c)) {
        word += static_cast<char>(c);
        continue;
      }
      const bool number = word.find_first_not_of("0123456789") == std::string::npos;
      // The length is in bytes, not letters. Shorter pieces and the two extensions are left out
      // because they may rightly turn up in a summary, for example "jpg" among the file types.
      if (word.size() >= 3 && !number && word != "jpg" && word != "pdf") words.insert(lower(word));
      word.clear();
    }
  }
  // Makes sure the splitting worked, accents included. With an empty or broken set of words the
  // searches below would find nothing and pass for the wrong reason.
  ASSERT_TRUE(words.count("brienfam") && words.count("janedoe") && words.count(lower("Ångström")) &&
              words.count("für"));
  std::size_t reasons = 0;
  for (const json& summary : sent) {
    reasons += summary["reasons"].size();
    for (auto it = summary.begin(); it != summary.end(); ++it) {
      // The key is searched together with the value, so a name used as a key would be found too.
      const std::string text = lower(it.key() + " " + it.value().dump());
      for (const std::string& w : words)
        EXPECT_EQ(text.find(w), std::string::npos) << it.key() << " names " << w << ": " << text;
      EXPECT_EQ(text.find(lower(home.path().string())), std::string::npos) << it.key() << ": " << text;
    }
    // An extension that is no known format is itself part of a name, so it has to arrive as
    // "other".
    for (const json& t : summary["fileTypes"])
      EXPECT_TRUE(t == "jpg" || t == "pdf" || t == "other" || t == "image") << t;
  }
  // Guards against passing by silence: summaries without any reason would also hold no names.
  EXPECT_GE(reasons, names.size()) << "every failure gives its kind";
}

// Reasons are fixed sentences whatever names the texts held; the texts copied
// from the batch lose every name its files carry, then their credentials.
TEST(BatchSummary, NoTextCarriesAName) {
  struct Case {
    std::string reason;
    std::string sentence;
  };
  // A known opening is kept, and the system's own message only if it ends the text in the form
  // "(os error 2)". The third row has a word after that message, so just the opening remains. A
  // text with no known opening becomes "Compression failed", whatever it holds.
  const std::vector<Case> cases = {
      {"Cannot read input file Smithers Taxreturn 2024.pdf: No such file or directory (os error 2)",
       "Cannot read input file: No such file or directory (os error 2)"},
      {"Cannot read input file holiday.janedoe: Permission denied (os error 13)",
       "Cannot read input file: Permission denied (os error 13)"},
      {"Cannot read input file a: b: No such file or directory (os error 2) Jane",
       "Cannot read input file"},  // no tail of the system's: nothing after the name is kept
      {"Input file is empty: Zoë Ångström — x.jpg", "Input file is empty"},
      {"Could not write the output file /home/ann/Jane O'Brienfam, Private Ledger/x.jpg: Not a directory (os error 20)",
       "Could not write the output file: Not a directory (os error 20)"},
      {"Video file \"/home/ann/Anna, Karl/clip.mp4\" does not exist", "Video file does not exist"},
      {"Decode error for /x/Jane.png: Invalid PNG", "Decode error"},
      {"File is already well compressed or output would be larger.",
       "File is already well compressed or output would be larger."},
      {"Image already optimized", "Image already optimized"},
      {"Failed at /home/ann/Jane Smith/x.png", "Compression failed"},
      {"token=s3cr3t", "Compression failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_reason(c.reason), c.sentence) << c.reason;

  // Names are spread over the places a file entry can hold them: source path, file name, error,
  // output path and the output folder in its settings. The feedback repeats several of them, one
  // in other capitals and one without its extension.
  const json batch = {
      {"batchId", "b"},
      {"status", "Failed at /home/ann/Jane Smith/x.png"},
      {"rating", 2},
      {"feedbackTag", "slow"},
      {"feedbackText",
       "slow in Jane O'Brienfam, Private Ledger on holiday.JANEDOE and Zoë Ångström — x to Karenina Exports, code is "
       "123456"},
      {"osInfo", {{"os", "linux"}, {"note", "/home/ann"}}},
      {"files",
       {{{"sourcePath", "/srv/Jane O'Brienfam, Private Ledger/holiday.janedoe"},
         {"originalFileName", "holiday.janedoe"},
         {"error", "Could not write the output file /srv/Jane O'Brienfam, Private Ledger/x"}},
        {{"name", "Zoë Ångström — x.jpg"}, {"compressedFilePath", "/out/Zoë Ångström — x.webp"}},
        {{"actualOutputFormat", "../Jane/x"}},
        {{"name", "clip.MOV"}, {"settings", {{"outputFolder", "/srv/Karenina Exports"}}}}}}};
  const json s = batch_summary(batch, context());
  // The stored status is a free text and none of the known ones, so it is not copied; the status
  // is worked out afresh.
  EXPECT_EQ(s["status"], "failed");
  // The error ends in a path and not in a message of the system, so the opening is all that is
  // left. The braces around one string build an array with one element, not a string.
  EXPECT_EQ(s["reasons"], (json{"Could not write the output file"}));
  // Four names go: the folder of the source path, the file name despite its capitals, the name
  // without its extension, and the output folder from the settings. The number after "code is" is
  // taken for a credential and gets a mark of its own.
  EXPECT_EQ(s["feedbackText"], "slow in <name> on <name> and <name> to <name>, code is [redacted]");
  EXPECT_EQ(s["feedbackTag"], "slow");
  EXPECT_EQ(s["osInfo"], (json{{"note", "<path>"}, {"os", "linux"}}));
  // Distinct types in the order of the files. The format that is really a path adds nothing of its
  // own text.
  EXPECT_EQ(s["fileTypes"], (json{"other", "jpg", "mov"}));
}

TEST_F(SummaryUpload, OverlappingCallsAnswerWhatTheirPassSent) {
  for (const char* id : {"a", "b", "c"}) append_history_batch({{"batchId", id}});
  std::promise<void> first_seen, go_on;
  auto go = go_on.get_future().share();
  std::atomic<int> calls{0};
  stub.set_handler([&](const RecordedRequest&) {
    if (calls++ == 0) {
      first_seen.set_value();
      go.wait();
    }
    return StubReply{201, ""};
  });
  auto first = std::async(std::launch::async, [&] { return sync_compression_analytics(svc); });
  first_seen.get_future().wait();
  std::vector<std::future<json>> joined;
  // Counts the threads that are about to call. It is raised just before the call, so reaching 3
  // does not prove they are inside it; the short sleep below gives them time to get there.
  std::atomic<int> asking{0};
  for (int i = 0; i < 3; ++i)
    joined.push_back(std::async(std::launch::async, [&] {
      ++asking;
      return sync_compression_analytics(svc);
    }));
  while (asking.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them join the running pass
  go_on.set_value();
  // Three batches and four callers that each answer 3. The joined calls report what was sent for
  // them, not a 0 for finding nothing left.
  EXPECT_EQ(first.get(), (json{{"synced", 3}}));
  for (auto& j : joined) EXPECT_EQ(j.get(), (json{{"synced", 3}}));
  EXPECT_EQ(received().size(), 3u) << "each batch sent once";
}

TEST_F(SummaryUpload, CommandAnswersTheCount) {
  // The build's own service: none is configured in the test build, so nothing is accepted.
  append_history_batch({{"batchId", "a"}});
  // Goes through the command dispatcher by name, with no app and no arguments. A service that
  // cannot be reached is not an error of the command: the answer is a count of 0.
  auto r = dispatch_sync(nullptr, "sync_compression_analytics", json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"synced":0})");
}

// The second process of the test below: appends, rates and uploads under $HOME.
constexpr int kRounds = 12;

// The same work runs in both processes at once. The prefix keeps their ids apart, so each process
// rates only batches of its own.
void append_rate_upload(const std::string& who, const AccountService& service) {
  for (int i = 0; i < kRounds; ++i) {
    append_history_batch({{"batchId", who + "-" + std::to_string(i)}, {"userId", "anonymous"}});
    // Rounds 2, 5, 8 and 11 rate the batch of the round before, which a pass has already had a
    // chance to send, so the rating has to make it wait again. The ratings are 3, 1, 4 and 2,
    // within 1 to 5.
    if (i % 3 == 2)
      (void)rate_batch_compression(
          {who + "-" + std::to_string(i - 1), static_cast<std::uint8_t>(i % 5 + 1), std::nullopt, std::nullopt});
    (void)sync_compression_analytics(service);
  }
}

TEST(UploadChild, AppendRateUpload) {
  // In an ordinary run of the tests the variable is not set and this is skipped. The parent sets
  // it together with the path of the certificate file.
  const char* url = std::getenv("QV_UPLOAD_CHILD_URL");
  if (!url) GTEST_SKIP() << "only as the second process of the upload test";
  append_rate_upload("child", {url, kStubApiKey, std::getenv("QV_UPLOAD_CHILD_CA")});
}

using qv::testing::self_exe;

TEST_F(SummaryUpload, TwoProcessesLoseNothingAndSendNothingTwice) {
  // Guards seen, which the handler fills while both processes are sending.
  std::mutex mu;
  std::vector<json> seen;
  stub.set_handler([&](const RecordedRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen the windows between steps
    // Taken after the sleep, so that requests can overlap during it and only the recording is one
    // at a time.
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(json::parse(r.body));
    return StubReply{201, ""};
  });
  std::thread child([&] {
    ProcessOptions po;
    // HOME is the parent's test home, so both processes work on the same history file.
    po.extra_env = {"QV_UPLOAD_CHILD_URL=" + svc.base_url, "QV_UPLOAD_CHILD_CA=" + HttpsStub::ca_file().string(),
                    "HOME=" + home.path().string()};
    // Starts this same test program again, limited to the one test that does the child's part.
    auto r = run_process({self_exe(), "--gtest_filter=UploadChild.AppendRateUpload"}, po);
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->out + r->err : r.error());
  });
  append_rate_upload("parent", svc);
  // Both sides have finished before the last pass, which sends whatever a rating left waiting at
  // the very end.
  child.join();
  (void)sync_compression_analytics(svc);

  const auto list = load_history();
  std::map<std::string, json> stored;
  for (const json& b : list) stored[b["batchId"]] = b;
  // The two sizes go together: 24 entries say that no append was lost, 24 distinct ids that none
  // was stored twice.
  EXPECT_EQ(list.size(), 2u * kRounds);
  EXPECT_EQ(stored.size(), 2u * kRounds);
  std::set<std::string> states;
  std::map<std::string, json> last_sent;
  std::lock_guard<std::mutex> lock(mu);
  for (const json& s : seen) {
    // A batch may rightly be sent again after a rating, so what must not repeat is the id together
    // with rating, time of rating and user. An unrated batch has "null" in both places.
    const std::string state = s["batchId"].get<std::string>() + " " + s.value("rating", json()).dump() + " " +
                              s.value("ratedAt", json()).dump() + " " + s["userId"].get<std::string>();
    EXPECT_TRUE(states.insert(state).second) << "sent twice: " << state;
    // Later summaries replace earlier ones in order of arrival, which leaves the last state the
    // service was told of.
    last_sent[s["batchId"]] = s;
  }
  for (const auto& [id, b] : stored) {
    EXPECT_EQ(b["synced"], true) << id;
    ASSERT_TRUE(last_sent.count(id)) << id;
    // What the service heard last must agree with the history. A mark set over a newer rating
    // would leave the service with the old value and fail here.
    EXPECT_EQ(last_sent[id].value("rating", json()), b.value("rating", json())) << id;  // no rating lost
  }
}

}  // namespace
}  // namespace qv
