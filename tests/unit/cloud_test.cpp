/*
 * Tests how cloud-synced files are recognised, copied to a local temporary file and cleaned up
 * again, mostly on real files in a temporary folder. A path is first judged by its text, then the
 * file is probed, and the facts found lead to the placeholder decision; the tests cover each stage
 * alone and then the whole through the bridge commands. The first part defines libc's file
 * functions anew, each counting its call and passing it on to the real one. A test resets the
 * counter, switches counting on for one command and off again, then compares the count. Tests that
 * make hydrated copies point TMPDIR at their own folder first.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bridge/bridge.h"
#include "commands/cloud/cloud.h"
#include "core/fs.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

// File-system calls made while `fs_counting` is on, by any thread: these stand in for libc's
// entry points (which they call).
std::atomic<bool> fs_counting{false};
// Atomic because the counted command may do its file work on several threads. It has to be set
// back to 0 before each measured stretch.
std::atomic<int> fs_calls{0};

namespace {
// RTLD_NEXT searches the libraries loaded after this program, so it finds libc's function and not
// the wrapper of the same name, which would call itself without end. Each wrapper keeps the
// pointer in a local static, looked up at its first call and initialised safely across threads.
template <class Fn>
Fn libc_function(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
// Calls outside a measured stretch, such as those of the test's own setup, pass through uncounted.
void count_fs_call() {
  if (fs_counting.load()) ++fs_calls;
}
mode_t mode_argument(int flags, va_list ap) {
  // The caller passes a mode only with O_CREAT or O_TMPFILE, and reading an argument that was not
  // passed is undefined. O_TMPFILE includes the bits of O_DIRECTORY, so the whole mask is
  // compared; a simple & would also match an ordinary folder open.
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto real = libc_function<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  count_fs_call();
  // The mode is handed on in each case. Without a creating flag it is 0 and the real function
  // ignores it.
  return real(path, flags, mode);
}
extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const auto real = libc_function<int (*)(int, const char*, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  count_fs_call();
  return real(dir, path, flags, mode);
}
extern "C" int stat(const char* path, struct stat* st) noexcept {
  static const auto real = libc_function<int (*)(const char*, struct stat*)>("stat");
  count_fs_call();
  return real(path, st);
}
extern "C" int lstat(const char* path, struct stat* st) noexcept {
  static const auto real = libc_function<int (*)(const char*, struct stat*)>("lstat");
  count_fs_call();
  return real(path, st);
}
extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) noexcept {
  static const auto real = libc_function<int (*)(int, const char*, struct stat*, int)>("fstatat");
  count_fs_call();
  return real(dir, path, st, flags);
}
extern "C" int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) noexcept {
  static const auto real = libc_function<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
  count_fs_call();
  return real(dir, path, flags, mask, st);
}
extern "C" int access(const char* path, int how) noexcept {
  static const auto real = libc_function<int (*)(const char*, int)>("access");
  count_fs_call();
  return real(path, how);
}
extern "C" DIR* opendir(const char* path) {
  static const auto real = libc_function<DIR* (*)(const char*)>("opendir");
  count_fs_call();
  return real(path);
}

namespace fs = std::filesystem;
using qv::json;
using qv::PlaceholderFacts;
using qv::testing::TempDir;
using qv::testing::write;
using namespace std::chrono_literals;

namespace {

using qv::testing::slurp;

// Points TMPDIR at a folder of the test for the scope.
class ScopedTmp {
 public:
  // TMPDIR belongs to the whole process, so the old value is copied before setenv, which may
  // invalidate the pointer from getenv. had_ tells an unset variable from an empty one, so the
  // destructor can restore either state exactly.
  explicit ScopedTmp(const fs::path& p) {
    if (const char* t = std::getenv("TMPDIR")) old_ = t, had_ = true;
    setenv("TMPDIR", p.c_str(), 1);
  }
  ~ScopedTmp() {
    if (had_) setenv("TMPDIR", old_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// These commands run without an app, hence the null pointer. A failure is recorded and null is
// returned, so the caller's comparison goes on without touching a failed result. Tests that expect
// an error call dispatch_sync themselves.
json call(const std::string& name, const json& args) {
  auto r = qv::dispatch_sync(nullptr, name, args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json();
}

}  // namespace

TEST(CloudTest, SyncPathByText) {
  // A marker matches anywhere in the path and in any letter case. The one for Mobile Documents
  // contains a forward slash, so the same folder with a backslash does not match, and "drop box"
  // with a space is not Dropbox. In the last row the literal is split because the D of Dropbox is
  // a hex digit and would be read as part of \xff; the row shows that an invalid byte does not
  // stop the match.
  struct Case {
    std::string path;
    bool cloud;
  } cases[] = {
      {"C:\\Users\\a\\OneDrive\\x.jpg", true},
      {"/home/a/ONEDRIVE/x.jpg", true},
      {"/home/a/Dropbox/p.png", true},
      {"/home/a/Google Drive/p.png", true},
      {"/home/a/GoogleDrive/p.png", true},
      {"/Users/a/Pictures/iCloudPhotos/p.heic", true},
      {"/home/a/Box Sync/p.png", true},
      {"/home/a/MEGA Sync/p.png", true},
      {"D:\\Library/Mobile Documents\\a.png", true},
      {"D:\\Library\\Mobile Documents\\a.png", false},
      {"/home/a/Library/Mobile Documents/a.png", true},
      {"/home/a/Pictures/x.jpg", false},
      {"C:\\Temp\\x.jpg", false},
      {"/home/a/drop box/x.jpg", false},
      {"/home/a/\u0130CLOUD/x.jpg", true},  // İ lowers to a plain i, as the page takes it too
      {"/home/a/\xff"
       "Dropbox/x.jpg",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::is_cloud_sync_path(c.path), c.cloud) << c.path;
}

TEST(CloudTest, PlaceholderDecisionTable) {
  // Attribute bits stand in for the platforms that have them; read errors are errno values.
  struct Case {
    const char* what;
    // The rows fill in, in order: whether the file exists, its attribute bits, whether the path
    // lies in a cloud folder, and the read error. An empty error means no failed read, while 0
    // means a read that failed without a system code.
    PlaceholderFacts facts;
    // The folder matters for a missing file, a reparse point and an ordinary read error such as
    // EACCES. The recall and offline bits, and errors that mean the other end is gone, such as
    // ENOTCONN, count in any folder.
    bool placeholder;
  } cases[] = {
      {"missing in a cloud folder", {false, 0, true, std::nullopt}, true},
      {"missing elsewhere", {false, 0, false, std::nullopt}, false},
      {"recall on data access anywhere", {true, 0x400000, false, std::nullopt}, true},
      {"recall on open", {true, 0x40000, false, std::nullopt}, true},
      {"offline", {true, 0x1000, false, std::nullopt}, true},
      {"reparse point in cloud folder, unreadable", {true, 0x400, true, EIO}, true},
      {"reparse point in cloud folder, readable", {true, 0x400, true, std::nullopt}, false},
      {"reparse point elsewhere, readable", {true, 0x400, false, std::nullopt}, false},
      {"local file in a cloud folder", {true, 0, true, std::nullopt}, false},
      {"unreadable in a cloud folder", {true, 0, true, EACCES}, true},
      {"sync daemon gone", {true, 0, false, ENOTCONN}, true},
      {"host down", {true, 0, false, EHOSTDOWN}, true},
      {"timed out", {true, 0, false, ETIMEDOUT}, true},
      {"link severed", {true, 0, false, ENOLINK}, true},
      {"access denied elsewhere", {true, 0, false, EACCES}, false},
      {"EINVAL is not a Windows code 22", {true, 0, false, EINVAL}, false},
      {"a failure without an OS code", {true, 0, false, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::decide_cloud_placeholder(c.facts), c.placeholder) << c.what;
}

TEST(CloudTest, PlaceholderOnRealFiles) {
  TempDir tmp;
  write(tmp / "Dropbox" / "local.jpg", "data");
  // An empty file gives the probe zero bytes without an error, and that must not be taken for a
  // failed read.
  write(tmp / "Dropbox" / "empty.jpg", "");
  write(tmp / "plain" / "x.jpg", "data");
  // The FIFO's name contains OneDrive, so the path counts as a cloud path and the file is probed.
  // A plain blocking open for reading would hang here.
  ASSERT_EQ(mkfifo((tmp / "OneDrive-fifo.jpg").c_str(), 0600), 0);
  // Nothing was created under this path. Missing in a cloud folder means a placeholder, while the
  // equally missing file under Temp on the next line does not.
  EXPECT_TRUE(qv::is_cloud_placeholder((tmp / "OneDrive" / "x.jpg").string()));
  EXPECT_FALSE(qv::is_cloud_placeholder((tmp / "Temp" / "x.jpg").string()));
  EXPECT_FALSE(qv::is_cloud_placeholder((tmp / "Dropbox" / "local.jpg").string()));
  EXPECT_FALSE(qv::is_cloud_placeholder((tmp / "Dropbox" / "empty.jpg").string()));
  EXPECT_FALSE(qv::is_cloud_placeholder((tmp / "plain" / "x.jpg").string()));
  // A FIFO has no writer: the probe must not wait for one.
  EXPECT_FALSE(qv::is_cloud_placeholder((tmp / "OneDrive-fifo.jpg").string()));

  // The first path is listed twice and is expected twice: the answer keeps the order and the
  // duplicates of the request.
  json r = call("check_cloud_files", {{"filePaths",
                                       {(tmp / "OneDrive" / "x.jpg").string(), (tmp / "plain" / "x.jpg").string(),
                                        (tmp / "OneDrive" / "x.jpg").string()}}});
  EXPECT_EQ(r, json({{"cloudPaths", {(tmp / "OneDrive" / "x.jpg").string(), (tmp / "OneDrive" / "x.jpg").string()}}}));
  EXPECT_EQ(call("check_cloud_files", {{"filePaths", json::array()}}), json({{"cloudPaths", json::array()}}));
  // A missing list is an error, not an empty list. It goes to dispatch_sync directly because
  // call() would report the failure as a failed test.
  EXPECT_FALSE(qv::dispatch_sync(nullptr, "check_cloud_files", json::object()).ok());
}

TEST(CloudTest, UnreadableContentCountsInCloudFoldersOnly) {
  // Content that cannot be read, each way the probe meets it: a failed read (a folder), a failed
  // open of a file whose metadata reads (a socket) and a failed open and metadata (a dangling link).
  TempDir tmp;
  // Both folders get the same three entries, so the folder's name alone explains the different
  // answers.
  for (const char* folder : {"Dropbox", "plain"}) {
    const fs::path dir = tmp / folder;
    fs::create_directories(dir / "folder.jpg");
    const std::string sock = (dir / "socket.jpg").string();
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array and the temporary folder's path may be long. The strict
    // comparison leaves room for the ending zero, which the copy below includes.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    // Binding creates the socket file, and it stays after the descriptor is closed. Opening such a
    // file fails although its metadata can be read.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    fs::create_symlink(dir / "gone.jpg", dir / "link.jpg");
  }
  for (const char* name : {"folder.jpg", "socket.jpg", "link.jpg"}) {
    EXPECT_TRUE(qv::is_cloud_placeholder((tmp / "Dropbox" / name).string())) << name;
    EXPECT_FALSE(qv::is_cloud_placeholder((tmp / "plain" / name).string())) << name;
  }
  json r = call("check_cloud_files",
                {{"filePaths",
                  {(tmp / "plain" / "socket.jpg").string(), (tmp / "Dropbox" / "socket.jpg").string(),
                   (tmp / "Dropbox" / "folder.jpg").string(), (tmp / "plain" / "folder.jpg").string()}}});
  EXPECT_EQ(
      r,
      json({{"cloudPaths", {(tmp / "Dropbox" / "socket.jpg").string(), (tmp / "Dropbox" / "folder.jpg").string()}}}));
}

TEST(CloudTest, CheckOpensOnlyPathsInCloudFolders) {
  // 5,000 queued files outside any cloud folder (real ones, and missing ones) and three inside one.
  TempDir tmp;
  std::vector<std::string> local;
  for (int i = 0; i < 5000; ++i) {
    const fs::path p = tmp / "Pictures" / ("img_" + std::to_string(i) + ".jpg");
    // Every second file is written, so 2500 exist and 2500 are missing. Neither kind may cost a
    // file-system call.
    if (i % 2 == 0) write(p, "jpeg");
    local.push_back(p.string());
  }
  write(tmp / "Dropbox" / "here.jpg", "jpeg");
  const std::vector<std::string> cloud = {(tmp / "Dropbox" / "here.jpg").string(),
                                          (tmp / "Dropbox" / "gone.jpg").string(),
                                          (tmp / "OneDrive" / "gone.jpg").string()};
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    json placeholders;
    // An upper limit, so a cheaper check still passes. Six allows two calls for each of the three
    // cloud paths and leaves nothing for the 5000 others.
    int most_calls;  // file-system calls the whole check may make
  } cases[] = {
      {"only local paths", local, json::array(), 0},
      {"local paths and three in cloud folders",
       [&] {
         std::vector<std::string> all = local;
         // The cloud paths go into the middle of the list, so local ones come before and after
         // them and the order of the answer is tested too.
         all.insert(all.begin() + 2500, cloud.begin(), cloud.end());
         return all;
       }(),
       json::array({cloud[1], cloud[2]}), 6},
  };
  for (const auto& c : cases) {
    // The counter is cleared before counting is switched on, and counting ends before the checks,
    // so just the command itself is measured.
    fs_calls = 0;
    fs_counting = true;
    json r = call("check_cloud_files", {{"filePaths", c.paths}});
    fs_counting = false;
    EXPECT_EQ(r, json({{"cloudPaths", c.placeholders}})) << c.what;
    EXPECT_LE(fs_calls.load(), c.most_calls) << c.what;
  }
  // The count sees the probe's calls: the three cloud paths alone are opened, the missing ones stated.
  fs_calls = 0;
  fs_counting = true;
  (void)call("check_cloud_files", {{"filePaths", cloud}});
  fs_counting = false;
  // A lower limit guards the test itself: if the wrappers were no longer reached, the count would
  // stay 0 and the upper limits above would pass without proving anything.
  EXPECT_GE(fs_calls.load(), 3);
}

TEST(CloudTest, HydrateCopiesIntoANewPrivateFile) {
  TempDir tmp;
  ScopedTmp scoped(tmp / "t");
  fs::create_directories(tmp / "t");
  // 3 << 20 is 3145728 bytes, and with the ending the file has 3145731. The different last bytes
  // make a copy that stops early or loses its tail show up.
  write(tmp / "OneDrive" / "pic.jpg", std::string(3 << 20, 'x') + "end");

  json r = call("hydrate_cloud_file", {{"filePath", (tmp / "OneDrive" / "pic.jpg").string()}});
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r.size(), 2u);
  fs::path copy = r["tempPath"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), tmp / "t");
  std::string name = copy.filename().string();
  EXPECT_EQ(name.rfind("qv_hydrate_", 0), 0u) << name;
  // The size is checked first because substr throws when size() - 8 wraps below zero on a shorter
  // name.
  EXPECT_TRUE(name.size() > 8 && name.substr(name.size() - 8) == "_pic.jpg") << name;
  EXPECT_EQ(slurp(copy), slurp(tmp / "OneDrive" / "pic.jpg"));
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // The mask leaves just the permission bits. Mode 0600 means that the owner alone can read the
  // copy.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two copies of the same file never share a path.
  auto again = qv::hydrate_cloud_file((tmp / "OneDrive" / "pic.jpg").string());
  ASSERT_TRUE(again.success);
  EXPECT_NE(again.temp_path, copy.string());
}

TEST(CloudTest, HydrateRetriesThenReportsTheLastError) {
  TempDir tmp;
  ScopedTmp scoped(tmp.path());
  std::vector<std::chrono::milliseconds> waits;
  // The waiting function is passed in, so the test records the pauses and does not sleep. Two
  // pauses mean three attempts, the pause doubles from 800 to 1600 ms, and none follows the last
  // attempt.
  auto r =
      qv::hydrate_cloud_file((tmp / "missing.jpg").string(), [&](std::chrono::milliseconds d) { waits.push_back(d); });
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "No such file or directory (os error 2)");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{800ms, 1600ms}));
  EXPECT_EQ(r.to_json(), json({{"error", "No such file or directory (os error 2)"}, {"success", false}}));
  EXPECT_EQ(r.to_json().dump(), R"x({"error":"No such file or directory (os error 2)","success":false})x");
  // The source never existed and TMPDIR is this same folder, so any entry found must be a leftover
  // of a failed attempt.
  for (const auto& e : fs::directory_iterator(tmp.path())) ADD_FAILURE() << "left behind: " << e.path();

  // The content arrives while waiting: the third attempt succeeds.
  waits.clear();
  const fs::path src = tmp / "late.jpg";
  // The file is written during the second pause, after two attempts have failed, so the third is
  // the first that can find it.
  auto late = qv::hydrate_cloud_file(src.string(), [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 2) write(src, "arrived");
  });
  ASSERT_TRUE(late.success) << late.error;
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(slurp(late.temp_path), "arrived");

  // A folder is not copied.
  auto dir = qv::hydrate_cloud_file(tmp.path().string(), [](auto) {});
  EXPECT_FALSE(dir.success);
  EXPECT_EQ(dir.error, "Is a directory (os error 21)");
}

TEST(CloudTest, CopyNeverReusesAPlantedName) {
  TempDir tmp;
  write(tmp / "src.jpg", "source");
  write(tmp / "victim.txt", "keep me");
  // The target name is a link to another file. Opening it for writing would follow the link and
  // overwrite victim.txt, so the copy must insist on creating a new file. A link and a regular
  // file give the same error.
  fs::create_symlink(tmp / "victim.txt", tmp / "planted");
  write(tmp / "existing", "old");
  for (const char* name : {"planted", "existing"}) {
    auto s = qv::copy_into_new_file((tmp / "src.jpg").string(), (tmp / name).string());
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error(), "File exists (os error 17)");
  }
  EXPECT_EQ(slurp(tmp / "victim.txt"), "keep me");
  EXPECT_EQ(slurp(tmp / "existing"), "old");
  EXPECT_TRUE(fs::is_symlink(tmp / "planted"));
}

TEST(CloudTest, CleanupRemovesOnlyOurCopies) {
  TempDir tmp;
  ScopedTmp scoped(tmp / "t");
  fs::create_directories(tmp / "t");
  write(tmp / "src.jpg", "s");
  // This is the one genuine copy. It has to survive the refused requests below and then be removed
  // by its own path.
  auto h = qv::hydrate_cloud_file((tmp / "src.jpg").string());
  ASSERT_TRUE(h.success);

  write(tmp / "qv_hydrate_1_outside.jpg", "outside the temp folder");
  write(tmp / "t" / "unrelated.jpg", "not a hydrated copy");
  write(tmp / "t" / "sub" / "qv_hydrate_1_nested.jpg", "nested");
  write(tmp / "target.jpg", "link target");
  fs::create_symlink(tmp / "target.jpg", tmp / "t" / "qv_hydrate_1_link.jpg");

  // Each path fails on a different point: right name but wrong folder, wrong name, a nested
  // folder, a link, a missing file, and a path that begins with the temp folder but leaves it
  // through "..". Comparing just the start of the text would let the last one through.
  for (const fs::path& p : {tmp / "qv_hydrate_1_outside.jpg", tmp / "t" / "unrelated.jpg",
                            tmp / "t" / "sub" / "qv_hydrate_1_nested.jpg", tmp / "t" / "qv_hydrate_1_link.jpg",
                            tmp / "t" / "qv_hydrate_0_missing.jpg", tmp / "t" / ".." / "qv_hydrate_1_outside.jpg"}) {
    // The command answers true whether or not it removed anything, so the answer proves little and
    // the existence checks after the loop carry the test.
    EXPECT_EQ(call("cleanup_temp_file", {{"tempPath", p.string()}}), true) << p;
  }
  EXPECT_TRUE(fs::exists(tmp / "qv_hydrate_1_outside.jpg"));
  EXPECT_TRUE(fs::exists(tmp / "t" / "unrelated.jpg"));
  EXPECT_TRUE(fs::exists(tmp / "t" / "sub" / "qv_hydrate_1_nested.jpg"));
  EXPECT_TRUE(fs::is_symlink(tmp / "t" / "qv_hydrate_1_link.jpg"));
  // Neither the link nor the file it points to may be touched.
  EXPECT_EQ(slurp(tmp / "target.jpg"), "link target");

  EXPECT_TRUE(fs::exists(h.temp_path));
  EXPECT_EQ(call("cleanup_temp_file", {{"tempPath", h.temp_path}}), true);
  EXPECT_FALSE(fs::exists(h.temp_path));
  EXPECT_EQ(call("cleanup_temp_file", {{"tempPath", h.temp_path}}), true);  // already gone
}
