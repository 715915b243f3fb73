// The encrypted user-info file: what reads as present or absent, the stored
// form, its permissions and key file, and writers that never expose a partial file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/fs.h"
#include "security/encrypted_text.h"
#include "services/user_info.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

using namespace qv;
using qv::testing::ScopedHome;
using qv::testing::TempDir;

namespace {

using qv::testing::mode_of;

const json kInfo = {
    {"user", {{"id", "u1"}, {"email", "a@b.c"}}}, {"refreshToken", "r"}, {"expiresAt", nullptr}, {"accessToken", "a"}};

}  // namespace

TEST(UserInfo, StandardFileWithAPerUserKey) {
  TempDir home;
  ScopedHome h(home.path());
  EXPECT_FALSE(read_user_info().has_value());  // nothing yet
  ASSERT_TRUE(write_user_info(kInfo).ok());
  EXPECT_EQ(read_user_info(), kInfo);

  const fs::path file = home / ".quorvane-userinfo";
  const fs::path key = home / ".quorvane-userinfo.key";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(key), 0600u);
  const std::string pass = read_file(key).value();
  ASSERT_EQ(pass.size(), 22u);

  // The stored form: one encrypted text of the compact JSON, members in byte order, no line end.
  const std::string content = read_file(file).value();
  EXPECT_EQ(content.find('\n'), std::string::npos);
  EXPECT_EQ(decrypt_text(content, pass).value(),
            R"({"accessToken":"a","expiresAt":null,"refreshToken":"r","user":{"email":"a@b.c","id":"u1"}})");

  // The key outlives rewrites and removals; only the file, its key and its lock file are left.
  ASSERT_TRUE(write_user_info(json{{"x", 1}}).ok());
  EXPECT_EQ(read_file(key).value(), pass);
  EXPECT_EQ(qv::testing::names_in(home.path()),
            (std::vector<std::string>{".quorvane-userinfo", ".quorvane-userinfo.key", ".quorvane-userinfo.lock"}));
  ASSERT_TRUE(delete_user_info().ok());
  EXPECT_FALSE(read_user_info().has_value());
  EXPECT_TRUE(delete_user_info().ok());  // a missing file is fine
  EXPECT_EQ(read_file(key).value(), pass);
}

TEST(UserInfo, WhatReadsAsPresentOrAbsent) {
  TempDir home;
  const std::string pass = "0123456789abcdefghijkl";
  UserInfoFile file(home / ".quorvane-userinfo", pass);
  auto store = [&](const std::string& content) { qv::testing::write(file.path(), content); };
  struct Case {
    const char* what;
    std::string content;
    std::optional<json> expected;
  } cases[] = {
      {"a valid text", encrypt_text(R"({"a":1})", pass), json{{"a", 1}}},
      {"white space around the JSON", encrypt_text(" \n{\"a\":1}\t ", pass), json{{"a", 1}}},
      {"a number", encrypt_text("42", pass), json(42)},
      {"null", encrypt_text("null", pass), json(nullptr)},
      {"a line end after the text", encrypt_text(R"({"a":1})", pass) + "\n", std::nullopt},
      {"a blank before the text", " " + encrypt_text(R"({"a":1})", pass), std::nullopt},
      {"not JSON", encrypt_text("hello", pass), std::nullopt},
      {"JSON and more", encrypt_text(R"({"a":1} x)", pass), std::nullopt},
      {"another passphrase", encrypt_text(R"({"a":1})", "zzzzzzzzzzzzzzzzzzzzzz"), std::nullopt},
      {"not UTF-8", "\xff\xfe", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    store(c.content);
    EXPECT_EQ(file.read(), c.expected) << c.what;
  }
  // A file that cannot be read is left as it was.
  store("garbage");
  EXPECT_FALSE(file.read().has_value());
  EXPECT_EQ(read_file(file.path()).value(), "garbage");
  // A fixed passphrase needs no key file.
  ASSERT_TRUE(file.write(json{{"b", 2}}).ok());
  EXPECT_FALSE(fs::exists(file.key_path()));
  EXPECT_EQ(decrypt_text(read_file(file.path()).value(), pass).value(), R"({"b":2})");
}

TEST(UserInfo, KeyFileProblems) {
  TempDir home;
  UserInfoFile file(home / ".quorvane-userinfo", std::nullopt);
  ASSERT_TRUE(file.write(kInfo).ok());
  const std::string pass = read_file(file.key_path()).value();
  // Without its key the file reads as absent; a broken key is replaced on the next write.
  fs::remove(file.key_path());
  EXPECT_FALSE(file.read().has_value());
  qv::testing::write(file.key_path(), "short");
  EXPECT_FALSE(file.read().has_value());
  ASSERT_TRUE(file.write(kInfo).ok());
  EXPECT_NE(read_file(file.key_path()).value(), pass);
  EXPECT_EQ(read_file(file.key_path())->size(), 22u);
  EXPECT_EQ(file.read(), kInfo);
}

TEST(UserInfo, FailedWriteKeepsTheOldFile) {
  TempDir home;
  UserInfoFile file(home / "sub" / ".quorvane-userinfo", "0123456789abcdefghijkl");
  auto st = file.write(kInfo);  // the folder does not exist
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error"), std::string::npos) << st.error();
  fs::create_directories(home / "sub");
  ASSERT_TRUE(file.write(kInfo).ok());
  set_rename_for_tests([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  EXPECT_FALSE(file.write(json{{"other", true}}).ok());
  set_rename_for_tests(nullptr);
  EXPECT_EQ(file.read(), kInfo);
  EXPECT_EQ(qv::testing::names_in(home / "sub"),
            (std::vector<std::string>{".quorvane-userinfo", ".quorvane-userinfo.lock"}));
}

TEST(UserInfo, ReplaceOnlyWhatWasRead) {
  TempDir home;
  UserInfoFile file(home / ".quorvane-userinfo", "0123456789abcdefghijkl");
  ASSERT_TRUE(file.write(kInfo).ok());
  EXPECT_TRUE(file.replace_if_unchanged(kInfo, json{{"v", 2}}).value());
  EXPECT_EQ(file.read(), json({{"v", 2}}));
  // Someone else's change since: nothing is written, nothing deleted.
  EXPECT_FALSE(file.replace_if_unchanged(kInfo, json{{"v", 3}}).value());
  EXPECT_FALSE(file.replace_if_unchanged(kInfo, std::nullopt).value());
  EXPECT_EQ(file.read(), json({{"v", 2}}));
  EXPECT_TRUE(file.replace_if_unchanged(json{{"v", 2}}, std::nullopt).value());
  EXPECT_FALSE(fs::exists(file.path()));
  EXPECT_FALSE(file.replace_if_unchanged(json{{"v", 2}}, json{{"v", 4}}).value());  // signed out meanwhile
  EXPECT_FALSE(fs::exists(file.path()));
}

TEST(UserInfo, ReadersNeverMeetAPartialFile) {
  TempDir home;
  UserInfoFile file(home / ".quorvane-userinfo", std::nullopt);
  const json a = {{"accessToken", std::string(3000, 'a')}, {"user", {{"id", "A"}}}};
  const json b = {{"accessToken", std::string(50, 'b')}, {"user", {{"id", "B"}}}};
  ASSERT_TRUE(file.write(a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        auto v = file.read();
        if (!v || (*v != a && *v != b)) ++bad;
        ++reads;
      }
    });
  std::thread other_writer([&] {
    for (int i = 0; i < 100; ++i) (void)file.write(i % 2 ? a : b);
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(file.write(i % 2 ? b : a).ok());
  other_writer.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST(UserInfo, FirstWritesOfTwoProcessesShareOneKey) {
  // Both processes find no key; the lock makes the second use the key the first made.
  for (int round = 0; round < 10; ++round) {
    TempDir home;
    const fs::path path = home / ".quorvane-userinfo";
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
      kids[k] = fork();
      if (kids[k] == 0) {
        UserInfoFile f(path, std::nullopt);
        _exit(f.write(json{{"writer", k}}).ok() ? 0 : 1);
      }
    }
    for (pid_t kid : kids) {
      int status = 0;
      waitpid(kid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto v = UserInfoFile(path, std::nullopt).read();
    ASSERT_TRUE(v.has_value()) << "round " << round;
    EXPECT_TRUE(*v == json({{"writer", 0}}) || *v == json({{"writer", 1}}));
  }
}
