#pragma once
// Small file helpers the unit tests share.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/work_files.h"

namespace qv::testing {

// `prefix`, the number, then `suffix` ("f3.jpg"). Appended: GCC 12 at -O3 takes the insert
// behind "f" + std::to_string(3) for an overlapping copy and warns of it.
inline std::string numbered(std::string_view prefix, long long n, std::string_view suffix = {}) {
  std::string s(prefix);
  return s.append(std::to_string(n)).append(suffix);
}

// Writes `bytes` to `p`, creating its folders.
inline void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The sorted names in `dir`; none when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The whole file, or "<missing>" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) { return read_file(p).value_or("<missing>"); }

// The permission bits of `p` (following a link); 0 when it does not exist.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every work file below `dir`, by its whole path; none when `dir` does not exist.
inline std::vector<std::string> work_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (is_work_file_name(e.path().filename().string())) out.push_back(e.path().string());
  return out;
}

// The member names of a JSON object, in its own order.
template <class Json>
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A committed picture of tests/fixtures/images.
inline std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(QV_FIXTURES_DIR) / "images" / name;
}

// The path of the running test program, which tests start again as a helper process.
inline std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Empty when `p` has exactly these access and modification times, else what it has.
inline std::string times_differ(const std::filesystem::path& p, const timespec& atime, const timespec& mtime) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "no file " + p.string();
  if (st.st_atim.tv_sec == atime.tv_sec && st.st_atim.tv_nsec == atime.tv_nsec && st.st_mtim.tv_sec == mtime.tv_sec &&
      st.st_mtim.tv_nsec == mtime.tv_nsec)
    return "";
  return "atime " + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + ", mtime " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace qv::testing
