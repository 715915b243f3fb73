/*
 * Asks the user for files and folders through the app's dialogs and creates output folders. Every
 * dialog goes through run_dialog, and its raw answers, which may be file URLs, become plain paths
 * in dialog_entry_to_path before anything touches the disk. Picked images are listed one by one,
 * while a picked source folder is walked by walk_media_folder; both end in scanned_files_json. A
 * cancelled dialog gives an empty list or null, not an error.
 */
#include "commands/file_ops/pick.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "command_arg_readers.h"
#include "commands/file_ops/scan.h"
#include "core/fs.h"
#include "core/text.h"
#include "engine/media_kind.h"

namespace qv {

std::string dialog_entry_to_path(const std::string& entry) {
  static const std::string scheme = "file://";
  if (entry.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), entry.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      }))
    return entry;
  std::string rest = entry.substr(scheme.size());
  // Only local files: an empty host or "localhost".
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return {};
  std::string host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return {};
  std::string encoded = rest.substr(slash);
  // The cut comes before decoding, so an escaped "%3F" or "%23" stays part of the file name.
  if (size_t q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
  // A malformed escape or an escaped NUL names no file.
  return percent_decode(encoded, PercentRule::Strict).value_or("");
}

FileFilter media_file_filter() {
  FileFilter f;
  f.name = "Media Files";
  for (auto e : SUPPORTED_MEDIA_EXTENSIONS) f.extensions.emplace_back(e);
  return f;
}

namespace cmd {

namespace {
std::vector<std::string> run_dialog(AppHandle* app, DialogRequest::Kind kind, std::vector<FileFilter> filters,
                                    bool multiple) {
  // No app looks the same to the callers as a cancelled dialog.
  if (!app) return {};
  DialogRequest req;
  req.kind = kind;
  req.filters = std::move(filters);
  req.multiple = multiple;
  return app->run_dialog(req);
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with every missing parent; 0 or the errno of the step that failed.
int make_folder_tree(const std::filesystem::path& p) {
  if (p.empty()) return ENOENT;
  // The folder itself is tried first and parents are made only on ENOENT. With only /a present,
  // /a/b/c fails, the call for /a/b succeeds, and the second mkdir then makes c.
  if (mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST && is_folder(p)) return 0;  // an existing folder is no error
  if (err != ENOENT) return err;
  std::filesystem::path parent = p.parent_path();
  // Ends the recursion: a relative name such as "out" has an empty parent, and the root is its own
  // parent.
  if (parent.empty() || parent == p) return err;
  if (int perr = make_folder_tree(parent)) return perr;
  if (mkdir(p.c_str(), 0777) == 0) return 0;
  err = errno;
  // Another process may have made the folder between the two mkdir calls, which counts as success.
  return (err == EEXIST && is_folder(p)) ? 0 : err;
}

// The one folder a folder picker answered, as a path; "" when cancelled.
std::string picked_folder(AppHandle* app, DialogRequest::Kind kind) {
  auto answer = run_dialog(app, kind, {}, false);
  if (answer.empty()) return {};
  return dialog_entry_to_path(answer.front());
}
}  // namespace

CommandOutcome select_images(const CommandRequest& req) {
  std::vector<ScannedFile> out;
  for (const auto& entry : run_dialog(req.app, DialogRequest::Kind::OpenFiles, {media_file_filter()}, true)) {
    std::string p = dialog_entry_to_path(entry);
    struct stat st {};
    // Entries that are no path, are gone or are not regular files are dropped silently. The
    // extension is not tested again, so the dialog's filter is the only limit on types here.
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
  // Also reached when the picked entry is not a local path, as picked_folder answers "" for both.
  if (folder.empty()) return json::array();
  return scanned_files_json(
      walk_media_folder(folder, cmd_args::SelectFolders::from(req).include_subfolders.value_or(true)));
}

CommandOutcome select_output_folder(const CommandRequest& req) {
  std::string folder = picked_folder(req.app, DialogRequest::Kind::PickFolder);
  if (folder.empty()) return json(nullptr);
  return json(sanitize_utf8(folder));
}

CommandOutcome create_output_folder(const CommandRequest& req) {
  const auto a = cmd_args::CreateOutputFolder::from(req);
  std::filesystem::path target = std::filesystem::path(a.base_path) / a.folder_name;
  // The errno comes back as the return value, because later calls could overwrite the global one.
  if (int err = make_folder_tree(target)) return make_error(os_error_text(err));
  return json(sanitize_utf8(target.string()));
}

}  // namespace cmd
}  // namespace qv
