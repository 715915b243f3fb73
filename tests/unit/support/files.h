#pragma once
// Small file helpers the unit tests share.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv::testing {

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
