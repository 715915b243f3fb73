// The file services through the real GTK desktop services. GTK runs its loop on
// the main thread; the tests run on a worker and call the commands through the
// bridge, as the page does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "bridge/bridge.h"
#include "commands/file_ops/pick.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/codecs/codecs.h"
#include "gui/gtk_cases.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/shell.h"
#include "startup/app_config.h"

namespace fs = std::filesystem;
using qv::json;

namespace {

// Runs the open, copy and file-filter code against a desktop of its own, built in a temporary
// folder. main makes that folder and points the environment at it before GTK starts, so
// application lookups find the one fake viewer. The shell is made once GTK is up and dropped after
// the main loop has ended; in between, the cases on the worker thread reach it through call().
// Effects are checked from outside where they show there: the marker file the viewer writes, and
// xclip reading the clipboard.
fs::path g_root;  // the test's private HOME and XDG folders
std::shared_ptr<qv::gtk::Shell> g_shell;

// The stream is a temporary, closed at the end of its statement. That puts the data in the file
// before the mode changes, and a script written here is no longer open for writing when it is
// started. The mode is set explicitly, whatever the umask gave.
void write(const fs::path& p, const std::string& data,
           fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, perms);
}

// A desktop with exactly one application: a fake image viewer that writes the
// path it was given into a marker file. No handler exists for anything else.
void install_fake_desktop() {
  const fs::path marker = g_root / "opened.txt";
  // The script writes to a .part name and then renames it, so a test that polls for the marker
  // never reads half a path. The quotes around $1 keep a name with spaces in one piece.
  write(g_root / "bin" / "fake-viewer",
        "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.string() + ".part'\nmv '" + marker.string() + ".part' '" +
            marker.string() + "'\n",
        fs::perms::owner_all);
  // %f stands for one local file path. NoDisplay hides the entry from menus but leaves its MIME
  // association working. mimeapps.list below refers to it by this file name, so the two must
  // match.
  write(g_root / "sys" / "applications" / "qv-fake-viewer.desktop",
        "[Desktop Entry]\nType=Application\nName=Fake Viewer\nExec=" + (g_root / "bin" / "fake-viewer").string() +
            " %f\nMimeType=image/png;\nNoDisplay=true\n");
  write(g_root / "config" / "mimeapps.list", "[Default Applications]\nimage/png=qv-fake-viewer.desktop\n");
  fs::create_directories(g_root / "sys");
  // A .png must still resolve to image/png for the default above to apply. Linking this one
  // folder, not all of /usr/share, keeps the machine's installed applications out of the lookup.
  fs::create_symlink("/usr/share/mime", g_root / "sys" / "mime");  // the type database only
  // GLib reads the XDG folders once and caches them, so these must be set before GTK or GIO is
  // first used.
  setenv("HOME", g_root.c_str(), 1);
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
  setenv("XDG_DATA_DIRS", (g_root / "sys").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (g_root / "sysconfig").c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A flat, opaque picture as PNG bytes. libpng is called twice: with no buffer it reports the size
// needed, then it writes into a string of that size. The last resize trims to what was really
// written.
std::string png_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = w;
  pi.height = h;
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&pi, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&pi, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

qv::CommandOutcome call(const std::string& name, const json& args) {
  return qv::dispatch_sync(g_shell.get(), name, args);
}

// Another process asks for the clipboard, as any X11 application would. If this process owns the
// selection, its main loop has to answer, which works because the cases run on the worker. The
// timeout turns a missing answer into a failure instead of a hang.
qv::Result<qv::ProcessResult> xclip(const std::string& target) {
  qv::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(15);
  return qv::run_process({"xclip", "-selection", "clipboard", "-t", target, "-o"}, opts);
}

}  // namespace

TEST(FileServicesGui, OpenFileLaunchesTheDefaultApplication) {
  // The space in the name checks that the whole path arrives as a single argument.
  const fs::path photo = g_root / "files" / "holiday photo.png";
  write(photo, png_bytes(4, 4, 1, 2, 3));
  auto r = call("open_file", {{"filePath", photo.string()}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, nullptr);
  const fs::path marker = g_root / "opened.txt";
  // The viewer starts on its own time, so this polls for at most 200 × 50 ms = 10 s.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(marker)) << "the fake viewer was not started";
  EXPECT_EQ(qv::read_file(marker).value_or(""), photo.string());
}

TEST(FileServicesGui, NoAssociatedApplicationIsReportedAsSuch) {
  const fs::path blob = g_root / "files" / "data.qvunknown";
  // The explicit length matters: the data begins with a zero byte, and without it the string would
  // come out empty.
  write(blob, std::string("\x00\x01\x02\x03", 4));
  // Neither the unknown file type nor a folder has a handler in the fake desktop. The folder
  // itself exists, made by the write above, so its failure is about the association and not the
  // path.
  struct Case {
    const char* command;
    const char* key;
    fs::path path;
  } cases[] = {
      {"open_file", "filePath", blob},
      {"open_output_folder", "folderPath", g_root / "files"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, {{c.key, c.path.string()}});
    ASSERT_FALSE(r.ok()) << c.command;
    // What the page looks for: the fixed prefix and the missing-association wording.
    EXPECT_EQ(r.error().rfind("Failed to open " + c.path.string() + ": ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("No application is associated"), std::string::npos) << r.error();
  }
  auto missing = call("open_output_folder", {{"folderPath", (g_root / "nope").string()}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Path does not exist: " + (g_root / "nope").string());
}

TEST(FileServicesGui, CopiedImageIsOnTheClipboard) {
  const fs::path img = g_root / "files" / "copy me.png";
  // Unequal sides and three different channel values make a swapped width and height, or swapped
  // red and blue, show up in the checks below.
  write(img, png_bytes(37, 23, 200, 30, 90));
  auto r = call("copy_file_to_clipboard", {{"filePath", img.string()}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json({{"success", true}}));

  auto targets = xclip("TARGETS");
  ASSERT_TRUE(targets.ok()) << targets.error();
  EXPECT_NE(targets->out.find("image/png"), std::string::npos) << targets->out;

  // Compares decoded pixels, not bytes, so the clipboard may hold a re-encoded PNG. EXPECT is used
  // because ASSERT cannot leave a lambda that returns a value; the callers assert on the result
  // instead.
  auto read_back = [] {
    auto out = xclip("image/png");
    EXPECT_TRUE(out.ok() && out->success()) << (out.ok() ? out->err : out.error());
    return out.ok() ? qv::decode_image(out->out) : qv::Result<qv::DecodedImage>(qv::make_error("xclip failed"));
  };
  auto pic = read_back();
  ASSERT_TRUE(pic.ok()) << pic.error();
  EXPECT_EQ(pic->width, 37u);
  EXPECT_EQ(pic->height, 23u);
  auto rgba = qv::to_rgba8(*pic);
  EXPECT_EQ(rgba.data[0], 200);
  EXPECT_EQ(rgba.data[1], 30);
  EXPECT_EQ(rgba.data[2], 90);

  // A corrupt image answers success false and leaves the clipboard as it was.
  const fs::path bad = g_root / "files" / "corrupt.png";
  // The data starts with the PNG signature, so a look at the leading bytes alone would accept it.
  write(bad, "\x89PNG\r\n\x1a\n this is not a picture");
  auto fail = call("copy_file_to_clipboard", {{"filePath", bad.string()}});
  ASSERT_TRUE(fail.ok());
  EXPECT_EQ((*fail)["success"], false);
  EXPECT_TRUE((*fail)["error"].is_string());
  auto still = read_back();
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->width, 37u);
}

// The picker's "Media Files" filter over a real folder listing: any letter case of an extension shows.
TEST(FileServicesGui, MediaFilterMatchesExtensionsInAnyCase) {
  const fs::path folder = g_root / "picker";
  const std::vector<std::string> shown = {"Mixed.Jpg", "camera.JpEg", "movie.Mp4", "clip.3GP",
                                          "scan.tif",  "SHOUT.PNG",   "doc.Pdf",   "plain.webp"};
  // Near misses: a media extension in the middle of the name, one with a letter too many, one with
  // a letter missing, and none at all.
  const std::vector<std::string> hidden = {"notes.txt", "photo.jpg.zip", "noext", "Mixed.Jpgx", "movie.mp"};
  for (const auto& n : shown) write(folder / n, "x");
  for (const auto& n : hidden) write(folder / n, "x");

  std::vector<std::string> got;
  // GTK objects belong to the main thread. The call waits for the lambda, so filling got by
  // reference is sound.
  qv::gtk::run_on_main_sync<bool>([&] {
    GtkFileFilter* filter = qv::gtk::new_file_filter(qv::media_file_filter());
    // A new filter has a floating reference; sinking it makes this code the owner, so the unref
    // below releases it.
    g_object_ref_sink(filter);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Media Files");
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      const std::string path = e.path().string();
      // info borrows the string pointers, so name and path must outlive the filter call. contains
      // tells GTK which fields are filled in.
      GtkFileFilterInfo info{};
      info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
      info.display_name = name.c_str();
      info.filename = path.c_str();
      if (gtk_file_filter_filter(filter, &info)) got.push_back(name);
    }
    g_object_unref(filter);
    return true;
  });
  // A directory listing has no fixed order, so both lists are sorted before they are compared.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = shown;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Each letter becomes a pair of both cases, while the digit 3 stays as it is.
  EXPECT_EQ(qv::gtk::extension_glob("3gp"), "*.3[gG][pP]");
}

// Opening a file never waits for the UI thread: here it is busy until the open has answered.
TEST(FileServicesGui, OpenFileDoesNotWaitForTheUiThread) {
  const fs::path photo = g_root / "files" / "while busy.png";
  write(photo, png_bytes(2, 2, 9, 9, 9));
  // Shared ownership, because the lambda on the main thread may still be returning from its wait
  // when this case ends.
  auto answered = std::make_shared<std::promise<void>>();
  auto busy_seen = std::make_shared<std::atomic<bool>>(false);
  auto released_early = std::make_shared<std::atomic<bool>>(false);
  qv::gtk::run_on_main([answered, busy_seen, released_early] {
    busy_seen->store(true);
    // At most 30 s; past that the open had waited for us, which the test reports.
    if (answered->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      released_early->store(true);
  });
  while (!busy_seen->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The main thread is now known to sit inside the lambda, so an open that needed it would get no
  // turn until the 30 s were over.
  auto r = call("open_file", {{"filePath", photo.string()}});
  const bool ui_was_busy = !released_early->load();
  // Comes before the ASSERT, which returns on failure: the lambda holds a share of the promise, so
  // without this the main loop would stay blocked for the rest of its 30 s.
  answered->set_value();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(ui_was_busy) << "open_file waited for the UI thread";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::printf("skipping: no display\n");
    return 77;
  }
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "qv-fs-gui-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  g_root = tmpl;
  install_fake_desktop();

  const int rc = qv::testing::run_cases_beside_gtk(
      &argc, &argv, [] { g_shell = std::make_shared<qv::gtk::Shell>(qv::build_app_context()); },
      [] { g_shell.reset(); });
  std::error_code ec;
  // The error_code form does not throw on a failed cleanup, so the test result in rc is still
  // returned.
  fs::remove_all(g_root, ec);
  return rc;
}
