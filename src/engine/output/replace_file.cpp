/*
 * Turns a move or a copy onto an existing name into a DeliverySpec with `replace` set, and passes
 * the delivery's failure back as the Status. It also holds the process-wide table of system calls
 * that OutputSyncs syncs through.
 */
#include "engine/output/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/output/delivery.h"

namespace qv {

namespace {

ReplaceOps system_ops() {
  return ReplaceOps{
      [](const char* from, const char* to) { return ::rename(from, to); },
      [](const char* from, const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); },
      [](const char* path, int flags, unsigned mode) {
        return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
      },
      [](int fd) { return ::fsync(fd); }};
}

// Components without "." and empty ones (doubled or trailing separators).
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Compares text only: "out//./a.jpg" equals "out/a.jpg", but ".." and links are not resolved, so
// two spellings through them count as different.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

}  // namespace

// Built on the first call and shared by reference, so an assigned op reaches every later caller.
// Nothing locks it: swap ops only while no other thread, such as OutputSyncs's, uses them.
ReplaceOps& replace_ops() {
  static ReplaceOps ops = system_ops();
  return ops;
}

void reset_replace_ops() { replace_ops() = system_ops(); }

Status copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  DeliverySpec spec;
  spec.final_path = target;
  spec.replace = true;
  spec.mode_source = source;
  auto r = deliver_copy(source, spec);
  if (!r) return r.failure();
  return {};
}

Status replace_file(const std::filesystem::path& work, const std::filesystem::path& final_path) {
  // Work already under its final name has nothing to move, so no delivery is started.
  if (same_components(work, final_path)) return {};
  DeliverySpec spec;
  spec.final_path = final_path;
  spec.replace = true;
  auto r = deliver_work_file(work, spec);
  if (!r) return r.failure();
  return {};
}

}  // namespace qv
