#pragma once
// A fresh folder for one test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::testing {
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
    char* p = mkdtemp(t.data());
    path_ = p ? std::filesystem::path(p) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a folder for the scope (per-user files land there).
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& p) {
    if (const char* h = std::getenv("HOME")) old_ = h, had_ = true;
    setenv("HOME", p.c_str(), 1);
  }
  ~ScopedHome() {
    if (had_) setenv("HOME", old_.c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  std::string old_;
  bool had_ = false;
};
}  // namespace qv::testing
