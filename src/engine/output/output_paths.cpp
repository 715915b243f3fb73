#include "engine/output/output_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/fs.h"
#include "core/work_files.h"

namespace qv {

namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Same folder or file: equal component by component, equal canonical paths, or
// one file under two names (hard link, case-folding file system).
bool same_location(const stdfs::path& a, const stdfs::path& b) {
  if (a.is_absolute() == b.is_absolute() && components(a) == components(b)) return true;
  // Both must exist, and then one device and inode are one file whatever the paths' links.
  std::error_code e3;
  return stdfs::equivalent(a, b, e3) && !e3;
}

std::string stem_of(const stdfs::path& naming_path) {
  const std::string s = naming_path.stem().string();
  if (s.empty() || !is_valid_utf8(s)) return "file";
  return s;
}

stdfs::path folder_of(const stdfs::path& p) { return p.has_parent_path() ? p.parent_path() : stdfs::path("."); }

stdfs::path source_folder_of(const stdfs::path& naming_path) {
  return naming_path.has_parent_path() ? naming_path.parent_path() : stdfs::path(".");
}

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// "stem.ext", then "stem (1).ext", "stem (2).ext", ..., each within the folder's name limit.
stdfs::path numbered(const stdfs::path& folder, const std::string& stem, const std::string& ext, unsigned n,
                     std::size_t name_max) {
  return folder / fitted_name(stem, n, "." + ext, name_max);
}

// The name limit of `folder`, or of its nearest existing parent while it is not made yet.
std::size_t name_limit_for(const stdfs::path& folder) {
  stdfs::path p = folder;
  std::error_code ec;
  while (!p.empty() && !stdfs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return name_limit(p);
}

// The extension as a name part: a format text that could leave the folder (a "/",
// a NUL, "." or "..") gives way to the extension of the format actually written.
std::string name_extension(const FileContext& ctx) {
  const std::string& e = ctx.output_ext;
  if (e.find('/') == std::string::npos && e.find('\0') == std::string::npos && e != "." && e != "..") return e;
  return std::string(extension_for_format(ctx.format_code));
}

bool exists_here(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string OutputRegistry::key_of(const stdfs::path& path) const {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  if (ec) abs = path;
  // A plain name (no "." or ".." anywhere) that is no link is its folder's canonical path and
  // its name, the folder resolved once.
  const stdfs::path name = abs.filename();
  bool plain = !name.empty() && name != "." && name != "..";
  for (const auto& c : abs.relative_path())
    if (c.empty() || c == "." || c == "..") plain = false;
  struct stat st {};
  if (plain && (::lstat(abs.c_str(), &st) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT)) {
    const std::string folder = abs.parent_path().string();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = resolved_folders_.find(folder); it != resolved_folders_.end())
        return (stdfs::path(it->second) / name).string();
    }
    stdfs::path canon_folder = stdfs::canonical(abs.parent_path(), ec);
    if (!ec) {
      std::lock_guard<std::mutex> lock(mu_);
      resolved_folders_.emplace(folder, canon_folder.string());
      return (canon_folder / name).string();
    }
  }
  stdfs::path canon = stdfs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

bool OutputRegistry::claim(const stdfs::path& path) {
  std::string key = key_of(path);  // file-system calls stay outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  return paths_.insert(std::move(key)).second;
}

bool OutputRegistry::claimed(const stdfs::path& path) const {
  const std::string key = key_of(path);
  std::lock_guard<std::mutex> lock(mu_);
  return paths_.count(key) != 0;
}

bool OutputRegistry::first_visit(const stdfs::path& folder) {
  std::string key = key_of(folder);
  std::lock_guard<std::mutex> lock(mu_);
  return folders_.insert(std::move(key)).second;
}

stdfs::path safe_relative_parent(const std::string& relative_path) {
  // Normal components only: no root, no "." or "..", so the result stays below any base.
  stdfs::path parent;
  std::vector<std::string> parts;
  for (const auto& c : stdfs::path(relative_path).lexically_normal().relative_path()) {
    const std::string s = c.string();
    if (s.empty() || s == "." || s == "..") continue;
    parts.push_back(s);
  }
  if (!parts.empty()) parts.pop_back();  // the file's own name
  for (const auto& s : parts) parent /= s;
  return parent;
}

stdfs::path output_base_folder(const std::string& output_folder) {
  if (!is_blank(output_folder)) return stdfs::path(output_folder);
  return documents_dir() / "Quorvane";
}

bool is_same_format(const std::string& output_ext, const std::string& source_ext) {
  if (output_ext == source_ext) return true;
  return (output_ext == "jpg" && source_ext == "jpeg") || (output_ext == "jpeg" && source_ext == "jpg");
}

std::optional<CopyDestination> source_copy_destination(const OutputPaths& paths, const stdfs::path& dest) {
  const stdfs::path& naming = paths.naming_path;
  auto src_ext = path_extension(naming);
  const std::string lower_src = src_ext ? to_lower_utf8(*src_ext) : std::string();
  CopyDestination out{dest, paths.replaces_existing && dest == paths.final_file};
  if (!is_same_format(lower_extension(dest), lower_src)) {
    // The renamed copy was not claimed with the output name: claim it now, and in the
    // source's own folder never take the name of another existing file.
    stdfs::path base = dest;
    if (src_ext && !src_ext->empty()) base.replace_extension("." + *src_ext);
    else base.replace_extension();
    const bool in_source_folder = same_location(folder_of(base), source_folder_of(naming));
    const std::string stem = base.stem().string(), ext = base.extension().string();
    const std::size_t name_max = name_limit_for(folder_of(base));
    for (unsigned n = 0;; ++n) {
      out.path = base.parent_path() / fitted_name(stem, n, ext, name_max);
      std::error_code ee;
      if (stdfs::equivalent(out.path, naming, ee) && !ee) return std::nullopt;
      if (in_source_folder && exists_here(out.path)) continue;
      if (paths.claims && !paths.claims->claim(out.path)) continue;
      break;
    }
    out.replace = !in_source_folder && exists_here(out.path);
  }
  std::error_code ec;
  for (const stdfs::path& src : {naming, paths.input_path})
    if (stdfs::equivalent(out.path, src, ec) && !ec) return std::nullopt;
  return out;
}

std::string fitted_name(std::string_view stem, unsigned n, std::string_view ext, std::size_t name_max) {
  std::string tail = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
  tail += ext;
  if (stem.size() + tail.size() <= name_max) return std::string(stem) + tail;
  constexpr std::string_view mark = "_compressed";
  std::string_view keep;
  if (stem.size() >= mark.size() && stem.substr(stem.size() - mark.size()) == mark) {
    keep = mark;
    stem.remove_suffix(mark.size());
  }
  const std::size_t fixed = keep.size() + tail.size();
  std::size_t cut = std::min(stem.size(), name_max > fixed ? name_max - fixed : 0);
  // Never inside a multi-byte character: back to the start of the one the cut falls in.
  while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  return std::string(stem.substr(0, cut)) + std::string(keep) + tail;
}

bool is_compressed_output_stem(const std::string& stem) {
  std::string_view s(stem);
  // "name_compressed (3)": the clash suffix an output gets when its name is taken.
  if (s.size() > 4 && s.back() == ')') {
    const size_t open = s.rfind(" (");
    if (open != std::string_view::npos && open + 2 < s.size() - 1) {
      const std::string_view digits = s.substr(open + 2, s.size() - open - 3);
      if (digits.find_first_not_of("0123456789") == std::string_view::npos) s = s.substr(0, open);
    }
  }
  const std::string_view suffix = "_compressed";
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

OutputPaths resolve_output_paths(const FileContext& ctx, const std::string& output_folder,
                                 const CompressionOptions& options, OutputRegistry* claims, bool plan_only) {
  OutputPaths out;
  out.in_place = ctx.in_place;
  out.input_path = ctx.input_path;
  out.naming_path = ctx.naming_path;
  out.keep_times = ctx.keep_timestamps;
  out.source_times = ctx.source_times;
  out.cancel = ctx.cancel;
  out.claims = claims;
  out.source_identity = ctx.source_identity;
  const std::string stem = stem_of(ctx.naming_path);
  const std::string ext = name_extension(ctx);
  const stdfs::path source_folder = source_folder_of(ctx.naming_path);

  // The work file sits beside the final path, so the delivery is a rename within one folder.
  auto make_work = [&](const stdfs::path& folder) {
    if (plan_only) return;
    auto w = make_work_file(folder, stem, ext, claims);
    out.work_created = w.ok();
    // A folder that refuses new files: the route's write says why.
    out.work_path = w.ok() ? *w : folder / work_file_name(stem, ext);
  };
  // Takes a name for this file: claims it in the batch, or when only planning, checks it is free there.
  auto take = [&](const stdfs::path& p) {
    return plan_only ? !(claims && claims->claimed(p)) : (!claims || claims->claim(p));
  };
  auto set_final = [&](const stdfs::path& p) {
    out.final_file = p;
    out.final_path = sanitize_utf8(p.string());
  };

  if (ctx.in_place) {
    out.replaces_existing = ctx.output_ext == ctx.source_ext;
    if (out.replaces_existing) {
      set_final(ctx.input_path);
    } else {
      // A format change lands beside the source and never over another file there.
      const std::size_t name_max = name_limit_for(source_folder);
      for (unsigned n = 0;; ++n) {
        stdfs::path cand = numbered(source_folder, stem, ext, n, name_max);
        const bool taken_on_disk = exists_here(cand) && !same_location(cand, ctx.naming_path);
        if (taken_on_disk || (claims && claims->claimed(cand))) continue;
        if (!take(cand)) continue;
        set_final(cand);
        out.replaces_existing = exists_here(cand);  // only the source itself, under another name
        break;
      }
    }
    make_work(source_folder_of(out.final_file));
    out.target_path = out.work_path;
    return out;
  }

  const stdfs::path base = output_base_folder(output_folder);
  stdfs::path folder = base;
  if (options.preserve_folder_structure) {
    if (const auto& rel = options.relative_path) {
      const stdfs::path parent = safe_relative_parent(*rel);
      const stdfs::path joined = (base / parent).lexically_normal();
      const stdfs::path back = joined.lexically_relative(base.lexically_normal());
      if (!parent.empty() && !back.empty() && *back.begin() != "..") folder = base / parent;
    }
  }
  std::error_code ec;
  if (!plan_only) stdfs::create_directories(folder, ec);

  const bool preserve = options.preserve_folder_structure;
  const bool keep_name = options.keep_original_filename;
  const bool same_folder = same_location(folder, source_folder);
  const std::string name_stem =
      keep_name && preserve && (!same_folder || ctx.output_ext != ctx.source_ext) ? stem : stem + "_compressed";

  const std::size_t name_max = name_limit_for(folder);
  stdfs::path target = numbered(folder, name_stem, ext, 0, name_max);
  if (same_location(target, ctx.naming_path)) {
    // The source itself (under another name, or a hard link): its place is taken at the end.
    out.replaces_existing = true;
  } else {
    for (unsigned n = 0;; ++n) {
      target = numbered(folder, name_stem, ext, n, name_max);
      if (same_folder) {
        // The source's own folder: never over another file there.
        if (same_location(target, ctx.naming_path) || exists_here(target)) continue;
        if (!take(target)) continue;
        break;
      }
      // A separate output folder: an earlier run's file of this name is replaced, but two
      // outputs of this batch never share one, and a source of the batch is never replaced.
      if (take(target)) break;
    }
    out.replaces_existing = !same_folder && exists_here(target);
  }
  set_final(target);
  out.target_path = target;
  make_work(folder_of(target));
  return out;
}

std::optional<std::string> in_place_refusal(const FileIdentity& source) {
  if (source.links > 1) return std::string(kHardLinkedReason);
  if ((source.mode & S_IWUSR) == 0) return std::string(kReadOnlyReason);
  return std::nullopt;
}

}  // namespace qv
