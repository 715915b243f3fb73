// Every unit test process starts with a home folder of its own, so no test reads or
// writes the files of the user who runs the suite (history, settings, error log).
// Tests that need a particular home still point HOME elsewhere with ScopedHome.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct PrivateHome {
  std::string dir;
  PrivateHome() {
    // A test's child process keeps the home its parent gave it.
    if (getenv("QV_TEST_PRIVATE_HOME")) return;
    setenv("QV_TEST_PRIVATE_HOME", "1", 1);
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "qvhome-XXXXXX").string();
    if (ec) pattern = "/tmp/qvhome-XXXXXX";
    if (mkdtemp(pattern.data())) {
      dir = pattern;
      setenv("HOME", dir.c_str(), 1);
    }
  }
  ~PrivateHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const PrivateHome private_home;

}  // namespace
