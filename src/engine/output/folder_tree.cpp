#include "engine/output/folder_tree.h"

#include "core/fs.h"
#include "core/log.h"
#include "engine/media_kind.h"
#include "engine/output/delivery.h"

namespace qv {

namespace {
// Directory links are not followed (a link back up the tree would never end), and
// an output folder inside the source tree is not mirrored into itself.
void mirror_level(const std::filesystem::path& source, const std::filesystem::path& target,
                  const std::filesystem::path& skip) {
  namespace sfs = std::filesystem;
  std::error_code ec;
  sfs::directory_iterator it(source, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const sfs::directory_entry& entry = *it;
    std::string name = sanitize_utf8(entry.path().filename().string());
    if (!name.empty() && name[0] == '.') continue;
    sfs::path counterpart = target / entry.path().filename();
    std::error_code e2;
    auto st = entry.symlink_status(e2);
    if (e2 || sfs::is_symlink(st)) continue;
    if (sfs::is_directory(st)) {
      if (!skip.empty()) {
        std::error_code e3;
        if (sfs::weakly_canonical(entry.path(), e3) == skip && !e3) continue;
      }
      sfs::create_directories(counterpart, e2);
      mirror_level(entry.path(), counterpart, skip);
      continue;
    }
    if (!sfs::is_regular_file(st)) continue;
    if (is_supported_media_extension(lower_extension(entry.path()))) continue;
    // Delivered like every output: complete or not at all, never through a link planted there.
    DeliverySpec spec;
    spec.final_path = counterpart;
    std::error_code le;
    spec.replace = sfs::exists(sfs::symlink_status(counterpart, le));
    spec.mode_source = entry.path();
    spec.times_source = entry.path();
    if (auto copied = deliver_copy(entry.path(), spec); !copied)
      log_line("Could not copy " + entry.path().string() + " to " + counterpart.string() + ": " + copied.error());
  }
}
}  // namespace

Status mirror_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::directory_iterator probe(source, ec);
  if (ec) return make_error(os_error_text(ec));
  std::filesystem::path skip = std::filesystem::weakly_canonical(target, ec);
  if (ec) skip.clear();
  mirror_level(source, target, skip);
  return {};
}

}  // namespace qv
