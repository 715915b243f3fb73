/*
 * Picks the entries that are real inputs and prepares the output folder before the jobs start.
 * Both steps rest on the dropped folder worked out for each entry: one uses it to spot earlier
 * outputs, the other to mirror its tree. run_batch filters first and prepares with what is left,
 * so entries left out add no roots to mirror. A folder that cannot be made or mirrored does not
 * stop the batch here.
 */
#include "commands/compression/batch_output_folder.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/compression_options.h"
#include "engine/output/folder_tree.h"
#include "engine/output/output_paths.h"

namespace qv {

namespace {

// The dropped folder an entry came from: its full source path, else its path less its relative path.
std::optional<std::string> entry_root(const FileEntry& e) {
  if (e.full_source_path) return *e.full_source_path;
  if (!e.relative_path) return std::nullopt;
  std::string p = e.path, rel = *e.relative_path;
  // Slashes are made alike in both texts, so a relative path with the other kind still matches as
  // a suffix.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (p.size() < rel.size() || p.compare(p.size() - rel.size(), rel.size(), rel) != 0) return std::nullopt;
  // C:\in\pics\a.png with the relative path pics/a.png leaves C:/in. A root of slashes alone ends
  // up empty, which the callers skip.
  std::string root = p.substr(0, p.size() - rel.size());
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet; the output folder is resolved
  // before it is made.
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

std::vector<std::string> folder_roots(const std::vector<FileEntry>& entries) {
  std::vector<std::string> roots;
  for (const auto& e : entries) {
    auto r = entry_root(e);
    if (!r || r->empty()) continue;
    if (std::find(roots.begin(), roots.end(), *r) == roots.end()) roots.push_back(*r);
  }
  return roots;
}

std::vector<FileEntry> batch_inputs(const std::vector<FileEntry>& entries, const std::string& output_folder,
                                    const CompressionOptions& options) {
  // An in-place batch leaves nothing out, and a folder name holding a NUL is not resolved at all.
  if (holds_nul(output_folder) || options.in_place) return entries;
  const fs::path out = canonical_or_normal(output_base_folder(output_folder));
  // Resolved once a root: a batch of a dropped folder has thousands of entries of one root.
  std::map<std::string, bool> holds_out;
  std::vector<FileEntry> inputs;
  inputs.reserve(entries.size());
  for (const auto& e : entries) {
    const auto root = entry_root(e);
    if (root && !root->empty() && !holds_nul(*root) && !holds_nul(e.path)) {
      // The false is only a placeholder, replaced below the first time a root is seen.
      auto [it, fresh] = holds_out.try_emplace(*root, false);
      if (fresh) {
        const fs::path r = canonical_or_normal(*root);
        // True only when the output folder lies strictly inside the root. With output /pics/out,
        // dropping /pics gives true; dropping /pics/out or /pics/out/sub gives false, and those
        // files stay.
        it->second = is_within_path(out, r) && !is_within_path(r, out);
      }
      if (it->second) {
        // Only the parent is resolved, so a linked file is judged by the folder it lies in, not by
        // its target.
        const fs::path p = canonical_or_normal(fs::path(e.path).parent_path()) / fs::path(e.path).filename();
        if (is_within_path(p, out)) continue;
      }
    }
    inputs.push_back(e);
  }
  if (inputs.size() != entries.size())
    log_line("Left out " + std::to_string(entries.size() - inputs.size()) +
             " files that lie in the batch's own output folder " + out.string());
  return inputs;
}

void prepare_output_folder(const std::vector<FileEntry>& entries, const std::string& output_folder,
                           const CompressionOptions& opts) {
  // A NUL would cut the folder short; each file then fails with its own text.
  if (trim(output_folder).empty() || holds_nul(output_folder)) return;
  std::error_code ec;
  fs::create_directories(fs::path(output_folder), ec);  // a folder that cannot be made fails each file

  const bool preserve = !opts.in_place && opts.preserve_folder_structure;
  const bool include_empty = opts.include_empty_folders;
  // Mirroring needs both options, and an in-place batch has already turned preserve off.
  if (!include_empty || !preserve) return;
  for (const auto& root : folder_roots(entries)) {
    if (holds_nul(root)) continue;
    // A root that fails is logged and the next one is still tried.
    if (Status st = mirror_folder_tree(fs::path(root), fs::path(output_folder)); !st.ok())
      log_line("Could not mirror the folders of " + root + ": " + st.error());
  }
}

}  // namespace qv
