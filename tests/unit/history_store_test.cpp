// The history file: appends, what the store adds, unreadable files, and two
// processes appending at once.
#include "commands/history/history_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "core/fs.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::ScopedHome;
using testing::TempDir;

std::string file_text(const fs::path& p) { return read_file(p).value_or("<missing>"); }
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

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
  std::string text = file_text(home / ".quorvane-history.json");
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
      {"syntax", "[{\"a\":"},
      {"invalid utf-8", std::string("[\"\xff\xfe\"]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedHome h(home.path());
    fs::path file = home / ".quorvane-history.json";
    put(file, c.content);
    EXPECT_TRUE(load_history().empty());
    EXPECT_EQ(file_text(file), c.content);  // reading never changes it
    append_history_batch(json{{"batchId", "b"}});
    ASSERT_EQ(load_history().size(), 1u);
    int aside = 0;
    for (auto& e : fs::directory_iterator(home.path())) {
      if (e.path().filename().string().rfind(".quorvane-history.json.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(file_text(e.path()), c.content);
      }
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST(HistoryStore, FailedWriteIsLoggedWithThePath) {
  TempDir dir;
  put(dir / "plain", "a regular file, not a folder");
  ScopedHome h(dir / "plain");
  const fs::path file = dir / "plain" / ".quorvane-history.json";
  ::testing::internal::CaptureStderr();
  append_history_batch(json{{"batchId", "b"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Quorvane] Failed to write the history file " + file.string() + ": "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(file_text(dir / "plain"), "a regular file, not a folder");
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
