/*
 * Finds the media files in dropped paths and picked folders and lists them in a natural name
 * order. scan_paths sorts out files from folders and passes folders to walk_media_folder, which
 * walks them with its own stack, and both filter names through passes_media_tests. Results are
 * ScannedFile records that scanned_files_json turns into the page's array. scan_order_less
 * compares relative paths by the same rule the walk follows, files before subfolders at each
 * level, so the two must change together.
 */
#include "commands/file_ops/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "command_arg_readers.h"
#include "core/fs.h"
#include "engine/media_kind.h"
#include "services/known_names.h"

namespace qv {

namespace {

ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

std::string join_path(const std::string& base, const std::string& below) {
  return (std::filesystem::path(base) / below).string();
}

// The names of one folder in listing order; empty when it cannot be opened.
std::vector<std::string> list_folder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  closedir(d);
  return names;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters are folded; the bytes of other UTF-8 characters pass unchanged, whatever the
// locale.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// <0, 0 or >0: letters compared without regard to ASCII case, runs of digits by their value.
int natural_compare(std::string_view a, std::string_view b) {
  // "img2" sorts before "img10": the letters match, then the digit runs 2 and 10 are compared as
  // numbers.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      // The last digit is always kept, so "007" becomes "7" and "000" becomes "0".
      size_t si = i, sj = j;  // past the leading zeros
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare correctly as text. Nothing is converted to an integer, so a run of any length
      // cannot overflow.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      if (int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj))) return c;
      i = ei;
      j = ej;
      continue;
    }
    const char x = fold(a[i]), y = fold(b[j]);
    // Compared as unsigned bytes, so non-ASCII characters sort after ASCII ones even where char is
    // signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    ++i;
    ++j;
  }
  // A name that is the beginning of the other comes first.
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  return 0;
}

}  // namespace

bool natural_name_less(std::string_view a, std::string_view b) {
  const int c = natural_compare(a, b);
  // "a01" and "a1" are equal by value, so plain byte order decides and puts "a01" first. Only
  // identical names tie, which keeps the sort result independent of the listing order.
  return c != 0 ? c < 0 : a < b;  // names equal but for case or leading zeros keep one order
}

// Walks both paths one component at a time while they share folders. "b.jpg" comes before
// "a/c.jpg", since a file precedes a folder whatever their names, and "a/2.jpg" comes before
// "a/10.jpg". Identical paths give false, as a strict ordering must.
bool scan_order_less(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t ea = a.find('/'), eb = b.find('/');
    const std::string_view ca = a.substr(0, ea), cb = b.substr(0, eb);
    const bool a_file = ea == std::string_view::npos, b_file = eb == std::string_view::npos;
    if (ca != cb || a_file || b_file) {
      if (a_file != b_file) return a_file;  // a folder's own files before its subfolders
      return natural_name_less(ca, cb);
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

// Values not set are written as null, so each entry has the same six keys.
ordered_json ScannedFile::to_json() const {
  ordered_json o = ordered_json::object();
  o["name"] = name;
  o["path"] = path;
  o["size"] = size;
  o["relativePath"] = opt_text(relative_path);
  o["sourceFolder"] = opt_text(source_folder);
  o["fullSourcePath"] = opt_text(full_source_path);
  return o;
}

ordered_json scanned_files_json(const std::vector<ScannedFile>& files) {
  ordered_json arr = ordered_json::array();
  for (const auto& f : files) arr.push_back(f.to_json());
  return arr;
}

// Judges the name alone: a "._" prefix, a work file name, or a missing or unsupported extension
// rules it out.
bool passes_media_tests(const std::string& file_name) {
  if (file_name.size() >= 2 && file_name.compare(0, 2, "._") == 0) return false;
  if (is_work_file_name(file_name)) return false;  // an unfinished output of ours, never a source
  auto ext = path_extension(std::filesystem::path(file_name));
  return ext && !ext->empty() && is_supported_media_extension(*ext);
}

std::vector<ScannedFile> walk_media_folder(const std::string& folder, bool include_subfolders) {
  std::vector<ScannedFile> out;
  const std::string source_folder = last_component(folder);

  struct Level {
    std::vector<std::string> folders;  // relative paths, in name order
    size_t next = 0;
  };
  // One level per open folder, from the root down to the current one. An explicit stack keeps deep
  // trees from using up the call stack.
  std::vector<Level> stack;
  // Lists one folder: its media files go out at once, its subfolders are walked after them.
  auto enter = [&](const std::string& rel_dir) {
    // A folder that cannot be opened lists nothing, so it is passed over and the walk goes on.
    std::vector<std::string> names = list_folder(rel_dir.empty() ? folder : join_path(folder, rel_dir));
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return natural_name_less(a, b); });
    Level level;
    for (const auto& name : names) {
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      const std::string full = join_path(folder, rel);
      struct stat st {};
      // lstat does not follow links, so a link to a parent folder cannot send the walk round in
      // circles.
      if (lstat(full.c_str(), &st) != 0) continue;  // vanished or unreachable
      if (S_ISDIR(st.st_mode)) {
        if (include_subfolders) level.folders.push_back(rel);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links, devices, sockets
      if (!passes_media_tests(name)) continue;
      ScannedFile f;
      f.name = sanitize_utf8(name);
      // Only the copies meant for the page are sanitised. The walk itself keeps the raw bytes in
      // rel, or a folder whose name is not valid UTF-8 could not be opened.
      f.path = sanitize_utf8(full);
      f.size = static_cast<std::uint64_t>(st.st_size);
      f.relative_path = sanitize_utf8(rel);
      f.source_folder = source_folder;
      f.full_source_path = folder;
      out.push_back(std::move(f));
    }
    stack.push_back(std::move(level));
  };

  enter("");
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next >= top.folders.size()) {
      stack.pop_back();
      continue;
    }
    // The name is copied and the index moved on before enter, because pushing a level can
    // reallocate the stack and leave `top` dangling.
    const std::string rel = top.folders[top.next++];
    enter(rel);  // may move `top`
  }
  return out;
}

// Results follow the order of the given paths, and nothing is merged: a file dropped together with
// its folder is listed twice. Paths that cannot be reached are skipped. stat follows links here,
// so a dropped link to a file or folder is accepted, unlike links met inside a walk.
std::vector<ScannedFile> scan_paths(const std::vector<std::string>& paths, bool include_subfolders) {
  std::vector<ScannedFile> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (p.empty() || stat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      std::string name = std::filesystem::path(p).filename().string();
      if (!passes_media_tests(name)) continue;
      ScannedFile f;
      // A file dropped by itself has no source folder, so its three optional fields stay unset.
      f.name = last_component(p);
      f.path = p;
      f.size = static_cast<std::uint64_t>(st.st_size);
      remember_path(p);
      out.push_back(std::move(f));
    } else if (S_ISDIR(st.st_mode)) {
      auto found = walk_media_folder(p, include_subfolders);
      remember_path(p);
      for (const auto& f : found) remember_path(f.path);
      out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  return out;
}

namespace cmd {

CommandOutcome scan_dropped_paths(const CommandRequest& req) {
  const auto a = cmd_args::ScanDroppedPaths::from(req);
  // Left out, includeSubfolders counts as true.
  return scanned_files_json(scan_paths(a.paths, a.include_subfolders.value_or(true)));
}

}  // namespace cmd
}  // namespace qv
