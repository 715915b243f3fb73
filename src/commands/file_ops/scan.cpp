#include "commands/file_ops/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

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

}  // namespace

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
    std::string rel;  // "" for the root
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back({"", list_folder(folder), 0});

  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next >= top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = top.names[top.next++];
    const std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    const std::string full = join_path(folder, rel);

    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) continue;  // vanished or unreachable
    if (S_ISDIR(st.st_mode)) {
      if (include_subfolders) {
        auto names = list_folder(full);
        stack.push_back({rel, std::move(names), 0});
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, devices, sockets
    if (!passes_media_tests(name)) continue;

    ScannedFile f;
    f.name = sanitize_utf8(name);
    f.path = sanitize_utf8(full);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.relative_path = sanitize_utf8(rel);
    f.source_folder = source_folder;
    f.full_source_path = folder;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<ScannedFile> scan_paths(const std::vector<std::string>& paths, bool include_subfolders) {
  std::vector<ScannedFile> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (p.empty() || stat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      std::string name = std::filesystem::path(p).filename().string();
      if (!passes_media_tests(name)) continue;
      ScannedFile f;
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

bool include_subfolders_arg(const json& args) {
  auto it = args.find("includeSubfolders");
  return it == args.end() || !it->is_boolean() || it->get<bool>();
}

namespace cmd {

CommandOutcome scan_dropped_paths(const CommandRequest& req) {
  std::vector<std::string> paths = req.args.at("paths").get<std::vector<std::string>>();
  return scanned_files_json(scan_paths(paths, include_subfolders_arg(req.args)));
}

}  // namespace cmd
}  // namespace qv
