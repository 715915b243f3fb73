/*
 * Carries out the page's small file requests with direct system calls: deleting, opening, sizing
 * and testing for a folder. Each command reads its path from the request and answers JSON or an
 * error text. Both open commands share open_path, which checks the path, hands it to the desktop
 * launcher and rewords a failure through launcher_error_text.
 */
#include "commands/file_ops/file_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "command_arg_readers.h"
#include "core/fs.h"

namespace qv {

std::string launcher_error_text(const Status& launched) {
  if (launched.error_kind() == ErrorKind::NoHandler)
    return "No application is associated with this file (" + launched.error() + ")";
  return launched.error();
}

namespace cmd {

namespace {
// Takes files and folders alike, as it only asks that stat succeeds. The path is tested before the
// session, so a missing path is reported as such even without an app.
CommandOutcome open_path(const CommandRequest& req, const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0)
    return make_error("Path does not exist: " + path, ErrorKind::CannotOpen);
  if (!req.app) return make_error("Failed to open " + path + ": no desktop session", ErrorKind::CannotOpen);
  // The launcher takes absolute paths (anything else would be read as a URI).
  std::error_code ec;
  std::string target = path[0] == '/' ? path : std::filesystem::absolute(path, ec).string();
  // When the absolute form cannot be worked out, ec is set and the path goes out as it came.
  Status s = req.app->open_with_default(ec ? path : target);
  // The page tells a missing handler from any other failure to open.
  if (!s)
    return make_error("Failed to open " + path + ": " + launcher_error_text(s),
                      s.error_kind() == ErrorKind::NoHandler ? ErrorKind::NoHandler : ErrorKind::CannotOpen);
  return json(nullptr);
}
}  // namespace

CommandOutcome delete_file(const CommandRequest& req) {
  const std::string path = cmd_args::DeleteFile::from(req).file_path;
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return json(true);  // already gone
  // Folders get this plain message instead of the errno text unlink would give.
  if (!S_ISREG(st.st_mode)) return make_error("Path is not a file: " + path);
  if (unlink(path.c_str()) != 0) return make_error("Failed to delete " + path + ": " + os_error_text(errno));
  return json(true);
}

CommandOutcome open_file(const CommandRequest& req) { return open_path(req, cmd_args::OpenFile::from(req).file_path); }

CommandOutcome open_output_folder(const CommandRequest& req) {
  return open_path(req, cmd_args::OpenOutputFolder::from(req).folder_path);
}

// There is no test for a regular file, so a folder answers its own st_size. An empty path fails in
// stat and gives that error's text.
CommandOutcome get_file_size(const CommandRequest& req) {
  const std::string path = cmd_args::GetFileSize::from(req).file_path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  return json(static_cast<std::uint64_t>(st.st_size));
}

// A failing stat means false here, not an error. Links are followed, so a link to a folder counts
// as one.
CommandOutcome check_directory_exists(const CommandRequest& req) {
  const std::string path = cmd_args::CheckDirectoryExists::from(req).folder_path;
  struct stat st {};
  return json(!path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace cmd
}  // namespace qv
