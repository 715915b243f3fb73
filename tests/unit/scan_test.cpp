/*
 * Tests how dropped or picked paths become lists of media files. Most tests go through
 * dispatch_sync by command name, as call_with does, and compare the JSON records; the name tests,
 * the sort order and some walks call the functions directly. FakeApp stands in for the dialogs: a
 * test queues answers in dialog_answers before the command runs, one per dialog, and reads the
 * recorded requests from dialogs afterwards. Tree builds a shared folder whose expected results
 * are kTreeOrder and kTreeTopOrder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "bridge/bridge.h"
#include "commands/file_ops/scan.h"
#include "core/fs.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::json;
using qv::ScannedFile;
using qv::testing::FakeApp;
using qv::testing::TempDir;
using qv::testing::write;

namespace {

// A record of a single dropped file has a null relativePath, so its full path stands in and
// nothing drops out of the list.
std::vector<std::string> rel_paths(const json& arr) {
  std::vector<std::string> out;
  for (const auto& r : arr)
    out.push_back(r["relativePath"].is_null() ? r["path"].get<std::string>() : r["relativePath"].get<std::string>());
  return out;
}

// For commands expected to succeed. A failure is reported with its text and yields a null value,
// so the caller's comparison fails as well instead of reading a missing result.
json call_with(qv::AppHandle* app, const std::string& name, const json& args) {
  auto r = qv::dispatch_sync(app, name, args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json();
}

// A tree with media and non-media files, hidden "._" files, links and nesting.
struct Tree {
  // Must stay above root, which is built from it; members are initialised in the order they are
  // declared.
  TempDir tmp;
  fs::path root = tmp / "Holiday";
  Tree() {
    write(root / "a.jpg", "aaaa");
    write(root / "notes.txt", "n");
    write(root / "._b.jpg", "b");
    write(root / "photo", "noext");
    write(root / "sub" / "c.PNG", "cc");
    write(root / "sub" / "deeper" / "d.mp4", "ddd");
    write(root / "sub" / "e.webp", "e");
    write(root / "z.pdf", "%PDF");
    // Lies beside root, not below it, so a walk can reach o.jpg only by following linkdir.
    write(tmp / "outside" / "o.jpg", "o");
    fs::create_symlink(root / "a.jpg", root / "link.jpg");
    fs::create_directory_symlink(tmp / "outside", root / "linkdir");
  }
};

// The order the walk must produce on the tree: each folder's files in name order, then its subfolders.
const std::vector<std::string> kTreeOrder = {"a.jpg", "z.pdf", "sub/c.PNG", "sub/e.webp", "sub/deeper/d.mp4"};
// What remains without subfolders. notes.txt and photo fail the extension test, ._b.jpg is a
// hidden name, and link.jpg is a link.
const std::vector<std::string> kTreeTopOrder = {"a.jpg", "z.pdf"};

}  // namespace

TEST(ScannedFileTest, KeysInDeclaredOrder) {
  ScannedFile f{"a.jpg", "/x/a.jpg", 4, std::nullopt, std::nullopt, std::nullopt};
  // Comparing the dumped text, not the values, pins the key order too. Fields without a value are
  // written as null and not left out.
  EXPECT_EQ(
      f.to_json().dump(),
      R"({"name":"a.jpg","path":"/x/a.jpg","size":4,"relativePath":null,"sourceFolder":null,"fullSourcePath":null})");
  ScannedFile g{"c.png", "/r/s/c.png", 0, "s/c.png", "r", "/r"};
  EXPECT_EQ(
      g.to_json().dump(),
      R"({"name":"c.png","path":"/r/s/c.png","size":0,"relativePath":"s/c.png","sourceFolder":"r","fullSourcePath":"/r"})");
}

TEST(ScanTest, MediaTestsAndLastComponent) {
  struct Case {
    std::string name;
    bool pass;
  } cases[] = {{"a.jpg", true},    {"b.HEIC", true},  {"clip.Mp4", true}, {"readme.md", false},
               {"._x.jpg", false}, {"_x.jpg", true},  {"photo", false},   {".jpg", false},
               {"name.", false},   {"x.\xff", false}, {"\xff.png", true}};
  // The extension is matched without regard to case and must follow a non-empty stem, so ".jpg"
  // and "name." fail. A leading "._" rules a name out, a single "_" does not. A byte that is not
  // UTF-8 is accepted in the stem but not in the extension.
  for (const auto& c : cases) EXPECT_EQ(qv::passes_media_tests(c.name), c.pass) << c.name;

  struct Comp {
    std::string path, last;
  } comps[] = {{"/a/b", "b"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"/", ""},
               {"", ""},      {"/a/..", ""},  {"rel", "rel"},  {"/a/\xff", "\xEF\xBF\xBD"}};
  // A trailing slash or "." is ignored, while the root, an empty path and a final ".." have no
  // last component. An invalid byte comes back as the three bytes EF BF BD, the UTF-8 form of
  // U+FFFD.
  for (const auto& c : comps) EXPECT_EQ(qv::last_component(c.path), c.last) << c.path;
}

TEST(ScanTest, DroppedFolderWithAndWithoutSubfolders) {
  Tree t;
  FakeApp app;
  const std::string given = t.root.string();
  // Null stands for leaving the argument out, which must act like true.
  for (json sub : {json(nullptr), json(true)}) {
    json args{{"paths", {given}}};
    if (!sub.is_null()) args["includeSubfolders"] = sub;
    json r = call_with(&app, "scan_dropped_paths", args);
    EXPECT_EQ(rel_paths(r), kTreeOrder);
    ASSERT_EQ(r.size(), 5u);  // a.jpg, z.pdf, sub/c.PNG, sub/e.webp, sub/deeper/d.mp4
    for (const auto& rec : r) {
      EXPECT_EQ(rec["sourceFolder"], "Holiday");
      EXPECT_EQ(rec["fullSourcePath"], given);
      // The given folder and the relative path must join to the full path, so a caller can rebuild
      // the tree elsewhere from the relative part.
      EXPECT_EQ(rec["path"], given + "/" + rec["relativePath"].get<std::string>());
    }
  }
  json flat = call_with(&app, "scan_dropped_paths", {{"paths", {given}}, {"includeSubfolders", false}});
  EXPECT_EQ(rel_paths(flat), kTreeTopOrder);
  ASSERT_EQ(flat.size(), 2u);

  json c;
  for (const auto& rec : call_with(&app, "scan_dropped_paths", {{"paths", {given}}}))
    if (rec["name"] == "c.PNG") c = rec;
  // Below a subfolder, sourceFolder is still the name of the dropped folder and not "sub". The
  // size of 2 is the length of "cc".
  EXPECT_EQ(c, json({{"name", "c.PNG"},
                     {"path", given + "/sub/c.PNG"},
                     {"size", 2},
                     {"relativePath", "sub/c.PNG"},
                     {"sourceFolder", "Holiday"},
                     {"fullSourcePath", given}}));
}

TEST(ScanTest, NaturalNameOrder) {
  // Each name sorts before the next one.
  const std::vector<std::string> ordered = {"img_1.jpg",
                                            "IMG_2.jpg",
                                            "img_2.jpg",
                                            "img_10.jpg",
                                            "img_0096.jpg",
                                            "img_096.jpg",
                                            "img_96.jpg",
                                            "img_100.jpg",
                                            "img_1363.jpg",
                                            "img_3000.jpg",
                                            "img_a.jpg",
                                            "Img_B.jpg",
                                            "img_c.jpg",
                                            "photo 2.jpg",
                                            "photo.jpg",
                                            "photo10.jpg",
                                            "x99999999999999999999999.jpg",
                                            "x100000000000000000000000.jpg"};
  // Digit runs compare as numbers, so 2 comes before 10; on equal values more leading zeros go
  // first, 0096 before 096 before 96. Letters compare without case, which only breaks ties, as in
  // IMG_2 before img_2. The last two names hold numbers beyond 64 bits, so parsing them into an
  // integer would not do. Both directions are checked, since a comparison that is true both ways
  // also breaks sorting.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(qv::natural_name_less(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_FALSE(qv::natural_name_less(ordered[i + 1], ordered[i])) << ordered[i + 1] << " !< " << ordered[i];
  }
  // std::sort needs a strict order, in which nothing is less than itself.
  EXPECT_FALSE(qv::natural_name_less("same.jpg", "same.jpg"));
  std::vector<std::string> shuffled = ordered;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end(), [](const auto& a, const auto& b) { return qv::natural_name_less(a, b); });
  EXPECT_EQ(shuffled, ordered);

  // Paths below a folder: its files first, then each subfolder (in name order) with all it holds.
  const std::vector<std::string> paths = {"b2.jpg", "b10.jpg", "a2/z.jpg", "a2/s/x.jpg", "a10/a.jpg", "b/c.jpg"};
  // b10.jpg comes before a2/z.jpg because files precede folders, whatever their letters. Within a2
  // its own file precedes a2/s, and all of a2 precedes a10.
  for (size_t i = 0; i + 1 < paths.size(); ++i)
    EXPECT_TRUE(qv::scan_order_less(paths[i], paths[i + 1])) << paths[i] << " < " << paths[i + 1];
  EXPECT_FALSE(qv::scan_order_less("a2/z.jpg", "a2/z.jpg"));
}

TEST(ScanTest, FolderMadeInShuffledOrderIsListedInNameOrder) {
  // img_0001..img_0300 and two subfolders, created in a shuffled order, so the directory's own
  // listing order (creation order on some file systems, hash order on others) is not name order.
  TempDir tmp;
  const fs::path root = tmp / "Shoot";
  std::vector<std::string> made;
  for (int i = 1; i <= 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img_%04d.jpg", i);
    made.push_back(name);
  }
  for (const char* name : {"b_2.png", "B_10.png", "sub10/x_2.jpg", "sub10/x_10.jpg", "sub9/y.jpg", "sub9/deep/z.jpg"})
    made.push_back(name);
  // A fixed seed keeps the creation order the same in each run.
  std::shuffle(made.begin(), made.end(), std::mt19937(1363));
  for (const auto& rel : made) write(root / rel, "x");

  std::vector<std::string> want;
  for (int i = 1; i <= 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img_%04d.jpg", i);
    // Both names start with b, which sorts before i without regard to case, so they go ahead of
    // img_0001.jpg.
    if (i == 1) want.insert(want.end(), {"b_2.png", "B_10.png"});
    want.push_back(name);
  }
  // 9 is less than 10, so sub9 comes first, and everything below it, sub9/deep included, is listed
  // before sub10 begins.
  want.insert(want.end(), {"sub9/y.jpg", "sub9/deep/z.jpg", "sub10/x_2.jpg", "sub10/x_10.jpg"});
  FakeApp app;
  EXPECT_EQ(rel_paths(call_with(&app, "scan_dropped_paths", {{"paths", {root.string()}}})), want);
  // The picked folder must give the same list as the dropped one.
  app.dialog_answers.push_back({root.string()});
  EXPECT_EQ(rel_paths(call_with(&app, "select_folders", json::object())), want);

  // The first 302 entries are the files directly in root: 300 numbered ones and the two that start
  // with b.
  std::vector<std::string> top(want.begin(), want.begin() + 302);
  EXPECT_EQ(
      rel_paths(call_with(&app, "scan_dropped_paths", {{"paths", {root.string()}}, {"includeSubfolders", false}})),
      top);
}

TEST(ScanTest, TrailingSlashAndLinkedRoot) {
  Tree t;
  // A trailing slash is kept in fullSourcePath but not doubled in the paths.
  auto recs = qv::walk_media_folder(t.root.string() + "/", false);
  ASSERT_FALSE(recs.empty());
  for (const auto& r : recs) {
    EXPECT_EQ(*r.full_source_path, t.root.string() + "/");
    EXPECT_EQ(*r.source_folder, "Holiday");
    EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
  }
  // The root itself may be a link and is followed; links below it never are.
  fs::create_directory_symlink(t.root, t.tmp / "alias");
  // The walk is entered through the link, so the records carry the link's name, "alias", and not
  // "Holiday".
  auto via = qv::walk_media_folder((t.tmp / "alias").string(), true);
  // The same five files as in kTreeOrder; link.jpg and linkdir are passed over.
  EXPECT_EQ(via.size(), 5u);
  for (const auto& r : via) {
    EXPECT_EQ(*r.source_folder, "alias");
    EXPECT_EQ(r.name.find("link"), std::string::npos);
    EXPECT_NE(r.name, "o.jpg");  // nothing from the linked folder
  }
}

TEST(ScanTest, DroppedFiles) {
  TempDir tmp;
  write(tmp / "photo.HEIC", "heic!");
  write(tmp / "readme.md", "r");
  write(tmp / "._x.jpg", "x");
  fs::create_symlink(tmp / "photo.HEIC", tmp / "shortcut.heic");
  FakeApp app;
  const std::string photo = (tmp / "photo.HEIC").string();
  // Of the seven paths three give a record. The wrong extension, the hidden name, the missing file
  // and the empty path are skipped without an error.
  json r = call_with(&app, "scan_dropped_paths",
                     {{"paths",
                       {photo, (tmp / "readme.md").string(), (tmp / "._x.jpg").string(), (tmp / "missing.jpg").string(),
                        "", photo, (tmp / "shortcut.heic").string()}}});
  ASSERT_EQ(r.size(), 3u);
  json expected{{"name", "photo.HEIC"},    {"path", photo},           {"size", 5},
                {"relativePath", nullptr}, {"sourceFolder", nullptr}, {"fullSourcePath", nullptr}};
  EXPECT_EQ(r[0], expected);
  EXPECT_EQ(r[1], expected);                 // dropped twice, listed twice
  EXPECT_EQ(r[2]["name"], "shortcut.heic");  // a dropped link is followed
  // The size of the file behind the link, the five bytes of "heic!", not that of the link.
  EXPECT_EQ(r[2]["size"], 5);

  EXPECT_EQ(call_with(&app, "scan_dropped_paths", {{"paths", json::array()}}), json::array());
  // An entry that is not a string fails the whole command, unlike a path that leads nowhere.
  auto bad = qv::dispatch_sync(&app, "scan_dropped_paths", {{"paths", {1}}});
  EXPECT_FALSE(bad.ok());
}

TEST(ScanTest, UnreadableFolderIsSkipped) {
  Tree t;
  write(t.root / "locked" / "secret.jpg", "s");
  write(t.root / "zz.gif", "g");
  // With no permission bits the folder cannot be listed. zz.gif, next to it, shows that the walk
  // goes on afterwards.
  fs::permissions(t.root / "locked", fs::perms::none);
  // Returns the names as one string, which a child process can send through a pipe as it is.
  auto expect_walk = [&] {
    auto recs = qv::walk_media_folder(t.root.string(), true);
    std::string names;
    for (const auto& r : recs) names += r.name + ";";
    return names;
  };
  std::string names;
  if (geteuid() == 0) {
    // Root reads everything: walk as an unprivileged user in a child process.
    fs::permissions(t.tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The child must leave through _exit: a normal return would run the destructors and the rest
      // of the tests a second time, and delete the tree the parent still uses.
      close(pipefd[0]);
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      std::string s = expect_walk();
      (void)!write(pipefd[1], s.data(), s.size());
      _exit(0);
    }
    // While the parent holds its own write end open, read would never report the end of the data
    // and the loop below would hang.
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) names.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    // Waiting comes after the pipe is drained; the other way round, a child blocked on a full pipe
    // would never exit.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    names = expect_walk();
  }
  // Gives the rights back so that the temporary directory can be emptied and removed.
  fs::permissions(t.root / "locked", fs::perms::owner_all);
  EXPECT_EQ(names.find("secret.jpg"), std::string::npos) << names;
  EXPECT_NE(names.find("zz.gif"), std::string::npos) << names;
  EXPECT_NE(names.find("d.mp4"), std::string::npos) << names;
}

TEST(ScanTest, SelectImagesTakesWhatWasPicked) {
  TempDir tmp;
  write(tmp / "My Photo.jpg", "12345");
  write(tmp / "noext", "n");
  write(tmp / "notes.txt", "t");
  FakeApp app;
  // Picks may be plain paths or file URIs, whose %20 becomes a space. The missing file, the
  // folder, the URI that names another host and the empty string are dropped, which leaves three
  // records.
  app.dialog_answers.push_back({"file://" + (tmp / "My%20Photo.jpg").string(), (tmp / "noext").string(),
                                (tmp / "notes.txt").string(), (tmp / "missing.jpg").string(), tmp.path().string(),
                                "file://otherhost/x.jpg", ""});
  json r = call_with(&app, "select_images", json::object());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], json({{"name", "My Photo.jpg"},
                        {"path", (tmp / "My Photo.jpg").string()},
                        {"size", 5},
                        {"relativePath", nullptr},
                        {"sourceFolder", nullptr},
                        {"fullSourcePath", nullptr}}));
  EXPECT_EQ(r[1]["name"], "noext");  // no name or extension test for picked files
  EXPECT_EQ(r[2]["name"], "notes.txt");

  ASSERT_EQ(app.dialogs.size(), 1u);
  const auto& d = app.dialogs[0];
  EXPECT_EQ(d.kind, qv::DialogRequest::Kind::OpenFiles);
  EXPECT_TRUE(d.multiple);
  EXPECT_TRUE(d.title.empty());
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "Media Files");
  std::vector<std::string> exts(d.filters[0].extensions.begin(), d.filters[0].extensions.end());
  // The count and four sample positions pin the list and its order without repeating it whole.
  ASSERT_EQ(exts.size(), 30u);
  EXPECT_EQ(exts.front(), "jpg");
  EXPECT_EQ(exts[8], "svg");
  EXPECT_EQ(exts[15], "pdf");
  EXPECT_EQ(exts.back(), "vob");

  EXPECT_EQ(call_with(&app, "select_images", json::object()), json::array());  // cancelled
  // Without an app there is no dialog to show, and the command answers with an empty list, as for
  // a cancelled one.
  EXPECT_EQ(call_with(nullptr, "select_images", json::object()), json::array());
}

TEST(ScanTest, SelectFoldersWalksThePickedFolder) {
  Tree t;
  FakeApp app;
  // Answers are used up in order: a path, the same folder as a URI, then an empty string. The
  // fourth call finds none left, which counts as cancelling.
  app.dialog_answers.push_back({t.root.string()});
  app.dialog_answers.push_back({"file://" + t.root.string()});
  app.dialog_answers.push_back({""});
  json deep = call_with(&app, "select_folders", json::object());
  EXPECT_EQ(rel_paths(deep), kTreeOrder);
  json flat = call_with(&app, "select_folders", {{"includeSubfolders", false}});
  EXPECT_EQ(rel_paths(flat), kTreeTopOrder);
  EXPECT_EQ(call_with(&app, "select_folders", json::object()), json::array());  // empty path
  EXPECT_EQ(call_with(&app, "select_folders", json::object()), json::array());  // cancelled
  // A cancelled dialog is still recorded, so four calls leave four requests.
  ASSERT_EQ(app.dialogs.size(), 4u);
  EXPECT_EQ(app.dialogs[0].kind, qv::DialogRequest::Kind::OpenFolders);
  EXPECT_FALSE(app.dialogs[0].multiple);
}

TEST(ScanTest, SelectOutputFolder) {
  FakeApp app;
  // Neither this folder nor the next has to exist, since the command just turns the answer into a
  // path. An empty answer gives null and not an empty string.
  app.dialog_answers.push_back({"/nowhere/out"});
  app.dialog_answers.push_back({"file:///home/u/My%20Out"});
  app.dialog_answers.push_back({""});
  EXPECT_EQ(call_with(&app, "select_output_folder", json::object()), "/nowhere/out");  // not checked, not created
  EXPECT_EQ(call_with(&app, "select_output_folder", json::object()), "/home/u/My Out");
  EXPECT_EQ(call_with(&app, "select_output_folder", json::object()), nullptr);
  EXPECT_EQ(call_with(&app, "select_output_folder", json::object()), nullptr);  // cancelled
  EXPECT_EQ(app.dialogs.back().kind, qv::DialogRequest::Kind::PickFolder);
  EXPECT_FALSE(fs::exists("/nowhere/out"));
}

TEST(ScanTest, CreateOutputFolder) {
  TempDir tmp;
  FakeApp app;
  const std::string base = tmp.path().string();
  // Missing parents are made as well: out does not exist before this call.
  EXPECT_EQ(call_with(&app, "create_output_folder", {{"basePath", base}, {"folderName", "out/deep"}}),
            base + "/out/deep");
  EXPECT_TRUE(fs::is_directory(tmp / "out" / "deep"));
  // A folder that already exists is a success, and its path is returned as usual.
  EXPECT_EQ(call_with(&app, "create_output_folder", {{"basePath", base}, {"folderName", "out"}}), base + "/out");
  const std::string abs = (tmp / "elsewhere").string();
  // An absolute folderName replaces the base instead of being joined to it, so a base that does
  // not exist does no harm.
  EXPECT_EQ(call_with(&app, "create_output_folder", {{"basePath", "/nonexistent-base"}, {"folderName", abs}}), abs);
  EXPECT_TRUE(fs::is_directory(abs));

  write(tmp / "file", "x");
  // A file can stand in the way at two places: as the base, which gives error 20, or under the
  // wanted name, which gives error 17.
  struct Case {
    std::string base, name, error;
  } cases[] = {
      {(tmp / "file").string(), "sub", "Not a directory (os error 20)"},
      {base, "file", "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    // Called directly, because call_with would report the expected error as a failure.
    auto r = qv::dispatch_sync(&app, "create_output_folder", {{"basePath", c.base}, {"folderName", c.name}});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // A missing folderName is an error; there is no fallback to the base folder.
  EXPECT_FALSE(qv::dispatch_sync(&app, "create_output_folder", {{"basePath", base}}).ok());
}
