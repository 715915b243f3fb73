// One desktop program per user and home folder: where its lock and socket lie, a later start
// handing its arguments over, a program that is ending or gone, and what a gone one left.
#include "startup/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

// An environment variable set for the scope, and put back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(SingleInstance, TheLockAndSocketLieInAFolderOfTheUsersAlone) {
  TempDir t;
  fs::create_directories(t / "home");
  fs::create_directory_symlink(t / "home", t / "home-link");
  ScopedEnv tmp("TMPDIR", (t / "tmp").c_str());
  fs::create_directories(t / "tmp");
  {
    SCOPED_TRACE("a runtime folder");
    fs::create_directories(t / "run");
    ::chmod((t / "run").c_str(), 0700);
    ScopedEnv xdg("XDG_RUNTIME_DIR", (t / "run").c_str());
    auto p = instance_paths(t / "home");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->lock.parent_path(), t / "run");
    EXPECT_EQ(p->socket.parent_path(), t / "run");
    EXPECT_EQ(p->lock.extension(), ".lock");
    EXPECT_EQ(p->socket.extension(), ".sock");
    // The same home under another spelling is the same program; another home another one.
    EXPECT_EQ(instance_paths(t / "home-link")->lock, p->lock);
    EXPECT_NE(instance_paths(t / "other")->lock, p->lock);
  }
  const fs::path own = t / "tmp" / ("quorvane-" + std::to_string(::geteuid()));
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/run", "/no/such/folder"}) {
    SCOPED_TRACE(xdg ? xdg : "no runtime folder");
    ScopedEnv x("XDG_RUNTIME_DIR", xdg);
    auto p = instance_paths(t / "home");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->lock.parent_path(), own);
    EXPECT_EQ(testing::mode_of(own), 0700u);
  }
  {
    SCOPED_TRACE("a runtime folder open to others, and a temp folder of ours open to others");
    fs::create_directories(t / "open");
    ::chmod((t / "open").c_str(), 0755);
    ScopedEnv x("XDG_RUNTIME_DIR", (t / "open").c_str());
    ::chmod(own.c_str(), 0777);
    auto p = instance_paths(t / "home");
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().find("is not a folder of this user's alone"), std::string::npos) << p.error();
  }
}

struct Started {
  std::mutex m;
  std::vector<std::vector<std::string>> handed;
};

TEST(SingleInstance, ALaterStartHandsItsArgumentsOverAndTheRunningOneTakesThem) {
  TempDir t;
  const InstancePaths paths{t / "q.lock", t / "q.sock"};
  auto first = claim_instance(paths, {"quorvane"});
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::Running) << first.error;
  ASSERT_TRUE(first.server);
  EXPECT_TRUE(first.error.empty()) << first.error;
  Started started;
  std::atomic<bool> ending{false};
  first.server->serve([&](const std::vector<std::string>& args) {
    if (ending) return false;
    std::lock_guard<std::mutex> l(started.m);
    started.handed.push_back(args);
    return true;
  });
  const std::vector<std::string> args = {"/usr/bin/quorvane", "--flag", "a file name", "", "\xff\xfe bytes"};
  auto second = claim_instance(paths, args, std::chrono::seconds(20));
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::HandedOver) << second.error;
  EXPECT_FALSE(second.server);
  {
    std::lock_guard<std::mutex> l(started.m);
    ASSERT_EQ(started.handed.size(), 1u);
    EXPECT_EQ(started.handed[0], args);
  }
  // Ending: a start is not taken up, and waits for the lock while its patience lasts.
  ending = true;
  auto third = claim_instance(paths, {"q"}, std::chrono::milliseconds(700));
  EXPECT_EQ(third.outcome, InstanceClaim::Outcome::Unanswered);
  EXPECT_NE(third.error.find("does not answer"), std::string::npos) << third.error;
  // Closed, then gone: the start waiting meanwhile is the program next, and nothing was handed over.
  first.server->close();
  EXPECT_FALSE(fs::exists(paths.socket));
  std::thread gone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first.server.reset();
  });
  auto next = claim_instance(paths, {"q"}, std::chrono::seconds(20));
  gone.join();
  EXPECT_EQ(next.outcome, InstanceClaim::Outcome::Running) << next.error;
  ASSERT_TRUE(next.server);
  std::lock_guard<std::mutex> l(started.m);
  EXPECT_EQ(started.handed.size(), 1u);
}

TEST(SingleInstance, WhatAGoneProgramLeftStopsNoStart) {
  TempDir t;
  const InstancePaths paths{t / "q.lock", t / "q.sock"};
  // The lock file and a socket file stay behind a program that was killed.
  testing::write(paths.lock, "");
  testing::write(paths.socket, "");
  auto claim = claim_instance(paths, {"q"}, std::chrono::seconds(5));
  ASSERT_EQ(claim.outcome, InstanceClaim::Outcome::Running) << claim.error;
  EXPECT_TRUE(claim.error.empty()) << claim.error;
  // A lock that cannot be had at all does not keep the program from running.
  claim.server.reset();
  const InstancePaths nowhere{t / "missing" / "q.lock", t / "missing" / "q.sock"};
  auto unguarded = claim_instance(nowhere, {"q"}, std::chrono::seconds(5));
  EXPECT_EQ(unguarded.outcome, InstanceClaim::Outcome::Running);
  EXPECT_FALSE(unguarded.server);
  EXPECT_NE(unguarded.error.find("Cannot tell whether the program already runs"), std::string::npos);
}

}  // namespace
}  // namespace qv
