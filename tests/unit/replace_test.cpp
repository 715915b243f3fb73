/*
 * Runs replace_file and copy_file_replacing on real files in a temporary directory, then checks
 * which contents, modes and names are left. The fixture starts with a finished work file holding
 * NEW and a target holding OLD, so one read tells which of the two a path now holds. Failures come
 * from the hooks in replace_ops(), which a test swaps for its own and TearDown puts back. The
 * FileTimes tests make their own directory and set known times before they call copy_file_times.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "engine/file_times.h"
#include "engine/output/replace_file.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

namespace stdfs = std::filesystem;
using qv::testing::TempDir;

using qv::testing::slurp;
using qv::testing::write;

using qv::testing::names_in;

class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A work file of this process, made now: no sweep of stale work files takes it.
    work = dir / (".photo.qv-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(qv::now_ms()) + ".jpg");
    target = dir / "photo.jpg";
    write(work, "NEW");
    write(target, "OLD");
  }
  // The hook from fail_renames captures this, so it must be gone before the fixture is destroyed.
  void TearDown() override { reset_replace_ops(); }
  TempDir dir;
  stdfs::path work, target;
  std::vector<std::pair<std::string, std::string>> renames;
  // Records every rename; fails the first `fail_first` of them with `err`.
  void fail_renames(int fail_first, int err = EXDEV) {
    // Keeps whatever hook is installed now, so a second call wraps the first: a rename the outer
    // one lets through reaches the inner one, which records and counts it again.
    auto real = replace_ops().rename;
    replace_ops().rename = [this, real, fail_first, err, n = 0](const char* a, const char* b) mutable {
      renames.emplace_back(a, b);
      if (n++ < fail_first) {
        errno = err;
        return -1;
      }
      return real(a, b);
    };
  }
};

TEST_F(Replace, EqualPathsChangeNothing) {
  // Spelled dir//./photo.jpg, this differs as text but names the same file. Copying it onto itself
  // and then removing the source would lose it.
  const stdfs::path same = stdfs::path(dir.path().string() + "//./" + target.filename().string());
  ASSERT_TRUE(replace_file(target, same).ok());
  EXPECT_EQ(slurp(target), "OLD");
  EXPECT_EQ(slurp(work), "NEW");
}

TEST_F(Replace, RenameReplacesWithTheWorkFilesMode) {
  // The delivery gives the work file the source's bits; the file it replaces has no say.
  chmod(target.c_str(), 0640);
  // A rename keeps the inode and its bits, so 0600 must come out where 0640 was.
  chmod(work.c_str(), 0600);
  ASSERT_TRUE(replace_file(work, target).ok());
  EXPECT_EQ(slurp(target), "NEW");
  EXPECT_FALSE(stdfs::exists(work));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A target that does not exist yet is simply created.
  write(work, "FRESH");
  ASSERT_TRUE(replace_file(work, dir / "new.jpg").ok());
  EXPECT_EQ(slurp(dir / "new.jpg"), "FRESH");
}

TEST_F(Replace, FailedRenameCopiesBesideTheTargetAndRenamesThat) {
  fail_renames(1);
  ASSERT_TRUE(replace_file(work, target).ok());
  EXPECT_EQ(slurp(target), "NEW");
  EXPECT_FALSE(stdfs::exists(work)) << "the work file is removed after the copy";
  // Attempt 0 is work to target and fails with EXDEV; attempt 1 moves the finished copy into
  // place.
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(stdfs::path(renames[1].first).parent_path(), dir.path()) << "the copy sits beside the target";
  EXPECT_EQ(renames[1].second, target.string());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
}

TEST_F(Replace, WhenEveryRenameFailsTheOldFileStaysWhole) {
  // With 100 failures to give, the rename of the copy fails as well as the first one. EBUSY is
  // error 16 on Linux.
  fail_renames(100, EBUSY);
  const Status st = replace_file(work, target);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 16)"), std::string::npos) << st.error();
  EXPECT_EQ(slurp(target), "OLD");
  EXPECT_EQ(slurp(work), "NEW") << "the finished work file stays";
  // Two names also mean that the copy beside the target was cleaned up.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{work.filename().string(), "photo.jpg"}));
}

TEST_F(Replace, CopyThatCannotStartOrFailsPartWayLeavesTheTarget) {
  fail_renames(1);
  auto real_open = replace_ops().open;
  // No room beside the target.
  replace_ops().open = [real_open](const char* p, int flags, unsigned mode) {
    // O_CREAT marks the open that makes the copy; other opens go to the real call. EACCES is error
    // 13.
    if (flags & O_CREAT) {
      errno = EACCES;
      return -1;
    }
    return real_open(p, flags, mode);
  };
  Status st = replace_file(work, target);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 13)"), std::string::npos) << st.error();
  EXPECT_EQ(slurp(target), "OLD");
  EXPECT_EQ(slurp(work), "NEW");

  // The disk fills up during the copy.
  renames.clear();
  // The earlier hook has spent its one failure, so a new one is needed to force the copy again.
  fail_renames(1);
  replace_ops().open = [real_open](const char* p, int flags, unsigned mode) {
    // This open succeeds, but Linux fails writes to /dev/full with ENOSPC, error 28, so the error
    // comes during the copy and not at its start.
    if (flags & O_CREAT) return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    return real_open(p, flags, mode);
  };
  st = replace_file(work, target);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 28)"), std::string::npos) << st.error();
  EXPECT_EQ(slurp(target), "OLD");
  EXPECT_EQ(slurp(work), "NEW");
  EXPECT_EQ(renames.size(), 1u) << "nothing half-written was renamed into place";
}

TEST_F(Replace, DirectoryInTheWayIsAnErrorAndNothingIsLost) {
  stdfs::remove(target);
  stdfs::create_directories(target / "inside");
  const Status st = replace_file(work, target);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(stdfs::is_directory(target / "inside"));
  EXPECT_EQ(slurp(work), "NEW");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{work.filename().string(), "photo.jpg"}));
}

TEST_F(Replace, AcrossFileSystems) {
  const stdfs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  // A real EXDEV needs two devices; with equal st_dev values the plain rename would succeed and
  // the fallback would go untested.
  if (stat(shm.c_str(), &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  char tmpl[] = "/dev/shm/qvtest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const stdfs::path other = stdfs::path(tmpl) / "work.jpg";
  write(other, "FROM ELSEWHERE");
  // EXPECT, not ASSERT, so that a failure still reaches remove_all: this directory lies outside
  // dir and is not removed with it.
  EXPECT_TRUE(replace_file(other, target).ok());
  EXPECT_EQ(slurp(target), "FROM ELSEWHERE");
  EXPECT_FALSE(stdfs::exists(other));
  stdfs::remove_all(tmpl);
}

TEST_F(Replace, CopyFileReplacingTakesTheSourcesMode) {
  // A copy onto an existing name takes the bits of what it copies, not of what it replaces.
  chmod(target.c_str(), 0666);
  chmod(work.c_str(), 0600);
  ASSERT_TRUE(copy_file_replacing(work, target).ok());
  EXPECT_EQ(slurp(target), "NEW");
  EXPECT_EQ(slurp(work), "NEW");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

timespec ts(long s, long ns) { return timespec{s, ns}; }

TEST(FileTimes, AccessAndModificationTimesAreCopied) {
  TempDir dir;
  write(dir / "src", "S");
  write(dir / "out", "O");
  // utimensat takes the access time first, then the modification time. The two differ in seconds
  // and nanoseconds, so a swap or lost precision would show.
  const timespec times[2] = {ts(1500000000, 123456789), ts(1400000000, 987654321)};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
  ASSERT_TRUE(copy_file_times(dir / "src", dir / "out").ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

TEST(FileTimes, ReadOnlyOutputGetsTheTimesAndStaysReadOnly) {
  TempDir dir;
  write(dir / "src", "S");
  write(dir / "out", "O");
  const timespec times[2] = {ts(1000000000, 0), ts(1100000000, 0)};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
  // An owner may set the times of a file without write permission, but opening it for writing
  // would fail unless the test runs as root.
  chmod((dir / "out").c_str(), 0444);
  ASSERT_TRUE(copy_file_times(dir / "src", dir / "out").ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST(FileTimes, MissingSourceOrOutputSucceedsWithoutAChange) {
  TempDir dir;
  write(dir / "out", "O");
  const timespec times[2] = {ts(1200000000, 0), ts(1200000000, 0)};
  // A fixed past time, so that any touch of the output would show.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "out").c_str(), times, 0), 0);
  EXPECT_TRUE(copy_file_times(dir / "missing", dir / "out").ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_TRUE(copy_file_times(dir / "out", dir / "missing").ok());
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
}

TEST(DirOrHomeOrDot, GivenFolderElseHome) {
  TempDir dir;
  qv::testing::ScopedHome home(dir.path());
  EXPECT_EQ(dir_or_home_or_dot(stdfs::path("/srv/x")), stdfs::path("/srv/x"));
  EXPECT_EQ(dir_or_home_or_dot(std::nullopt), dir.path());
  // An empty path counts as no folder given, just like nullopt.
  EXPECT_EQ(dir_or_home_or_dot(stdfs::path()), dir.path());
}

}  // namespace
}  // namespace qv
