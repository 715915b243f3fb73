#include "commands/file_ops/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "core/fs.h"
#include "engine/media_kind.h"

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

std::string last_component(const std::string& path) {
  // Like a path's file name: empty and "." parts are ignored, a final ".." has none.
  std::string last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last == "..") return {};
  return sanitize_utf8(last);
}

bool passes_media_tests(const std::string& file_name) {
  if (file_name.size() >= 2 && file_name.compare(0, 2, "._") == 0) return false;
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

    struct stat st{};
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
    struct stat st{};
    if (p.empty() || stat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      std::string name = std::filesystem::path(p).filename().string();
      if (!passes_media_tests(name)) continue;
      ScannedFile f;
      f.name = last_component(p);
      f.path = p;
      f.size = static_cast<std::uint64_t>(st.st_size);
      out.push_back(std::move(f));
    } else if (S_ISDIR(st.st_mode)) {
      auto found = walk_media_folder(p, include_subfolders);
      out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  return out;
}

std::string dialog_entry_to_path(const std::string& entry) {
  static const std::string scheme = "file://";
  if (entry.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), entry.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return entry;
  std::string rest = entry.substr(scheme.size());
  // Only local files: an empty host or "localhost".
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return {};
  std::string host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return {};
  std::string encoded = rest.substr(slash);
  if (size_t q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size()) return {};
      int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return {};
      char c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return {};
      path.push_back(c);
      i += 2;
    } else {
      path.push_back(encoded[i]);
    }
  }
  return path;
}

FileFilter media_file_filter() {
  FileFilter f;
  f.name = "Media Files";
  for (auto e : SUPPORTED_MEDIA_EXTENSIONS) f.extensions.emplace_back(e);
  return f;
}

namespace cmd {

namespace {
bool include_subfolders_arg(const json& args) {
  auto it = args.find("includeSubfolders");
  return it == args.end() || !it->is_boolean() || it->get<bool>();
}

std::vector<std::string> run_dialog(AppHandle* app, DialogRequest::Kind kind, std::vector<FileFilter> filters,
                                    bool multiple) {
  if (!app) return {};
  DialogRequest req;
  req.kind = kind;
  req.filters = std::move(filters);
  req.multiple = multiple;
  return app->run_dialog(req);
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with every missing parent; 0 or the errno of the step that failed.
int make_folder_tree(const std::filesystem::path& p) {
  if (p.empty()) return ENOENT;
  if (mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST && is_folder(p)) return 0;  // an existing folder is no error
  if (err != ENOENT) return err;
  std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return err;
  if (int perr = make_folder_tree(parent)) return perr;
  if (mkdir(p.c_str(), 0777) == 0) return 0;
  err = errno;
  return (err == EEXIST && is_folder(p)) ? 0 : err;
}

// The one folder a folder picker answered, as a path; "" when cancelled.
std::string picked_folder(AppHandle* app, DialogRequest::Kind kind) {
  auto answer = run_dialog(app, kind, {}, false);
  if (answer.empty()) return {};
  return dialog_entry_to_path(answer.front());
}
}  // namespace

CommandOutcome scan_dropped_paths(const CommandRequest& req) {
  std::vector<std::string> paths = req.args.at("paths").get<std::vector<std::string>>();
  return scanned_files_json(scan_paths(paths, include_subfolders_arg(req.args)));
}

CommandOutcome select_images(const CommandRequest& req) {
  std::vector<ScannedFile> out;
  for (const auto& entry : run_dialog(req.app, DialogRequest::Kind::OpenFiles, {media_file_filter()}, true)) {
    std::string p = dialog_entry_to_path(entry);
    struct stat st{};
    if (p.empty() || stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ScannedFile f;
    f.name = last_component(p);
    f.path = p;
    f.size = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(f));
  }
  return scanned_files_json(out);
}

CommandOutcome select_folders(const CommandRequest& req) {
  std::string folder = picked_folder(req.app, DialogRequest::Kind::OpenFolders);
  if (folder.empty()) return json::array();
  return scanned_files_json(walk_media_folder(folder, include_subfolders_arg(req.args)));
}

CommandOutcome select_output_folder(const CommandRequest& req) {
  std::string folder = picked_folder(req.app, DialogRequest::Kind::PickFolder);
  if (folder.empty()) return json(nullptr);
  return json(sanitize_utf8(folder));
}

CommandOutcome create_output_folder(const CommandRequest& req) {
  std::filesystem::path target =
      std::filesystem::path(req.args.at("basePath").get<std::string>()) / req.args.at("folderName").get<std::string>();
  if (int err = make_folder_tree(target)) return make_error(os_error_text(err));
  return json(sanitize_utf8(target.string()));
}

}  // namespace cmd
}  // namespace qv
