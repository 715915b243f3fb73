// The per-user file store: private (0600) whatever the umask or an older file,
// whole replacements, creation only where nothing is, and a lock that holds
// across threads; then every file the program keeps in the home folder,
// made by its own writer, is 0600.
#include "core/user_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "commands/auth/sign_in.h"
#include "commands/folder_watcher/watcher_file.h"
#include "commands/system/error_log.h"
#include "commands/windows/dropzone.h"
#include "core/proxy.h"
#include "services/account_service.h"
#include "services/history_store.h"
#include "services/machine_identity.h"
#include "services/user_info.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::ScopedHome;
using testing::TempDir;

// The permission bits of `p` itself, not of what a link leads to.
unsigned link_mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The process umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(UserFile, PrivateWhateverTheUmaskOrAnOlderFile) {
  TempDir home;
  ScopedHome scoped(home.path());
  ScopedUmask loose(0);
  const UserFile file = UserFile::in_home(".quorvane-test.json");
  EXPECT_EQ(file.path(), home / ".quorvane-test.json");

  ASSERT_TRUE(file.write("one"));
  EXPECT_EQ(link_mode_of(file.path()), 0600u);
  ASSERT_EQ(::chmod(file.path().c_str(), 0644), 0);  // as an older version left it
  ASSERT_TRUE(file.write("two", false));
  EXPECT_EQ(file.read(), "two");
  EXPECT_EQ(link_mode_of(file.path()), 0600u);

  ASSERT_EQ(::chmod(file.path().c_str(), 0664), 0);
  {
    const UserFile::Lock held = file.lock();
    EXPECT_TRUE(held.file_locked());
    auto fd = file.open_for_update(held, true);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_EQ(::write(*fd, "+", 1), 1);
    ::close(*fd);
  }
  EXPECT_EQ(file.read(), "two+");
  EXPECT_EQ(link_mode_of(file.path()), 0600u);
  EXPECT_EQ(link_mode_of(home / ".quorvane-test.json.lock"), 0600u);

  // Created only where nothing is; what is there stays.
  const UserFile fresh = UserFile::in_home(".quorvane-new");
  auto made = fresh.create_if_absent("id-1");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_EQ(link_mode_of(fresh.path()), 0600u);
  made = fresh.create_if_absent("id-2");
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(*made);
  EXPECT_EQ(fresh.read(), "id-1");

  // A link in the file's place stays a link; its target is written, privately.
  testing::write(home / "dotfiles/real", "x");
  ASSERT_EQ(::symlink((home / "dotfiles/real").c_str(), (home / ".quorvane-linked").c_str()), 0);
  ASSERT_TRUE(UserFile::in_home(".quorvane-linked").write("through the link"));
  EXPECT_TRUE(fs::is_symlink(home / ".quorvane-linked"));
  EXPECT_EQ(read_file(home / "dotfiles/real"), "through the link");
  EXPECT_EQ(link_mode_of(home / "dotfiles/real"), 0600u);

  ASSERT_TRUE(fresh.remove());
  EXPECT_FALSE(fs::exists(fresh.path()));
  EXPECT_TRUE(fresh.remove()) << "a missing file is no failure";

  // No work file is left beside any of them.
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_FALSE(is_work_file_name(e.path().filename().string())) << e.path();
}

TEST(UserFile, TheLockHoldsAReadModifyWriteTogether) {
  TempDir home;
  ScopedHome scoped(home.path());
  const UserFile file = UserFile::in_home(".quorvane-count");
  ASSERT_TRUE(file.write("0"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const UserFile::Lock held = UserFile::in_home(".quorvane-count").lock();
        const int n = std::stoi(file.read().value_or("0"));
        EXPECT_TRUE(file.write(std::to_string(n + 1), false));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(file.read(), "160");
}

// Sign-out and clearing the proxy where a dotfile manager put a link in the
// file's place: the content goes wherever it was written, and the link with it.
TEST(PerUserFiles, RemovingASecretThroughALinkLeavesNoContent) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> store, remove;
  };
  const std::vector<Case> cases = {
      {"sign-out", ".quorvane-userinfo",
       [] {
         ASSERT_TRUE(write_user_info({{"accessToken", "tok-secret"}, {"user", {{"id", "u1"}}}}));
       },
       [] { logout(); }},
      {"clearing the proxy", ".quorvane-proxy.txt",
       [] {
         ASSERT_TRUE(dispatch_sync(nullptr, "set_proxy", {{"proxyUrl", "http://ann:pw-secret@proxy:3128"}}).ok());
       },
       [] {
         ASSERT_TRUE(dispatch_sync(nullptr, "set_proxy", {{"proxyUrl", ""}}).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    ScopedHome scoped(home.path());
    const fs::path target = home / "dotfiles" / c.name;
    const fs::path chained = home / "dotfiles" / "chain";
    testing::write(target, "");
    ASSERT_EQ(::symlink(target.c_str(), chained.c_str()), 0);
    ASSERT_EQ(::symlink(chained.c_str(), (home / c.name).c_str()), 0);
    c.store();
    ASSERT_FALSE(read_file(target).value_or("").empty()) << "written through the links";
    c.remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / c.name)));
    EXPECT_FALSE(fs::exists(target)) << read_file(target).value_or("");
    EXPECT_TRUE(fs::exists(home / "dotfiles")) << "only the file goes";
  }

  // A target whose folder cannot be written is emptied where it stands.
  TempDir home;
  ScopedHome scoped(home.path());
  const fs::path target = home / "locked" / ".quorvane-proxy.txt";
  testing::write(target, "");
  ASSERT_EQ(::symlink(target.c_str(), (home / ".quorvane-proxy.txt").c_str()), 0);
  ASSERT_TRUE(store_proxy("http://ann:pw-secret@proxy:3128"));
  ASSERT_EQ(::chmod((home / "locked").c_str(), 0500), 0);
  const bool root = ::geteuid() == 0;  // root writes any folder: the file simply goes
  EXPECT_TRUE(store_proxy(""));
  EXPECT_EQ(read_file(target).value_or(""), "");
  EXPECT_EQ(fs::exists(target), !root);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".quorvane-proxy.txt")));
  ::chmod((home / "locked").c_str(), 0700);
}

TEST(PerUserFiles, EveryFileTheProgramMakesIsPrivate) {
  TempDir home;
  ScopedHome scoped(home.path());
  ScopedUmask loose(0);
  unsetenv("SNAP");

  append_history_batch({{"batchId", "b1"}, {"files", {{{"path", "/home/ann/a.jpg"}}}}});
  {
    WatchersFileLock lock;
    save_watchers({json{{"id", "w1"}, {"path", "/home/ann/in"}}});
  }
  ASSERT_TRUE(dispatch_sync(nullptr, "update_clipboard_settings", {{"settings", {{"quality", 70}}}}).ok());
  save_dropzone_state(true, false);
  flush_dropzone_state();
  ASSERT_TRUE(dispatch_sync(nullptr, "set_proxy", {{"proxyUrl", "http://u:p@proxy:3128"}}).ok());
  EXPECT_FALSE(load_or_create_machine_id().empty());
  ASSERT_TRUE(write_user_info({{"accessToken", "t"}, {"user", {{"id", "u1"}}}}));
  (void)log_error({{"message", "m"}}, AccountService{"", "", std::nullopt});

  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file()) continue;
    names.push_back(e.path().filename().string());
    EXPECT_EQ(link_mode_of(e.path()), 0600u) << e.path();
  }
  for (const char* expected : {".quorvane-history.json", ".quorvane-watchers.json", ".quorvane-clipboard.json",
                               ".quorvane-floating-dropzone.json", ".quorvane-proxy.txt", ".quorvane-machine-id",
                               ".quorvane-errors.log", ".quorvane-userinfo"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " was not made";
  if (!configured_user_info_passphrase()) {
    EXPECT_NE(std::find(names.begin(), names.end(), ".quorvane-userinfo.key"), names.end());
  }
}

}  // namespace
}  // namespace qv
