// The inotify watch on its own: what each change of a folder reports, new
// subtrees, renamed and moved-out folders, and the end of a watch.
#include "core/dir_watch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "unit/support/files.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wait.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::wait_until;
using testing::write;

// Collects what a watch delivers.
struct Recorder {
  std::mutex mu;
  std::vector<FsEvent> events;
  int errors = 0;
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // the sink's copy tells when it is released

  FsWatchSink sink() {
    auto token = alive;
    return [this, token](FsWatchResult r) {
      std::lock_guard<std::mutex> l(mu);
      if (auto* e = std::get_if<FsEvent>(&r)) events.push_back(*e);
      else ++errors;
    };
  }
  bool saw(FsEventKind kind, FsEventDetail detail, const fs::path& p) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& e : events)
      if (e.kind == kind && e.detail == detail && !e.paths.empty() && e.paths[0] == p) return true;
    return false;
  }
  bool saw_any(const fs::path& p) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& e : events)
      if (!e.paths.empty() && e.paths[0] == p) return true;
    return false;
  }
  // The index of the first event naming `p` with the detail, or -1.
  int index_of(FsEventDetail detail, const fs::path& p) {
    std::lock_guard<std::mutex> l(mu);
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].detail == detail && !events[i].paths.empty() && events[i].paths[0] == p) return int(i);
    return -1;
  }
};

std::unique_ptr<DirWatcher> watch(Recorder& rec, const fs::path& root, bool recursive) {
  auto w = DirWatcher::create(rec.sink());
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
  if (!w.ok()) return nullptr;
  auto st = (*w)->watch(root, recursive);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  return std::move(*w);
}

TEST(DirWatch, AFileWrittenAndClosed) {
  TempDir t;
  Recorder rec;
  auto w = watch(rec, t.path(), false);
  const fs::path f = t / "a.jpg";
  write(f, "data");
  EXPECT_TRUE(wait_until([&] { return rec.saw(FsEventKind::Accessed, FsEventDetail::CloseWrite, f); }));
  EXPECT_TRUE(rec.saw(FsEventKind::Created, FsEventDetail::None, f));
  EXPECT_TRUE(rec.saw(FsEventKind::Modified, FsEventDetail::Data, f));
  fs::remove(f);
  EXPECT_TRUE(wait_until([&] { return rec.saw(FsEventKind::Removed, FsEventDetail::None, f); }));
}

TEST(DirWatch, RenameGivesBothNamesInOrder) {
  TempDir t;
  write(t / "in/old.jpg", "x");
  write(t / "outside/moved.jpg", "y");
  Recorder rec;
  auto w = watch(rec, t / "in", false);
  fs::rename(t / "in/old.jpg", t / "in/new.jpg");
  fs::rename(t / "outside/moved.jpg", t / "in/moved.jpg");  // moved in from outside the watch
  ASSERT_TRUE(wait_until([&] { return rec.saw_any(t / "in/moved.jpg"); }));
  const int from = rec.index_of(FsEventDetail::Name, t / "in/old.jpg");
  const int to = rec.index_of(FsEventDetail::Name, t / "in/new.jpg");
  ASSERT_GE(from, 0);
  EXPECT_GT(to, from);
  EXPECT_TRUE(rec.saw(FsEventKind::Modified, FsEventDetail::Name, t / "in/moved.jpg"));
}

TEST(DirWatch, SubtreesAreWatchedAsTheyCome) {
  TempDir t;
  fs::create_directories(t / "root/old");
  Recorder rec;
  auto w = watch(rec, t / "root", true);

  // A folder that existed at the start, and one made later with a file written at once.
  write(t / "root/old/a.jpg", "a");
  fs::create_directories(t / "root/new/deeper");
  write(t / "root/new/deeper/b.jpg", "b");
  EXPECT_TRUE(wait_until([&] { return rec.saw_any(t / "root/old/a.jpg"); }));
  EXPECT_TRUE(wait_until([&] { return rec.saw_any(t / "root/new/deeper/b.jpg"); }));

  // A folder copied in with its files (moved in from outside): what it holds is reported as created.
  write(t / "staging/tree/c.jpg", "c");
  write(t / "staging/tree/sub/d.jpg", "d");
  fs::rename(t / "staging/tree", t / "root/tree");
  EXPECT_TRUE(wait_until([&] { return rec.saw(FsEventKind::Created, FsEventDetail::None, t / "root/tree/c.jpg"); }));
  EXPECT_TRUE(
      wait_until([&] { return rec.saw(FsEventKind::Created, FsEventDetail::None, t / "root/tree/sub/d.jpg"); }));
  // ... and is watched from then on.
  write(t / "root/tree/sub/e.jpg", "e");
  EXPECT_TRUE(wait_until([&] { return rec.saw_any(t / "root/tree/sub/e.jpg"); }));
}

TEST(DirWatch, RenamedFolderReportsItsNewPathsAndAMovedOutOneNothing) {
  TempDir t;
  fs::create_directories(t / "root/a/inner");
  fs::create_directories(t / "away");
  Recorder rec;
  auto w = watch(rec, t / "root", true);

  fs::rename(t / "root/a", t / "root/b");
  ASSERT_TRUE(wait_until([&] { return rec.saw_any(t / "root/b"); }));
  write(t / "root/b/inner/x.jpg", "x");
  EXPECT_TRUE(wait_until([&] { return rec.saw_any(t / "root/b/inner/x.jpg"); }));
  EXPECT_FALSE(rec.saw_any(t / "root/a/inner/x.jpg"));

  // Moved out of the tree: once a later event is seen, the move has been taken as one out.
  fs::rename(t / "root/b", t / "away/b");
  write(t / "root/first.jpg", "m");
  ASSERT_TRUE(wait_until([&] { return rec.saw_any(t / "root/first.jpg"); }));
  write(t / "away/b/inner/y.jpg", "y");
  write(t / "root/second.jpg", "m");  // events are in order: once this is seen, y.jpg would have been
  ASSERT_TRUE(wait_until([&] { return rec.saw_any(t / "root/second.jpg"); }));
  std::lock_guard<std::mutex> l(rec.mu);
  for (const auto& e : rec.events)
    for (const auto& p : e.paths) EXPECT_EQ(p.filename().string().find("y.jpg"), std::string::npos) << p;
}

TEST(DirWatch, FolderAloneIgnoresSubfolders) {
  TempDir t;
  fs::create_directories(t / "root/sub");
  Recorder rec;
  auto w = watch(rec, t / "root", false);
  write(t / "root/sub/a.jpg", "a");
  write(t / "root/b.jpg", "b");
  ASSERT_TRUE(wait_until([&] { return rec.saw_any(t / "root/b.jpg"); }));
  EXPECT_FALSE(rec.saw_any(t / "root/sub/a.jpg"));
}

TEST(DirWatch, AFileAsTheRoot) {
  TempDir t;
  write(t / "single.jpg", "1");
  Recorder rec;
  auto w = watch(rec, t / "single.jpg", true);
  write(t / "single.jpg", "22");
  EXPECT_TRUE(wait_until([&] { return rec.saw(FsEventKind::Modified, FsEventDetail::Data, t / "single.jpg"); }));
}

TEST(DirWatch, ErrorsAndTheEndOfAWatch) {
  TempDir t;
  Recorder rec;
  auto w = DirWatcher::create(rec.sink());
  ASSERT_TRUE(w.ok());
  auto st = (*w)->watch(t / "missing", true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("No such file or directory"), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("missing"), std::string::npos) << st.error();

  ASSERT_TRUE((*w)->watch(t.path(), true).ok());
  EXPECT_GT(rec.alive.use_count(), 1);
  w->reset();  // the reader ends and the sink is released
  EXPECT_EQ(rec.alive.use_count(), 1);
  write(t / "after.jpg", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(rec.saw_any(t / "after.jpg"));
}

}  // namespace
}  // namespace qv
