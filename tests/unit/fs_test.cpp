/*
 * Runs the file helpers against a real file system and checks what they leave behind: content,
 * permission bits, error texts and stray work files. The tests that write files do so in a
 * temporary folder of their own, where atomic_write usually prepares the file and read_file or
 * stat inspects the result. HOME, the umask and the rename hook belong to the whole process; the
 * last two are put back before any assertion that could leave the test early.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "core/fs.h"
#include "unit/support/temp_dir.h"

using namespace qv;

TEST(Fs, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

TEST(Fs, HomeDirOrDot) {
  qv::testing::TempDir d;
  {
    qv::testing::ScopedHome h(d.path());
    EXPECT_EQ(home_dir_or_dot(), d.path());
    EXPECT_EQ(user_file(".quorvane-x"), d.path() / ".quorvane-x");
  }
  // Copied into a string at once, because the pointer from getenv may no longer hold after the
  // environment changes.
  std::string old = getenv("HOME") ? getenv("HOME") : "";
  unsetenv("HOME");
  fs::path fallback = home_dir_or_dot();  // the password database (root has one here)
  EXPECT_FALSE(fallback.empty());
  setenv("HOME", "", 1);
  EXPECT_EQ(home_dir_or_dot(), fallback);
  if (!old.empty()) setenv("HOME", old.c_str(), 1);
}

TEST(Fs, ReadFileMissingMeansNone) {
  qv::testing::TempDir d;
  EXPECT_FALSE(read_file(d / "missing").has_value());
  // A folder may give no value or an empty string; only real content would fail.
  EXPECT_FALSE(read_file(d.path()).has_value() && !read_file(d.path())->empty());
}

TEST(Fs, AtomicWriteReplacesWhole) {
  qv::testing::TempDir d;
  fs::path f = d / "state.json";
  ASSERT_TRUE(atomic_write(f, "first").ok());
  ASSERT_TRUE(atomic_write(f, "second, longer").ok());
  EXPECT_EQ(read_file(f).value(), "second, longer");
  ASSERT_TRUE(atomic_write(f, "").ok());
  EXPECT_EQ(read_file(f).value(), "");
  // No work file stays behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(d.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1);
}

TEST(Fs, AtomicWriteSecretMode) {
  qv::testing::TempDir d;
  fs::path f = d / "secret";
  ASSERT_TRUE(atomic_write(f, "k", 0600).ok());
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Rewriting keeps the mode.
  ASSERT_TRUE(atomic_write(f, "k2").ok());
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Fs, FailedRenameKeepsOldContent) {
  qv::testing::TempDir d;
  fs::path f = d / "history.json";
  ASSERT_TRUE(atomic_write(f, "old").ok());
  set_rename_for_tests([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  auto st = atomic_write(f, "new");
  set_rename_for_tests(nullptr);
  ASSERT_FALSE(st.ok());
  // EIO is 5 on Linux. Removing the work file must not replace the error of the failed rename.
  EXPECT_NE(st.error().find("(os error 5)"), std::string::npos);
  EXPECT_EQ(read_file(f).value(), "old");
  int n = 0;
  for (auto& e : fs::directory_iterator(d.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1) << "the work file is removed";
  // A target that is a folder fails and is left alone.
  fs::create_directories(d / "dir/inner");
  EXPECT_FALSE(atomic_write(d / "dir", "x").ok());
  EXPECT_TRUE(fs::is_directory(d / "dir/inner"));
  // A missing parent folder fails cleanly.
  EXPECT_FALSE(atomic_write(d / "nope/f", "x").ok());
}

TEST(Fs, ReadFileBytesWithALimit) {
  qv::testing::TempDir d;
  fs::path f = d / "ten";
  ASSERT_TRUE(atomic_write(f, "0123456789").ok());
  struct Case {
    // A limit of 0 means no limit. `complete` is false only when bytes were left over: 4 cuts the
    // ten bytes to "0123", while 10 fits exactly and counts as complete.
    std::size_t limit;
    std::string bytes;
    bool complete;
  } cases[] = {{0, "0123456789", true}, {4, "0123", false}, {10, "0123456789", true}, {11, "0123456789", true}};
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a call that never sets it fails.
    bool complete = !c.complete;
    auto r = read_file_bytes(f, c.limit, &complete);
    ASSERT_TRUE(r.ok()) << c.limit;
    EXPECT_EQ(*r, c.bytes) << c.limit;
    EXPECT_EQ(complete, c.complete) << c.limit;
  }
  auto missing = read_file_bytes(d / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(read_file_bytes(d.path()).ok()) << "a folder is no file";
}

TEST(Fs, CopyBytesAndWriteAll) {
  qv::testing::TempDir d;
  std::string big(3 << 20, 'x');
  // Marks every 4093rd byte with the low byte of its position: 4093 gives 0xFD, 8186 gives 0xFA.
  // The step does not line up with blocks of 4096, so a lost or swapped block changes the content.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  ASSERT_TRUE(atomic_write(d / "src", big).ok());
  int in = ::open((d / "src").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((d / "dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // Moves the write offset to 5, so the copy has to continue there and not start over at 0.
  ASSERT_TRUE(write_all(out, "head:").ok());
  ASSERT_TRUE(copy_bytes(in, out).ok());
  ::close(in);
  ::close(out);
  EXPECT_EQ(read_file(d / "dst").value(), "head:" + big);
  // A full disk is the system's error.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    auto st = write_all(full, "x");
    ::close(full);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("(os error 28)"), std::string::npos);
  }
}

TEST(Fs, AtomicWriteUnderTheUmask) {
  qv::testing::TempDir d;
  fs::path f = d / "out.jpg";
  ASSERT_TRUE(atomic_write(f, "old", 0600).ok());
  const mode_t old_mask = ::umask(027);
  AtomicWriteOptions options;
  options.keep_mode = false;
  options.sync = false;
  auto st = atomic_write(f, "new", options);
  ::umask(old_mask);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(read_file(f).value(), "new");
  struct stat s {};
  ASSERT_EQ(stat(f.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0640u) << "0644 under the umask, not the old file's 0600";
  int n = 0;
  for (auto& e : fs::directory_iterator(d.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1);
}

TEST(Fs, TwoProcessesAppendingUnderTheLockLoseNothing) {
  qv::testing::TempDir d;
  fs::path f = d / "shared.txt";
  const int per_process = 150;
  auto append_many = [&](char tag) {
    for (int i = 0; i < per_process; ++i) {
      // The lock covers reading, appending and replacing as one step. Without it both processes
      // could read the same text, and the later write would drop the other's line. It is released
      // at the end of each round, so the two can alternate.
      FileLock lock(f);
      std::string s = read_file(f).value_or("");
      s += tag;
      s += std::to_string(i) + "\n";
      if (!atomic_write(f, s).ok()) _exit(2);
    }
  };
  pid_t a = fork();
  if (a == 0) {
    append_many('a');
    // Ends the child without running the rest of the test program or its exit handlers.
    _exit(0);
  }
  pid_t b = fork();
  if (b == 0) {
    append_many('b');
    _exit(0);
  }
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  std::istringstream in(read_file(f).value());
  std::string line;
  int na = 0, nb = 0;
  while (std::getline(in, line)) (line[0] == 'a' ? na : nb)++;
  EXPECT_EQ(na, per_process);
  EXPECT_EQ(nb, per_process);
}

TEST(Fs, Utf8Helpers) {
  EXPECT_EQ(to_lower_utf8("PHOTO.JPG"), "photo.jpg");
  EXPECT_EQ(to_lower_utf8("ÄÖÜ"), "äöü");
  // The last letter leaves its block: U+0178 lowers to U+00FF, so a fixed offset between upper and
  // lower case is not enough.
  EXPECT_EQ(to_lower_utf8("ĀĹŸ"), "āĺÿ");
  EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(is_valid_utf8("żółw"));
  // C0 80 is an overlong form of the zero byte, which UTF-8 forbids.
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
}

TEST(Fs, PrivateTempDir) {
  auto d = private_temp_dir();
  ASSERT_TRUE(d.ok());
  struct stat st {};
  ASSERT_EQ(stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(private_temp_dir().value(), *d);
}

TEST(Fs, IsWithinPathComparesWholeComponents) {
  // "/a/bc/d" begins with the text "/a/b" but not with the component "b", so it is outside.
  // "/a/./b/../b/c" is inside once its dots are resolved, and an empty base contains nothing.
  const struct {
    const char* path;
    const char* base;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},          {"/a/b/c.jpg", "/a/b/", true}, {"/a/b/", "/a/b", true},
      {"/a/./b/../b/c", "/a/b", true}, {"/a/bc/d", "/a/b", false},    {"/a", "/a/b", false},
      {"/x/b", "/a/b", false},         {"a/b", "/a/b", false},        {"/a/b", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within_path(c.path, c.base), c.within) << c.path << " in " << c.base;
}
