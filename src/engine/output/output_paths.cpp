#include "engine/output/output_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/fs.h"
#include "core/log.h"
#include "engine/output/replace_file.h"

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
  std::error_code e1, e2;
  const stdfs::path ca = stdfs::canonical(a, e1), cb = stdfs::canonical(b, e2);
  if (!e1 && !e2 && ca == cb) return true;
  if (e1 || e2) return false;
  std::error_code e3;
  return stdfs::equivalent(a, b, e3) && !e3;
}

std::string stem_of(const stdfs::path& naming_path) {
  const std::string s = naming_path.stem().string();
  if (s.empty() || !is_valid_utf8(s)) return "file";
  return s;
}

stdfs::path source_folder_of(const stdfs::path& naming_path) {
  return naming_path.has_parent_path() ? naming_path.parent_path() : stdfs::path(".");
}

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// "stem.ext", then "stem (1).ext", "stem (2).ext", ...
stdfs::path numbered(const stdfs::path& folder, const std::string& stem, const std::string& ext, unsigned n) {
  if (n == 0) return folder / (stem + "." + ext);
  return folder / (stem + " (" + std::to_string(n) + ")." + ext);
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

std::string OutputRegistry::key_of(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  if (ec) abs = path;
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

stdfs::path create_work_file(const stdfs::path& folder, const std::string& stem, const std::string& ext) {
  long long ms = now_ms();
  if (ms < 0) ms = 0;
  const std::string base = "." + stem + ".qv-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ms);
  for (unsigned n = 0; n < 1000; ++n) {
    stdfs::path p = folder / (base + (n ? "-" + std::to_string(n) : std::string()) + "." + ext);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

OutputPaths resolve_output_paths(const FileContext& ctx, const std::string& output_folder, const json& options,
                                 OutputRegistry* claims, bool plan_only) {
  OutputPaths out;
  out.in_place = ctx.in_place;
  out.input_path = ctx.input_path;
  const std::string stem = stem_of(ctx.naming_path);
  const std::string ext = name_extension(ctx);
  const stdfs::path source_folder = source_folder_of(ctx.naming_path);

  auto reserve_work = [&]() {
    if (plan_only) return stdfs::path();
    stdfs::path w = create_work_file(source_folder, stem, ext);
    out.work_reserved = !w.empty();
    if (w.empty()) {  // the folder refuses new files: the route's write will say why
      long long ms = std::max(now_ms(), 0LL);
      w = source_folder / ("." + stem + ".qv-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ms) + "." + ext);
    }
    return w;
  };

  if (ctx.in_place) {
    out.work_path = reserve_work();
    out.target_path = out.work_path;
    out.needs_replace = true;
    if (ctx.output_ext == ctx.source_ext) {
      out.final_file = ctx.input_path;
      out.final_path = sanitize_utf8(ctx.input_path.string());
      return out;
    }
    // A format change lands beside the source and never over another file there.
    for (unsigned n = 0;; ++n) {
      stdfs::path cand = numbered(source_folder, stem, ext, n);
      const bool taken_on_disk = exists_here(cand) && !same_location(cand, ctx.naming_path);
      if (taken_on_disk || (claims && claims->claimed(cand))) continue;
      if (!plan_only && claims && !claims->claim(cand)) continue;
      out.final_file = cand;
      out.final_path = sanitize_utf8(cand.string());
      return out;
    }
  }

  const stdfs::path base = output_base_folder(output_folder);
  stdfs::path folder = base;
  if (read_bool_unless_false(options, "preserveFolderStructure")) {
    if (auto rel = read_string(options, {"relativePath"})) {
      const stdfs::path parent = safe_relative_parent(*rel);
      const stdfs::path joined = (base / parent).lexically_normal();
      const stdfs::path back = joined.lexically_relative(base.lexically_normal());
      if (!parent.empty() && !back.empty() && *back.begin() != "..") folder = base / parent;
    }
  }
  std::error_code ec;
  if (!plan_only) stdfs::create_directories(folder, ec);

  const bool preserve = read_bool_unless_false(options, "preserveFolderStructure");
  const bool keep_name = read_bool_unless_false(options, "keepOriginalFilename");
  const bool same_folder = same_location(folder, source_folder);
  const std::string name_stem =
      keep_name && preserve && (!same_folder || ctx.output_ext != ctx.source_ext) ? stem : stem + "_compressed";

  stdfs::path target = numbered(folder, name_stem, ext, 0);
  if (same_location(target, ctx.naming_path)) {
    out.target_path = target;
    out.final_file = target;
    out.final_path = sanitize_utf8(target.string());
    out.work_path = reserve_work();
    out.needs_replace = true;
    return out;
  }

  for (unsigned n = 0;; ++n) {
    target = numbered(folder, name_stem, ext, n);
    if (same_folder) {
      // The source's own folder: never over another file. Reserve the name on disk
      // so a concurrent batch cannot take it either.
      if (same_location(target, ctx.naming_path)) continue;
      if (claims && claims->claimed(target)) continue;
      if (plan_only) {
        if (exists_here(target)) continue;
        break;
      }
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (claims && !claims->claim(target)) {
        if (fd >= 0) {
          ::close(fd);
          ::unlink(target.c_str());
        }
        continue;
      }
      if (fd >= 0) {
        ::close(fd);
        out.work_reserved = true;
      }
      break;
    }
    // A separate output folder: an earlier run's file of this name is replaced, but
    // two sources of this batch never share one.
    if (plan_only ? !(claims && claims->claimed(target)) : (!claims || claims->claim(target))) break;
  }
  out.target_path = target;
  out.work_path = target;
  out.final_file = target;
  out.final_path = sanitize_utf8(target.string());
  out.needs_replace = false;
  return out;
}

std::string finish_output(const OutputPaths& paths, OutputKind kind) {
  if (!paths.needs_replace) return sanitize_utf8(paths.work_path.string());
  if (paths.in_place) {
    // The new file takes the source's permission bits, also under a new name.
    struct stat src {};
    if (::stat(paths.input_path.c_str(), &src) == 0) ::chmod(paths.work_path.c_str(), src.st_mode & 07777);
  }
  const stdfs::path& final_path = paths.final_file;
  Status st = replace_file(paths.work_path, final_path);
  if (!st) {
    const char* what = kind == OutputKind::Pdf ? "PDF" : kind == OutputKind::Tiff ? "TIFF" : "image";
    log_line(std::string("Failed to replace in-place ") + what + " " + paths.final_path + ": " + st.error());
    return sanitize_utf8(paths.work_path.string());
  }
  if (paths.in_place && final_path.native() != paths.input_path.native()) {
    // A format change leaves only the new file; never remove what is the new file itself.
    std::error_code ec;
    if (!stdfs::equivalent(final_path, paths.input_path, ec) || ec) stdfs::remove(paths.input_path, ec);
  }
  return paths.final_path;
}

bool copy_source_to(const stdfs::path& input, const stdfs::path& destination) {
  return copy_file_replacing(input, destination).ok();
}

}  // namespace qv
