#include "commands/compression/batch_output_folder.h"

#include <algorithm>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/compression_options.h"
#include "engine/output/folder_tree.h"

namespace qv {

std::vector<std::string> folder_roots(const std::vector<FileEntry>& entries) {
  std::vector<std::string> roots;
  auto add = [&](const std::string& r) {
    if (r.empty()) return;
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  };
  for (const auto& e : entries) {
    if (e.full_source_path) {
      add(*e.full_source_path);
      continue;
    }
    if (!e.relative_path) continue;
    std::string p = e.path, rel = *e.relative_path;
    std::replace(p.begin(), p.end(), '\\', '/');
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (p.size() < rel.size() || p.compare(p.size() - rel.size(), rel.size(), rel) != 0) continue;
    std::string root = p.substr(0, p.size() - rel.size());
    while (!root.empty() && root.back() == '/') root.pop_back();
    add(root);
  }
  return roots;
}

void prepare_output_folder(const std::vector<FileEntry>& entries, const std::string& output_folder,
                           const json& compression_options) {
  // A NUL would cut the folder short; each file then fails with its own text.
  if (trim(output_folder).empty() || holds_nul(output_folder)) return;
  std::error_code ec;
  fs::create_directories(fs::path(output_folder), ec);  // a folder that cannot be made fails each file

  const CompressionOptions opts = read_compression_options(compression_options);
  const bool preserve = !opts.in_place && opts.preserve_folder_structure;
  const bool include_empty = opts.include_empty_folders;
  if (!include_empty || !preserve) return;
  for (const auto& root : folder_roots(entries)) {
    if (holds_nul(root)) continue;
    if (Status st = mirror_folder_tree(fs::path(root), fs::path(output_folder)); !st.ok())
      log_line("Could not mirror the folders of " + root + ": " + st.error());
  }
}

}  // namespace qv
