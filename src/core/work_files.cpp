/*
 * Keeps track of work files so that they can be removed if a job or process ends early. Paths
 * under way live in a registry in memory, for this process's own clean-up; the folders they lie in
 * go into a JSON list on disk, which a later run sweeps in the background. The registry's mutex
 * guards the memory side, and the lock of the list file guards each read-modify-write of the list.
 * Where both are held, the file lock is taken first.
 */
#include "core/work_files.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/user_file.h"

namespace qv {

namespace {

struct Registry {
  std::mutex mu;
  std::set<std::string> open;           // work files under way
  std::optional<fs::path> list_file;    // where folders are remembered
  std::set<std::string> noted_folders;  // folders this process has put on the list
};
// Never destroyed, so the detached sweep thread can still use it while the process is exiting.
Registry& registry() {
  static Registry* r = new Registry();  // used until the process ends
  return *r;
}

// A missing or unreadable file, or text that is not a JSON array, counts as an empty list; the
// parser is told not to throw.
std::vector<std::string> read_list(const UserFile& file) {
  std::vector<std::string> out;
  auto text = file.read();
  if (!text) return out;
  json parsed = json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed)
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  return out;
}

// The caller holds the file's lock from its read to this write, or another process's addition
// could be lost.
Status write_list(const UserFile& file, const std::vector<std::string>& folders) {
  json arr = json::array();
  for (const auto& f : folders) arr.push_back(f);
  return file.write(arr.dump());
}

// Puts `folder` first on the list (once).
void add_to_list(const fs::path& list_file, const std::string& folder) {
  UserFile file(list_file);
  auto lock = file.lock();
  std::vector<std::string> folders = read_list(file);
  folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
  folders.insert(folders.begin(), folder);
  // New folders go in front, so the ones noted longest ago fall off the end.
  if (folders.size() > kMaxWorkFolders) folders.resize(kMaxWorkFolders);
  if (Status st = write_list(file, folders); !st) log_line("Could not remember an output folder: " + st.error());
}

}  // namespace

void remember_work_folder(const fs::path& folder) {
  Registry& r = registry();
  std::optional<fs::path> list_file;
  std::string key;
  {
    std::lock_guard<std::mutex> l(r.mu);
    // Without a list file nothing is noted, so the same folder can still be added once a list is
    // set.
    if (!r.list_file) return;
    std::error_code ec;
    fs::path abs = fs::absolute(folder, ec);
    key = (ec ? folder : abs).lexically_normal().string();
    // The list is JSON text: a folder whose name is not UTF-8 is swept at its next job only.
    if (!is_valid_utf8(key) || !r.noted_folders.insert(key).second) return;
    list_file = r.list_file;
  }
  // Runs after the registry's mutex is released: the sweep takes the file lock first and the mutex
  // second, and the opposite order here could deadlock.
  add_to_list(*list_file, key);
}

// Paths are compared as plain text, without normalising, so noting, asking and forgetting must
// spell a path the same way.
void note_work_file(const fs::path& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.open.insert(path.string());
}

bool is_noted_work_file(const fs::path& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  return r.open.count(path.string()) != 0;
}

void forget_work_file(const fs::path& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.open.erase(path.string());
}

std::size_t remove_own_work_files() {
  Registry& r = registry();
  std::set<std::string> open;
  {
    std::lock_guard<std::mutex> l(r.mu);
    // Takes the whole set at once, so the deletions run without the mutex. Files that cannot be
    // deleted are no longer noted either.
    open.swap(r.open);
  }
  std::size_t removed = 0;
  for (const auto& p : open) {
    struct stat st {};
    // lstat() does not follow links, so a link put in a work file's place is left alone.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

void remember_work_folders_in(std::optional<fs::path> list_file) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.list_file = std::move(list_file);
  // These notes belong to the previous list; kept, they would stop the same folders from being
  // added to the new one.
  r.noted_folders.clear();
}

std::vector<fs::path> remembered_work_folders(const fs::path& list_file) {
  std::vector<fs::path> out;
  for (auto& f : read_list(UserFile(list_file))) out.emplace_back(f);
  return out;
}

std::size_t sweep_remembered_work_folders(const fs::path& list_file) {
  UserFile file(list_file);
  std::vector<std::string> folders;
  {
    // The lock covers only the read, so other processes need not wait while the folders are swept.
    auto lock = file.lock();
    folders = read_list(file);
  }
  std::size_t removed = 0;
  std::set<std::string> done;  // gone, or without any work file now
  for (const auto& f : folders) {
    std::size_t left = 0;
    removed += remove_stale_work_files(fs::path(f), &left);
    // A folder that cannot be reached now (a drive not mounted) stays on the list.
    struct stat st {};
    const bool there = ::stat(f.c_str(), &st) == 0;
    if ((there && left == 0) || (!there && errno == ENOENT)) done.insert(f);
  }
  if (done.empty()) return removed;
  Registry& r = registry();
  auto lock = file.lock();
  // Read again: another process may have added a folder meanwhile.
  std::vector<std::string> now = read_list(file);
  const std::size_t before = now.size();
  {
    std::lock_guard<std::mutex> l(r.mu);
    // A folder this process has noted stays even if it was just found empty, since its jobs may
    // leave work files there later.
    now.erase(std::remove_if(now.begin(), now.end(),
                             [&](const std::string& f) { return done.count(f) && !r.noted_folders.count(f); }),
              now.end());
  }
  if (now.size() == before) return removed;
  if (Status st = write_list(file, now); !st) log_line("Could not update the list of output folders: " + st.error());
  return removed;
}

void start_work_file_upkeep() {
  const fs::path list = user_file(kWorkFoldersFile);
  // Set before the thread starts, so folders noted while the sweep runs are seen by it and stay on
  // the list.
  remember_work_folders_in(list);
  try {
    // The thread is detached and outlives this call, so it holds its own copy of the path.
    std::thread([list] {
      pthread_setname_np(pthread_self(), "qv-work-sweep");
      const std::size_t n = sweep_remembered_work_folders(list);
      if (n) log_line("Removed " + std::to_string(n) + " work files that ended processes left behind");
    }).detach();
  } catch (const std::system_error&) { log_line("Could not start the sweep of left work files"); }
}

}  // namespace qv
