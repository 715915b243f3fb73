#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <fstream>

#include "commands/file_ops/file_actions.h"
#include "lib/bridge.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::json;
using qv::testing::FakeApp;
using qv::testing::TempDir;

namespace {

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Runs `fn` without root's override of permissions (in a child as nobody when we are root).
std::string as_unprivileged_user(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// An app whose launcher fails with a given text.
class FailingLauncher : public FakeApp {
 public:
  explicit FailingLauncher(std::string text) : text_(std::move(text)) {}
  qv::Status open_with_default(const std::string& p) override {
    FakeApp::open_with_default(p);
    return qv::make_error(text_);
  }
 private:
  std::string text_;
};

}  // namespace

TEST(FileActionsTest, DeleteFile) {
  TempDir tmp;
  FakeApp app;
  write(tmp / "a.jpg", "x");
  write(tmp / "target.jpg", "t");
  fs::create_symlink(tmp / "target.jpg", tmp / "link.jpg");
  fs::create_directories(tmp / "folder");

  auto del = [&](const fs::path& p) { return qv::dispatch_sync(&app, "delete_file", {{"filePath", p.string()}}); };
  auto r = del(tmp / "a.jpg");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  EXPECT_FALSE(fs::exists(tmp / "a.jpg"));
  r = del(tmp / "a.jpg");  // missing counts as deleted
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  r = del(tmp / "folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Path is not a file: " + (tmp / "folder").string());
  EXPECT_TRUE(fs::is_directory(tmp / "folder"));
  // A link to a file: the link goes, its target stays.
  r = del(tmp / "link.jpg");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::is_symlink(tmp / "link.jpg"));
  EXPECT_TRUE(fs::exists(tmp / "target.jpg"));

  // A file in a folder we may not write to.
  write(tmp / "ro" / "keep.jpg", "k");
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  std::string err = as_unprivileged_user([&] {
    // On the calling thread: a forked child has no runtime threads.
    auto res = qv::run_command(*qv::find_command("delete_file"), &app, {{"filePath", (tmp / "ro" / "keep.jpg").string()}});
    return res.ok() ? std::string("ok") : res.error();
  });
  fs::permissions(tmp / "ro", fs::perms::owner_all);
  EXPECT_EQ(err, "Failed to delete " + (tmp / "ro" / "keep.jpg").string() + ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(tmp / "ro" / "keep.jpg"));
}

TEST(FileActionsTest, OpenFileAndFolder) {
  TempDir tmp;
  write(tmp / "a.jpg", "x");
  FakeApp app;
  for (const char* cmd : {"open_file", "open_output_folder"}) {
    const char* key = std::string(cmd) == "open_file" ? "filePath" : "folderPath";
    // Either command takes either kind of path.
    for (const fs::path& p : {tmp / "a.jpg", tmp.path()}) {
      auto r = qv::dispatch_sync(&app, cmd, {{key, p.string()}});
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, nullptr);
      EXPECT_EQ(app.opened.back(), p.string());
    }
    auto r = qv::dispatch_sync(&app, cmd, {{key, (tmp / "gone.jpg").string()}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Path does not exist: " + (tmp / "gone.jpg").string());
  }
  EXPECT_EQ(app.opened.size(), 4u);

  struct Case { std::string launcher, expected; } cases[] = {
      {"No application is registered as handling this file",
       "No application is associated with this file (No application is registered as handling this file)"},
      {"Failed to execute child process “x” (No such file or directory)",
       "Failed to execute child process “x” (No such file or directory)"},
  };
  for (const auto& c : cases) {
    FailingLauncher failing(c.launcher);
    auto r = qv::dispatch_sync(&failing, "open_file", {{"filePath", (tmp / "a.jpg").string()}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to open " + (tmp / "a.jpg").string() + ": " + c.expected);
  }
  auto headless = qv::dispatch_sync(nullptr, "open_file", {{"filePath", (tmp / "a.jpg").string()}});
  ASSERT_FALSE(headless.ok());
  EXPECT_EQ(headless.error().rfind("Failed to open ", 0), 0u);
}

TEST(FileActionsTest, SizesAndFolders) {
  TempDir tmp;
  write(tmp / "five.bin", "12345");
  write(tmp / "empty.bin", "");
  fs::create_symlink(tmp / "five.bin", tmp / "link.bin");
  fs::create_directory_symlink(tmp.path(), tmp / "dirlink");
  FakeApp app;
  auto size = [&](const fs::path& p) { return qv::dispatch_sync(&app, "get_file_size", {{"filePath", p.string()}}); };
  EXPECT_EQ(*size(tmp / "five.bin"), 5);
  EXPECT_EQ(*size(tmp / "empty.bin"), 0);
  EXPECT_EQ(*size(tmp / "link.bin"), 5);  // links followed
  auto missing = size(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  struct Case { std::string path; bool dir; } cases[] = {
      {tmp.path().string(), true}, {(tmp / "dirlink").string(), true}, {(tmp / "five.bin").string(), false},
      {(tmp / "missing").string(), false}, {"", false}, {(tmp / "five.bin" / "x").string(), false}};
  for (const auto& c : cases) {
    auto r = qv::dispatch_sync(&app, "check_directory_exists", {{"folderPath", c.path}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.dir) << c.path;
  }
}
