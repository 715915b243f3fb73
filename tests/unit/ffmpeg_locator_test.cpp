// The FFmpeg search: candidate order, what counts as found, the install folder
// and the check_ffmpeg command, all over an injected environment.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "engine/ffmpeg/locator.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::FfmpegEnv;
using qv::testing::TempDir;

namespace {

// The chmod is needed because a stream creates files without execute bits, and it sets the mode
// exactly, whatever the umask. Passing 0644 makes a file that exists but cannot be run.
void make_exec(const fs::path& p, unsigned mode = 0755) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  ::chmod(p.c_str(), mode);
}

// t must stay the first member: the paths after it are initialised from it, in declaration order.
// The constructor creates just the program, work and home folders; sys and pathdir appear when a
// test puts something there.
struct Layout {
  TempDir t;
  fs::path exe_dir = t / "app/bin";
  fs::path cwd = t / "work/sub";
  fs::path home = t / "home";
  fs::path sys = t / "usr/bin";
  fs::path pathdir = t / "pathdir";
  FfmpegEnv env() const {
    FfmpegEnv e;
    // This file is not created; the search needs just its parent folder.
    e.exe_path = exe_dir / "quorvane";
    e.cwd = cwd;
    e.home = home;
    e.path_var = pathdir.string();
    e.fixed = {sys / "ffmpeg"};
    return e;
  }
  Layout() {
    fs::create_directories(exe_dir);
    fs::create_directories(cwd);
    fs::create_directories(home);
  }
};

// Keeps the relative candidates of the search away from the test runner's own folder.
class CwdGuard {
 public:
  // old_ is read before the folder changes. The current folder belongs to the whole process, so
  // declare the guard after the Layout: it is then destroyed first and leaves the temporary tree
  // before the Layout goes.
  explicit CwdGuard(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(FfmpegLocator, CandidateOrderWithEveryInput) {
  FfmpegEnv e;
  e.exe_path = "/opt/q/bin/quorvane";
  e.cwd = "/w";
  e.home = "/h";
  // Three entries: "/p1", an empty one, and "/p2/", whose trailing slash must not be doubled in
  // the result.
  e.path_var = "/p1::/p2/";
  e.fixed = {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"};
  std::vector<std::string> want = {
      "/opt/q/bin/ffmpeg",
      "/opt/q/bin/resources/ffmpeg",
      "/opt/q/bin/../Resources/ffmpeg",
      "/opt/q/bin/../Resources/binaries/linux/ffmpeg",
      "/opt/q/bin/../Resources/resources/ffmpeg",
      "/opt/q/bin/../../../binaries/linux/ffmpeg",
      "/opt/q/bin/../../binaries/linux/ffmpeg",
      "/opt/q/bin/../binaries/linux/ffmpeg",
      "/opt/q/bin/binaries/linux/ffmpeg",
      "binaries/linux/ffmpeg",
      "../binaries/linux/ffmpeg",
      "shell/binaries/linux/ffmpeg",
      "../../binaries/linux/ffmpeg",
      "/w/binaries/linux/ffmpeg",
      "/w/../binaries/linux/ffmpeg",
      "/w/shell/binaries/linux/ffmpeg",
      "/h/.config/Quorvane/bin/ffmpeg",
      "/h/.quorvane/bin/ffmpeg",  // also the install folder: listed once
      "/usr/bin/ffmpeg",
      "/usr/local/bin/ffmpeg",
      "/p1/ffmpeg",
      "ffmpeg",  // the empty PATH entry: the current folder
      "/p2/ffmpeg",
  };
  // Compared as strings, because fs::path equality goes element by element and would let
  // "/p2//ffmpeg" pass for "/p2/ffmpeg".
  std::vector<std::string> got;
  for (const auto& c : qv::ffmpeg_candidates(e)) got.push_back(c.string());
  EXPECT_EQ(got, want);
}

// What remains without inputs is the four places relative to the current folder, plus the install
// folder, which falls back to "./.quorvane/bin" when no home is known.
TEST(FfmpegLocator, MissingInputsSkipTheirGroups) {
  FfmpegEnv e;  // no executable, folder, home or PATH
  e.fixed = {};
  std::vector<std::string> got;
  for (const auto& c : qv::ffmpeg_candidates(e)) got.push_back(c.string());
  std::vector<std::string> want = {"binaries/linux/ffmpeg", "../binaries/linux/ffmpeg", "shell/binaries/linux/ffmpeg",
                                   "../../binaries/linux/ffmpeg", "./.quorvane/bin/ffmpeg"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(qv::ffmpeg_install_dir(e), fs::path("./.quorvane/bin"));

  // The byte 0xFF cannot occur in UTF-8. "/ok" would be usable alone, yet the count stays at five
  // because the variable is judged before it is split into entries.
  e.path_var = std::string("/ok:/bad\xff");
  EXPECT_EQ(qv::ffmpeg_candidates(e).size(), want.size()) << "a PATH that is not UTF-8 is skipped whole";
  e.path_var = "";
  EXPECT_EQ(qv::ffmpeg_candidates(e).back(), fs::path("ffmpeg")) << "an empty PATH is one empty entry";
}

TEST(FfmpegLocator, EarliestPlaceWinsAndOnlyExecutableFilesCount) {
  Layout L;
  CwdGuard cd(L.cwd);
  auto env = L.env();
  // Finding nothing at first shows that the layout shuts out an FFmpeg installed on the machine.
  EXPECT_FALSE(qv::find_ffmpeg(env).has_value());

  // Each row adds FFmpeg at one more place, later in the order first; the earliest one always wins.
  struct Row {
    fs::path where;
  } rows[] = {
      {L.pathdir / "ffmpeg"},
      {L.sys / "ffmpeg"},
      {L.home / ".quorvane/bin/ffmpeg"},
      {L.home / ".config/Quorvane/bin/ffmpeg"},
      {L.cwd / "binaries/linux/ffmpeg"},
      {L.exe_dir / "../Resources/ffmpeg"},
      {L.exe_dir / "ffmpeg"},
  };
  for (const auto& r : rows) {
    make_exec(r.where);
    auto found = qv::find_ffmpeg(env);
    ASSERT_TRUE(found.has_value()) << r.where;
    // Compared by file identity, not spelling. For the work folder the relative candidate
    // "binaries/linux/ffmpeg" comes before the absolute one, so the answer is relative and
    // resolves correctly while the guard holds the current folder.
    EXPECT_TRUE(fs::equivalent(*found, r.where)) << *found << " vs " << r.where;
  }
  // Returned as built: "../" kept, nothing normalised.
  fs::remove(L.exe_dir / "ffmpeg");
  EXPECT_EQ(qv::find_ffmpeg(env)->string(), (L.exe_dir / "../Resources/ffmpeg").string());
}

TEST(FfmpegLocator, FoldersAndNonExecutableFilesAreNotFfmpeg) {
  Layout L;
  CwdGuard cd(L.cwd);
  auto env = L.env();
  fs::create_directories(L.exe_dir / "ffmpeg");      // a folder named ffmpeg
  make_exec(L.home / ".quorvane/bin/ffmpeg", 0644);  // not executable
  fs::create_directories(L.cwd / "ffmpeg");          // the empty PATH entry's folder
  // The leading colon makes an empty first entry, which stands for "ffmpeg" in the work folder,
  // where a folder of that name waits. The search must pass over it, and over the 0644 file, to
  // reach pathdir.
  env.path_var = ":" + L.pathdir.string();
  make_exec(L.pathdir / "ffmpeg");
  auto found = qv::find_ffmpeg(env);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, L.pathdir / "ffmpeg");

  // A link to an executable counts (links are followed); a dangling one does not.
  fs::create_directories(L.sys);
  // sys comes before PATH in the order, so the dangling link would win if it counted.
  fs::create_symlink(L.t / "nowhere", L.sys / "ffmpeg");
  EXPECT_EQ(*qv::find_ffmpeg(env), L.pathdir / "ffmpeg");
  fs::remove(L.sys / "ffmpeg");
  fs::create_symlink(L.pathdir / "ffmpeg", L.sys / "ffmpeg");
  EXPECT_EQ(*qv::find_ffmpeg(env), L.sys / "ffmpeg");
}

TEST(FfmpegLocator, NothingIsCached) {
  Layout L;
  CwdGuard cd(L.cwd);
  auto env = L.env();
  EXPECT_FALSE(qv::find_ffmpeg(env));
  // Ties the two functions together: a program put where ffmpeg_install_dir points must be one the
  // search finds.
  make_exec(qv::ffmpeg_install_dir(env) / "ffmpeg");
  EXPECT_EQ(*qv::find_ffmpeg(env), L.home / ".quorvane/bin/ffmpeg");
  fs::remove(L.home / ".quorvane/bin/ffmpeg");
  EXPECT_FALSE(qv::find_ffmpeg(env));
}

TEST(FfmpegLocator, CheckFfmpegAnswersThroughTheBridge) {
  Layout L;
  CwdGuard cd(L.cwd);
  // The command is given no environment of its own, so the layout reaches it through the
  // process-wide override.
  qv::set_ffmpeg_env_override(L.env());
  auto none = qv::dispatch_sync(nullptr, "check_ffmpeg", qv::json::object());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(qv::to_json_text(*none), R"({"available":false,"path":null})");

  make_exec(L.home / ".quorvane/bin/ffmpeg");
  auto found = qv::dispatch_sync(nullptr, "check_ffmpeg", qv::json::object());
  // Cleared before the assertions below, as a failing ASSERT returns at once and would leave the
  // override to later tests.
  qv::set_ffmpeg_env_override(std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ((*found)["available"], true);
  EXPECT_EQ((*found)["path"], (L.home / ".quorvane/bin/ffmpeg").string());
}
