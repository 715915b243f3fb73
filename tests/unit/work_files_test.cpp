// Work files: which names are ours, when their process counts as gone (ids are reused), the
// folders remembered for the next start, and the removal of this process's own at its end.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/fs.h"
#include "core/subprocess.h"
#include "core/work_files.h"
#include "engine/output/delivery.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wait.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::TempDir;
using testing::write;

TEST(WorkFiles, NamesAreReadStrictly) {
  const struct {
    const char* name;
    long pid;  // 0: not a work file
    long long ms;
  } rows[] = {
      {".photo.qv-tmp-4120-1700000000000.jpg", 4120, 1700000000000},
      {".photo.qv-tmp-4120-1700000000000-3.jpg", 4120, 1700000000000},
      {".quorvane-history.json.qv-tmp-7-1700000000000-12", 7, 1700000000000},
      {".0123456789abcdef.qv-tmp-9-0.mp4", 9, 0},
      {".a.b.qv-tmp-5-1.jpeg", 5, 1},
      {"photo.qv-tmp-4120-1700000000000.jpg", 0, 0},        // not hidden
      {".qv-tmp-4120-1700000000000.jpg", 0, 0},             // no stem
      {".photo.qv-tmp-4120.jpg", 0, 0},                     // no time
      {".photo.qv-tmp-4120-.jpg", 0, 0},                    // empty time
      {".photo.qv-tmp-0-1700000000000.jpg", 0, 0},          // no process 0
      {".photo.qv-tmp-x1-1700000000000.jpg", 0, 0},         // not digits
      {".photo.qv-tmp-4120-17000x.jpg", 0, 0},              // not digits
      {".photo.qv-tmp-4120-1700000000000-.jpg", 0, 0},      // empty counter
      {".photo.qv-tmp-4120-1700000000000.jpg.part", 0, 0},  // something after the extension
      {".photo.qv-tmp-4120-1700000000000.", 0, 0},          // an empty extension
      {".photo.qv-tmp-99999999999-1.jpg", 0, 0},            // no such process id
      {".photo.jpg", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parse_work_file_name(r.name);
    EXPECT_EQ(parsed.has_value(), r.pid != 0);
    EXPECT_EQ(is_work_file_name(r.name), r.pid != 0);
    if (!parsed || !r.pid) continue;
    EXPECT_EQ(parsed->pid, r.pid);
    EXPECT_EQ(parsed->ms, r.ms);
  }
}

// A child that has ended; with `reap` false it stays a zombie until reap_zombie.
pid_t ended_child(bool reap) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (reap) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return pid;
  }
  // Until the child has ended, it is a live process of ours.
  EXPECT_TRUE(testing::wait_until([&] {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat && stat->find(") Z ") != std::string::npos;
  }));
  return pid;
}

TEST(WorkFiles, AFileIsStaleWhenItsProcessIsGoneOrItsIdWasReused) {
  const long long now = now_ms();
  const long long long_ago = 1700000000000;  // before this machine started
  const pid_t gone = ended_child(true);
  const pid_t zombie = ended_child(false);
  const long parent = ::getppid(), self = ::getpid();
  const struct {
    const char* what;
    WorkFileName name;
    bool stale;
  } rows[] = {
      {"a process that has ended", {gone, now}, true},
      {"an ended process its parent has not reaped", {zombie, now}, true},
      {"a running process, made while it runs", {parent, now}, false},
      {"a running process that started after the file was made", {parent, long_ago}, true},
      {"this process", {self, now}, false},
      {"an earlier process of this process's id", {self, long_ago}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(work_file_is_stale(r.name), r.stale);
  }

  // The sweep of a folder goes by the same rule and counts the files that stay.
  TempDir t;
  const std::string tail = ".jpg";
  auto work = [&](long pid, long long ms) {
    return ".p.qv-tmp-" + std::to_string(pid) + "-" + std::to_string(ms) + tail;
  };
  for (const auto& r : rows) write(t / work(r.name.pid, r.name.ms), "x");
  write(t / "p.jpg", "x");
  // One this process has under way stays, even with a stamp older than its start (a clock step).
  const fs::path own_old = t / (".q.qv-tmp-" + std::to_string(self) + "-" + std::to_string(long_ago) + ".jpg");
  write(own_old, "x");
  note_work_file(own_old);
  fs::create_directories(t / work(gone, now + 1));  // a folder of that name is no work file
  std::size_t left = 99;
  EXPECT_EQ(remove_stale_work_files(t.path(), &left), 4u);
  EXPECT_EQ(left, 3u);
  EXPECT_TRUE(fs::exists(own_old));
  forget_work_file(own_old);
  EXPECT_TRUE(fs::exists(t / work(parent, now)));
  EXPECT_TRUE(fs::exists(t / work(self, now)));
  EXPECT_TRUE(fs::exists(t / "p.jpg"));
  EXPECT_TRUE(fs::is_directory(t / work(gone, now + 1)));
  int st = 0;
  ::waitpid(zombie, &st, 0);
}

TEST(WorkFiles, FoldersAreRememberedAndTheNextStartSweepsThem) {
  TempDir t;
  const fs::path list = t / "home" / kWorkFoldersFile;
  fs::create_directories(list.parent_path());
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  remember_work_folders_in(list);
  auto in_a = make_work_file(t / "a", "x", "jpg");
  auto in_a2 = make_work_file(t / "a", "y", "jpg");
  auto in_b = make_work_file(t / "b", "x", "png");
  ASSERT_TRUE(in_a.ok() && in_a2.ok() && in_b.ok());
  EXPECT_EQ(remembered_work_folders(list), (std::vector<fs::path>{t / "b", t / "a"}));
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What this process made and did not deliver goes at its end; nothing else does.
  write(t / "a" / "kept.jpg", "x");
  EXPECT_EQ(remove_own_work_files(), 3u);
  EXPECT_EQ(names_in(t / "a"), std::vector<std::string>{"kept.jpg"});
  EXPECT_EQ(names_in(t / "b"), std::vector<std::string>{});

  // A later process (here: this one starting afresh) sweeps the listed folders: a's stale file
  // goes and a leaves the list; b keeps a running process's file and stays on it.
  remember_work_folders_in(list);
  const pid_t gone = ended_child(true);
  const std::string stale = ".x.qv-tmp-" + std::to_string(gone) + "-" + std::to_string(now_ms()) + ".jpg";
  const std::string live = ".x.qv-tmp-" + std::to_string(::getppid()) + "-" + std::to_string(now_ms()) + ".jpg";
  write(t / "a" / stale, "x");
  write(t / "b" / stale, "x");
  write(t / "b" / live, "x");
  EXPECT_EQ(sweep_remembered_work_folders(list), 2u);
  EXPECT_EQ(names_in(t / "a"), std::vector<std::string>{"kept.jpg"});
  EXPECT_EQ(names_in(t / "b"), std::vector<std::string>{live});
  EXPECT_EQ(remembered_work_folders(list), std::vector<fs::path>{t / "b"});
  remember_work_folders_in(std::nullopt);
}

// Run by the test below in a process of its own: deliveries stop for good in it.
TEST(WorkFilesStopChild, Deliveries) {
  const char* dir = std::getenv("QV_STOP_DIR");
  if (!dir) GTEST_SKIP() << "only as the second process of the test below";
  const fs::path d(dir);
  auto delivered = make_work_file(d, "before", "jpg");
  auto pending = make_work_file(d, "pending", "jpg");
  ASSERT_TRUE(delivered.ok() && pending.ok());
  write(*delivered, "x");
  write(*pending, "x");
  DeliverySpec spec;
  spec.final_path = d / "before.jpg";
  ASSERT_TRUE(deliver_work_file(*delivered, spec).ok());

  stop_deliveries();
  EXPECT_TRUE(deliveries_stopped());
  spec.final_path = d / "pending.jpg";
  auto refused = deliver_work_file(*pending, spec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(make_work_file(d, "after", "jpg").ok());
  EXPECT_FALSE(open_new_work_file(d / ".after.qv-tmp-1-1.jpg").ok());
  EXPECT_EQ(remove_own_work_files(), 0u);
}

TEST(WorkFiles, AStopLetsNoOutputTakeItsNameAndMakesNoWorkFile) {
  TempDir t;
  ProcessOptions po;
  po.extra_env = {"QV_STOP_DIR=" + t.path().string()};
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  auto child = run_process({std::string(self, static_cast<std::size_t>(n)), "--gtest_filter=WorkFilesStopChild.*"}, po);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(child->success()) << child->out;
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"before.jpg"});
}

}  // namespace
}  // namespace qv
