// The history file: appends, what the store adds, unreadable files, and two
// processes appending at once.
#include "services/history_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "core/fs.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::ScopedHome;
using testing::TempDir;

using qv::testing::slurp;
using qv::testing::write;

// One rule for who a batch or a sign-in names, shared by the queries, the claims and the uploads.
TEST(HistoryStore, UserIdRule) {
  struct Case {
    json value;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"u-1", "u-1"},    {"Anonymous", "Anonymous"}, {" ", " "}, {"anonymous", std::nullopt}, {"", std::nullopt},
      {7, std::nullopt}, {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(user_id_of(&c.value), c.id) << c.value.dump();
  EXPECT_EQ(user_id_of(nullptr), std::nullopt);
}

TEST(HistoryStore, FirstAppendAddsStoreKeys) {
  TempDir home;
  ScopedHome h(home.path());
  long long before = now_ms();
  append_history_batch(
      json{{"batchId", "batch_1"}, {"timestamp", 5}, {"synced", true}, {"zeta", {{"b", 1}, {"a", 2}}}});
  auto list = load_history();
  ASSERT_EQ(list.size(), 1u);
  const json& b = list[0];
  EXPECT_EQ(b["batchId"], "batch_1");
  EXPECT_EQ(b["synced"], false);
  EXPECT_GE(b["timestamp"].get<long long>(), before);
  EXPECT_EQ(b["osInfo"], build_os_info());
  // Compact, keys in byte order at every depth.
  std::string text = slurp(home / ".quorvane-history.json");
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find("\"zeta\":{\"a\":2,\"b\":1}"), std::string::npos);
  EXPECT_LT(text.find("\"batchId\""), text.find("\"osInfo\""));
}

TEST(HistoryStore, OsInfoKeptOrFilled) {
  TempDir home;
  ScopedHome h(home.path());
  append_history_batch(json{{"n", 1}, {"osInfo", nullptr}});
  append_history_batch(json{{"n", 2}, {"osInfo", json::object()}});
  append_history_batch(json{{"n", 3}, {"osInfo", "text"}});
  append_history_batch(json(42));
  auto list = load_history();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["osInfo"], build_os_info());
  EXPECT_EQ(list[1]["osInfo"], json::object());
  EXPECT_EQ(list[2]["osInfo"], "text");
  EXPECT_EQ(list[3], json(42));  // not an object: appended unchanged
}

TEST(HistoryStore, OsInfoShape) {
  json info = build_os_info();
  EXPECT_EQ(info.dump(),
            R"({"arch":"x86_64","isMacStore":false,"isWindowsStore":false,"os":"linux","platform":"linux"})");
}

TEST(HistoryStore, UnreadableFilesReadEmptyAndAreSetAside) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"object", R"({"a":1})"},
      {"syntax in the middle", "[{\"a\":1},{\"a\":x},{\"b\":2}]"},
      {"two arrays", "[{\"a\":1}][]"},
      {"invalid utf-8", std::string("[\"\xff\xfe\"]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedHome h(home.path());
    fs::path file = home / ".quorvane-history.json";
    write(file, c.content);
    EXPECT_TRUE(load_history().empty());
    EXPECT_EQ(slurp(file), c.content);  // reading never changes it
    ::testing::internal::CaptureStderr();
    append_history_batch(json{{"batchId", "b"}});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(load_history().size(), 1u);
    int aside = 0;
    for (auto& e : fs::directory_iterator(home.path())) {
      if (e.path().filename().string().rfind(".quorvane-history.json.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(slurp(e.path()), c.content);
      }
    }
    EXPECT_EQ(aside, 1);
  }
}

int files_set_aside(const fs::path& home) {
  int aside = 0;
  for (auto& e : fs::directory_iterator(home))
    if (e.path().filename().string().rfind(".quorvane-history.json.corrupt-", 0) == 0) ++aside;
  return aside;
}

// An append that was cut off (a kill, a full disk) after any of its bytes: the
// records before it read back whole, the cut one is left out with one log line,
// and the next append mends the file in place.
TEST(HistoryStore, AppendCutAfterAnyByteKeepsEveryEarlierRecord) {
  TempDir home;
  ScopedHome h(home.path());
  const fs::path file = history_file_path();
  for (int i = 0; i < 3; ++i)
    append_history_batch(json{{"batchId", "b" + std::to_string(i)}, {"files", {{{"name", "caf\u00e9 \"x\\y\".jpg"}}}}});
  const std::string before = slurp(file);
  const auto earlier = load_history();
  append_history_batch(json{{"batchId", "cut"}, {"files", {{{"name", "d\u00e9j\u00e0 [1] {2}.jpg"}}}}, {"n", 12345}});
  const std::string after = slurp(file);
  ASSERT_EQ(after.compare(0, before.size() - 1, before, 0, before.size() - 1), 0) << "written in place of the bracket";
  for (std::size_t cut = before.size() - 1; cut < after.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(after.size()) + " bytes");
    write(file, after.substr(0, cut));
    ::testing::internal::CaptureStderr();
    auto list = load_history();
    (void)load_history();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the closing bracket missing: the last record is whole and stays.
    const bool last_whole = cut == after.size() - 1;
    ASSERT_EQ(list.size(), earlier.size() + (last_whole ? 1 : 0));
    for (std::size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(list[i], earlier[i]);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cut-off record"), std::string::npos) << err;

    append_history_batch(json{{"batchId", "next"}});
    const std::string mended = slurp(file);
    auto whole = json::parse(mended);  // one whole array again
    ASSERT_EQ(whole.size(), earlier.size() + (last_whole ? 2 : 1));
    EXPECT_EQ(whole.back()["batchId"], "next");
    EXPECT_EQ(mended.compare(0, before.size() - 1, before, 0, before.size() - 1), 0);
    EXPECT_EQ(files_set_aside(home.path()), 0) << "a cut file is never set aside";
  }
}

TEST(HistoryStore, CutFilesReadTheirWholeRecords) {
  struct Case {
    const char* content;
    std::size_t records;
  };
  const std::vector<Case> cases = {
      {"[", 0},
      {"[{\"a\":1},", 1},
      {"[{\"a\":1},{\"b\":\"x}", 1},  // a brace inside a text closes nothing
      {"[{\"a\":1},{\"b\":\"\\\"", 1},
      {"[{\"a\":[1,{", 0},
      {"[1,23", 1},  // a number at the end may have lost digits
      {"[{\"a\":1},{\"b\":2}", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir home;
    ScopedHome h(home.path());
    write(history_file_path(), c.content);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_history().size(), c.records);
    (void)::testing::internal::GetCapturedStderr();
    append_history_batch(json{{"batchId", "next"}});
    auto whole = json::parse(slurp(history_file_path()));
    EXPECT_EQ(whole.size(), c.records + 1);
    EXPECT_EQ(files_set_aside(home.path()), 0);
  }
}

// A full disk (here a file size limit) fails an append part way: the file is put
// back as it was, its records whole and its bracket closed.
TEST(HistoryStore, AppendThatCannotBeWrittenLeavesTheFileAsItWas) {
  TempDir home;
  ScopedHome h(home.path());
  append_history_batch(json{{"batchId", "a"}});
  append_history_batch(json{{"batchId", "b"}});
  const std::string before = slurp(history_file_path());
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() + 40, before.size() + 40};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    append_history_batch(json{{"batchId", std::string(4000, 'x')}});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(slurp(history_file_path()), before);
  append_history_batch(json{{"batchId", "c"}});
  EXPECT_EQ(load_history().size(), 3u);
}

// Readers see one format: what appends wrote is what a whole rewrite writes.
TEST(HistoryStore, AppendedRecordsAreWrittenAsARewriteWritesThem) {
  TempDir home;
  ScopedHome h(home.path());
  append_history_batch(json{{"batchId", "first"}, {"zeta", {{"b", 1}, {"a", 2.5}}}, {"text", "\u00e9\n\"/"}});
  append_history_batches({json{{"batchId", "second"}, {"files", json::array()}}, json(7), json("x")});
  append_history_batch(json{{"batchId", "third"}, {"osInfo", "kept"}});
  const std::string appended = slurp(history_file_path());
  ASSERT_TRUE(modify_history([](std::vector<json>&) { return true; }));
  EXPECT_EQ(slurp(history_file_path()), appended);
  EXPECT_EQ(json::parse(appended).dump(), appended);
  EXPECT_EQ(load_history().size(), 5u);
}

// A history the way the store writes it, with records a pick must not miss (escapes in the id,
// the id key deeper down, values that are no objects).
void seed_history() {
  append_history_batch(json{{"batchId", "b1"}, {"files", {{{"name", "caf\u00e9 \"x\\y\".jpg"}}}}, {"ratio", 72.9}});
  append_history_batches({json{{"batchId", "b2"}, {"files", {{{"batchId", "b9"}}}}}, json(7), json("b1")});
  append_history_batch(json{{"batchId", "q\"uote"}, {"text", "[1] {2} \\"}});
  append_history_batch(json{{"batchId", "b3"}, {"note", "\"batchId\":\"b1\""}});
  append_history_batch(json{{"batchId", "b1"}, {"second", true}});
}

// A rating's change: every batch of that id.
std::function<bool(json&)> rating_of(const std::string& id, int* matched) {
  return [id, matched](json& b) {
    const json* v = find_member(b, "batchId");
    if (!v || !v->is_string() || v->get<std::string>() != id) return false;
    b["rating"] = 4;
    b["synced"] = false;
    ++*matched;
    return true;
  };
}

// An edit streamed over the file writes exactly what the same change writes through a whole
// rewrite; the records it leaves alone keep their bytes.
TEST(HistoryStore, StreamedEditWritesWhatAWholeRewriteWrites) {
  for (const std::string id : {"b1", "b3", "q\"uote", "b9", "none"}) {
    SCOPED_TRACE(id);
    TempDir home;
    ScopedHome h(home.path());
    seed_history();
    const fs::path file = history_file_path();
    const std::string before = slurp(file);
    int streamed = 0, whole = 0;
    ASSERT_TRUE(edit_history_records(
        [&](std::string_view text) {
          return may_hold_text(text, "batchId", [&](std::string_view v) { return v == id; });
        },
        rating_of(id, &streamed)));
    const std::string after_stream = slurp(file);
    write(file, before);
    ASSERT_TRUE(modify_history([&](std::vector<json>& list) {
      auto change = rating_of(id, &whole);
      bool any = false;
      for (json& b : list) any = change(b) || any;
      return any;
    }));
    EXPECT_EQ(streamed, whole);
    EXPECT_EQ(after_stream, slurp(file));
    EXPECT_EQ(streamed == 0, after_stream == before);
  }
}

// Files no store wrote: long records whose escapes, quotes and brackets inside texts fall at
// every offset, a record longer than any read buffer, and white space between records. The
// reader sees every record the text holds, and an edit keeps the bytes of those it leaves alone.
TEST(HistoryStore, LongAndOddlySpacedRecordsAreReadAndEditedWhole) {
  const std::vector<std::string> texts = {"\\\"", "\\\\", "\\\\\\\"", "{[", "]}", "\\u0041\\n", "\\\"[\\\\]\\\""};
  std::string content = " [\n";
  std::vector<std::string> records;
  auto add = [&](const std::string& record, const char* gap) {
    if (!records.empty()) content += std::string(",") + gap;
    content += record;
    records.push_back(record);
  };
  for (std::size_t i = 0; i < 300; ++i) {
    const std::string pad(i % 131, 'p');
    const std::string odd = texts[i % texts.size()];
    const std::string id = testing::numbered("b", i);
    std::string record = i % 3 == 0 ? "{\"pad\":\"" + pad + odd + "\",\"batchId\":\"" + id + "\"}"
                         : i % 3 == 1
                             ? "{\"batchId\":\"" + id + "\",\"t\":[\"" + odd + pad + "\",{\"n\":[1,2]}]}"
                             : "{\"a\":{\"b\":\"" + pad + "\",\"c\":\"" + odd + "\"},\"batchId\":\"" + id + "\"}";
    add(record, i % 7 == 0 ? " \n\t" : "");
  }
  add("{\"batchId\":\"huge\",\"blob\":\"" + std::string(3 * 1024 * 1024 + 17, 'h') + "\\\"\"}", "");
  add("{\"batchId\":\"b299x\",\"s\":\"" + std::string(70, '\\') + "\"}", "\n");
  content += " ]\n";
  const json all = json::parse(content);
  ASSERT_EQ(all.size(), records.size());
  for (const std::string id : {"b0", "b1", "b2", "b150", "b298", "huge", "b299x"}) {
    SCOPED_TRACE(id);
    TempDir home;
    ScopedHome h(home.path());
    const fs::path file = history_file_path();
    write(file, content);
    EXPECT_EQ(json(load_history()), all);
    int streamed = 0, whole = 0;
    ASSERT_TRUE(edit_history_records(
        [&](std::string_view text) {
          return may_hold_text(text, "batchId", [&](std::string_view v) { return v == id; });
        },
        rating_of(id, &streamed)));
    EXPECT_EQ(streamed, 1);
    // The changed record written anew, the others as they were, joined as the store joins them.
    std::string expected = "[";
    for (const std::string& record : records) {
      if (expected.size() > 1) expected += ',';
      json b = json::parse(record);
      expected += rating_of(id, &whole)(b) ? to_json_text(b) : record;
    }
    expected += ']';
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(slurp(file), expected);
  }
}

TEST(HistoryStore, StreamedEditWithNothingToChangeWritesNothing) {
  TempDir home;
  ScopedHome h(home.path());
  EXPECT_TRUE(edit_history_records([](std::string_view) { return true; }, [](json&) { return true; }));
  EXPECT_FALSE(fs::exists(history_file_path()));  // no file: nothing made
  seed_history();
  struct stat st {};
  ASSERT_EQ(::stat(history_file_path().c_str(), &st), 0);
  int matched = 0;
  EXPECT_TRUE(edit_history_records([](std::string_view) { return true; }, rating_of("none", &matched)));
  struct stat again {};
  ASSERT_EQ(::stat(history_file_path().c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);  // not replaced
  // A file no reader can read is left as it is.
  write(history_file_path(), "[{\"batchId\":\"b1\"},{x}]");
  EXPECT_TRUE(edit_history_records([](std::string_view) { return true; }, rating_of("b1", &matched)));
  EXPECT_EQ(slurp(history_file_path()), "[{\"batchId\":\"b1\"},{x}]");
  EXPECT_EQ(files_set_aside(home.path()), 0);
}

// A streamed edit that cannot be written whole (a full disk, here a file size limit) leaves the
// history as it was, and no work file beside it.
TEST(HistoryStore, StreamedEditCutOffLeavesTheFileAsItWas) {
  TempDir home;
  ScopedHome h(home.path());
  for (int i = 0; i < 200; ++i)
    append_history_batch(json{{"batchId", testing::numbered("b", i)}, {"pad", std::string(100, 'p')}});
  const std::string before = slurp(history_file_path());
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() / 2, before.size() / 2};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int matched = 0;
    const bool ok = static_cast<bool>(edit_history_records(
        [](std::string_view text) {
          return may_hold_text(text, "batchId", [](std::string_view v) { return v == "b150"; });
        },
        rating_of("b150", &matched)));
    _exit(ok ? 1 : 0);  // the edit must fail
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the edit reported success";
  EXPECT_EQ(slurp(history_file_path()), before);
  for (auto& e : fs::directory_iterator(home.path()))
    EXPECT_FALSE(is_work_file_name(e.path().filename().string())) << e.path();
}

TEST(HistoryStore, PicksNeverPassOverARecordTheChangeWouldTake) {
  struct Case {
    const char* text;
    bool picked;
  };
  auto is_b1 = [](std::string_view v) { return v == "b1"; };
  for (const Case& c : std::vector<Case>{{R"({"batchId":"b1"})", true},
                                         {R"({"batchId" : "b1"})", true},
                                         {R"({"a":{"batchId":"b1"}})", true},  // deeper down: the parse decides
                                         {R"({"batchId":"b\u0031"})", true},   // escaped
                                         {R"({"batchId":"b12"})", false},
                                         {R"({"batchId":1,"x":"b1"})", false},
                                         {R"({"id":"batchId","batchId":"b2"})", false},
                                         {R"("batchId")", false},
                                         {R"({})", false}})
    EXPECT_EQ(may_hold_text(c.text, "batchId", is_b1), c.picked) << c.text;
  for (const Case& c : std::vector<Case>{{R"({"synced":false})", true},
                                         {R"({"a":1, "synced" :  false })", true},
                                         {R"({"x":{"synced":false},"synced":true})", true},  // the parse decides
                                         {R"({"synced":true})", false},
                                         {R"({"synced":"false"})", false},
                                         {R"({"synced":falsey})", false},
                                         {R"({"synced":false)", true},
                                         {R"({"text":"synced","synced"})", false}})
    EXPECT_EQ(may_hold_literal(c.text, "synced", "false"), c.picked) << c.text;
  // The key at every place in a longer record, and things that read nearly like it.
  struct Long {
    std::string text;
    bool picked;
  };
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string p(pad, 'x');
    for (const Long& c : std::vector<Long>{{"{\"p\":\"" + p + "\",\"batchId\":\"b1\"}", true},
                                           {"{\"batchId\":\"b1\",\"p\":\"" + p + "\"}", true},
                                           {"{\"p\":\"" + p + "\",\"batchId\":\"b12\",\"bxxxxId\":\"b1\"}", false},
                                           {"{\"p\":\"" + p + "\",\"batchIdd\":\"b1\",\"synced\":false}", false}}) {
      EXPECT_EQ(may_hold_text(c.text, "batchId", is_b1), c.picked) << c.text;
      EXPECT_EQ(may_hold_literal(c.text, "synced", "false"), c.text.find("\"synced\":false") != std::string::npos)
          << c.text;
    }
  }
}

// Reading only the picked records: those parsed, in file order; an unusable file reads empty.
TEST(HistoryStore, LoadingPickedRecords) {
  TempDir home;
  ScopedHome h(home.path());
  seed_history();
  auto ids = [](const std::vector<json>& list) {
    std::vector<json> out;
    for (const json& b : list) out.push_back(b.is_object() ? b.value("batchId", json()) : b);
    return out;
  };
  auto b1 = [](std::string_view text) {
    return may_hold_text(text, "batchId", [](std::string_view v) { return v == "b1"; });
  };
  // An id with escapes is picked too: only a parse can read it.
  EXPECT_EQ(ids(load_history_records(b1)), (std::vector<json>{"b1", "q\"uote", "b1"}));
  write(history_file_path(), "[{\"batchId\":\"b1\"},{x}]");
  EXPECT_TRUE(load_history_records(b1).empty());
}

TEST(HistoryStore, FailedWriteIsLoggedWithThePath) {
  TempDir dir;
  write(dir / "plain", "a regular file, not a folder");
  ScopedHome h(dir / "plain");
  const fs::path file = dir / "plain" / ".quorvane-history.json";
  ::testing::internal::CaptureStderr();
  append_history_batch(json{{"batchId", "b"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Quorvane] Failed to write the history file " + file.string() + ": "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(slurp(dir / "plain"), "a regular file, not a folder");
}

TEST(HistoryStore, UpdateKeepsConcurrentAppends) {
  TempDir home;
  ScopedHome h(home.path());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        append_history_batch(json{{"batchId", std::to_string(t) + "-" + std::to_string(i)}});
    });
  for (auto& t : ts) t.join();
  auto list = load_history();
  std::set<std::string> ids;
  for (auto& b : list) ids.insert(b["batchId"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(HistoryStore, TwoProcessesAppendingLoseNothing) {
  TempDir home;
  ScopedHome h(home.path());
  constexpr int kEach = 40;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) append_history_batch(json{{"batchId", "child-" + std::to_string(i)}});
    _exit(0);
  }
  for (int i = 0; i < kEach; ++i) append_history_batch(json{{"batchId", "parent-" + std::to_string(i)}});
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  auto list = load_history();
  std::set<std::string> ids;
  for (auto& b : list) ids.insert(b["batchId"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(list.size(), static_cast<size_t>(2 * kEach));
}

}  // namespace
}  // namespace qv
