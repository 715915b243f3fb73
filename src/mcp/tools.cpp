#include "mcp/tools.h"

#include "mcp/catalogue.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include "commands/video/compress_video.h"
#include "commands/video/video_commands.h"
#include "core/fs.h"
#include "core/saved_percent.h"
#include "core/text.h"
#include "engine/codecs/codecs.h"
#include "engine/formats.h"
#include "engine/media_kind.h"
#include "engine/output/output_paths.h"
#include "engine/pipeline/compress_file.h"
#include "engine/routes/ffmpeg_decode.h"

namespace qv::mcp {

namespace sfs = std::filesystem;

namespace {

std::optional<std::string> string_arg(const json& args, std::string_view key) {
  const json* v = find_member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The arguments the tool declares: each required one present as a string, then no path holding a
// NUL (cut short where it reaches the system, it would name another file), before anything is
// looked at.
std::optional<Error> declared_argument_error(const Tool& tool, const json& args) {
  for (const ToolArgRule& r : tool.rules)
    if (r.required && !string_arg(args, r.key)) return make_error("Missing required parameter: " + std::string(r.key));
  for (const ToolArgRule& r : tool.rules)
    if (auto v = string_arg(args, r.key); r.path && v && holds_nul(*v))
      return make_error("Invalid parameter " + std::string(r.key) + ": " + kNulInPathText);
  return std::nullopt;
}

// The arguments as engine options: targetSizeMB > 0 turns targetSizeMode on.
CompressionOptions options_from(const json& args) {
  CompressionOptions opts = read_compression_options(args);
  if (const json* t = find_member(args, "targetSizeMB"); t && t->is_number() && t->get<double>() > 0)
    opts.target_size_mode = true;
  return opts;
}

// The final component of a path, none for "", "/", "." and "..".
std::optional<std::string> final_component(const std::string& path) {
  sfs::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool exists_following_links(const std::string& path, struct stat* st = nullptr) {
  struct stat local {};
  return ::stat(path.c_str(), st ? st : &local) == 0;
}

// A FIFO, socket or device: opening one to read it may wait for ever (a FIFO until a writer comes).
bool is_special_file(const struct stat& st) {
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

Error not_a_file(const std::string& path) { return make_error("Not a regular file: " + quoted_name(path)); }

// The path arguments as the assistant means them: a leading "~/" (or "~" alone) is the home
// folder; any other path must be absolute, as the server's working folder is nobody's choice.
// The empty text stays as it is (each tool says what it means). Answers the arguments to use.
Result<json> expanded_path_arguments(const Tool& tool, const json& args) {
  json out = args;
  for (const ToolArgRule& r : tool.rules) {
    if (!r.path) continue;
    auto v = string_arg(args, r.key);
    if (!v || v->empty() || v->front() == '/') continue;
    if (*v == "~" || v->starts_with("~/")) {
      const sfs::path home = home_dir_or_dot();
      if (home.is_absolute()) {
        out[std::string(r.key)] = (*v == "~" ? home : home / v->substr(2)).string();
        continue;
      }
    }
    return make_error("Invalid parameter " + std::string(r.key) + ": an absolute path is needed, not " +
                      quoted_name(*v));
  }
  return out;
}

}  // namespace

std::string format_file_size(std::uint64_t n) {
  if (n == 0) return "0 B";
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int p = (63 - std::countl_zero(n)) / 10;
  if (p > 4) p = 4;
  double v = static_cast<double>(n) / std::pow(1024.0, p);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, units[p]);
  return buf;
}

Result<json> compress_media(const json& args) {
  const std::string path = string_arg(args, "filePath").value_or("");
  struct stat st {};
  if (!exists_following_links(path, &st)) return make_error("File does not exist: " + quoted_name(path));
  if (is_special_file(st)) return not_a_file(path);
  std::string name = final_component(path).value_or("file");
  std::string out = string_arg(args, "outputPath").value_or("");
  const CompressionOptions opts = options_from(args);
  if (is_audio_video_file(path))
    return video_call_answer(compress_video(nullptr, path, out, opts), video_result_name(path));
  auto r = compress_file(path, name, out, opts);
  if (!r) return r.failure();
  return json(*r);
}

Result<json> get_media_info(const json& args) {
  const std::string path = string_arg(args, "filePath").value_or("");
  struct stat st {};
  if (!exists_following_links(path)) return make_error("File does not exist: " + quoted_name(path));
  if (::stat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  // Nothing below may open it: a probe or a header read would wait on it.
  if (is_special_file(st)) return not_a_file(path);
  auto name = final_component(path);
  std::string ext = name ? lower_extension(*name) : std::string();
  auto size = static_cast<std::uint64_t>(st.st_size);
  json info = {{"filePath", path},
               {"fileName", name.value_or("")},
               {"sizeBytes", size},
               {"sizeFormatted", format_file_size(size)},
               {"extension", ext},
               {"isMedia", is_supported_media_extension(ext) || is_audio_video_file(path) || is_pdf_extension(ext)}};
  auto dims = [](std::uint32_t w, std::uint32_t h) { return json{{"width", w}, {"height", h}}; };
  if (is_audio_video_file(path)) {
    auto meta = get_video_metadata(path);
    if (meta) {
      // A playlist's facts would be those of the files it names.
      if (auto why = input_refusal(*meta)) return make_error(*why);
      info["mediaType"] = "video";
      info["durationSeconds"] = std::isfinite(meta->duration) ? json(meta->duration) : json(nullptr);
      if (meta->bitrate_kbps) info["bitrateKbps"] = *meta->bitrate_kbps;
      if (meta->width && meta->height) info["dimensions"] = dims(*meta->width, *meta->height);
    }
    return info;
  }
  if (is_pdf_extension(ext)) {
    info["mediaType"] = "pdf";
    return info;
  }
  const MediaFormat* row = find_media_format(ext);
  if (!row || !row->has(format_flags::kInfoImage)) return info;
  info["mediaType"] = "image";
  if (row->has(format_flags::kHeic)) {
    if (auto d = probe_dimensions_ffmpeg(path)) info["dimensions"] = dims(d->width, d->height);
    return info;
  }
  if (!row->has(format_flags::kInfoHeader)) return info;  // avif: no header reader for it
  // The header reader picks its decoder by the extension alone.
  auto header = read_image_header_file(path);
  if (header && header->format == row->format && header->width > 0 && header->height > 0)
    info["dimensions"] = dims(header->width, header->height);
  return info;
}

Result<json> batch_compress(const json& args) {
  const std::string input = string_arg(args, "inputDir").value_or("");
  std::error_code ec;
  if (input.empty() || !sfs::is_directory(input, ec))
    return make_error("Input path is not a directory: " + quoted_name(input));
  // An empty outputDir is the input folder too, as the tool's description says.
  std::string output = string_arg(args, "outputDir").value_or(input);
  if (output.empty()) output = input;
  const json* rec = find_member(args, "recursive");
  bool recursive = rec && rec->is_boolean() && rec->get<bool>();

  // One registry for the whole call: two sources never share an output, and no output ever
  // takes the place of a source of the call, nor of a file the walk passed over in the output
  // folder below the input folder.
  OutputRegistry claims;
  std::vector<sfs::path> files;
  auto media_file = [&](const sfs::path& p) {
    std::error_code e;
    if (!sfs::is_regular_file(p, e)) return false;
    auto ext = path_extension(p);
    if (!ext || ext->empty() || !is_supported_media_extension(*ext)) return false;
    std::string fname = p.filename().string();
    if (is_work_file_name(fname)) return false;  // our own unfinished outputs
    std::string stem = fname.substr(0, fname.rfind('.'));
    return !(is_valid_utf8(stem) && is_compressed_output_stem(stem));
  };
  auto consider = [&](const sfs::path& p) {
    if (!media_file(p)) return;
    files.push_back(p);
    (void)claims.claim(p);
  };
  if (recursive) {
    // The output folder inside the input folder is not walked into: its files are outputs.
    std::error_code oe;
    const sfs::path out_dir = output.empty() ? sfs::path() : sfs::weakly_canonical(output, oe);
    const sfs::path in_dir = sfs::weakly_canonical(input, oe);
    int skip_below = -1;
    sfs::recursive_directory_iterator it(input, sfs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (skip_below >= 0 && it.depth() <= skip_below) skip_below = -1;
      if (skip_below >= 0) {
        if (media_file(it->path())) (void)claims.claim(it->path());
        continue;
      }
      std::error_code de;
      if (!out_dir.empty() && out_dir != in_dir && it->is_directory(de) && !it->is_symlink(de) &&
          sfs::weakly_canonical(it->path(), de) == out_dir) {
        skip_below = it.depth();
        continue;
      }
      consider(it->path());
    }
  } else {
    sfs::directory_iterator it(input, sfs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) consider(it->path());
  }

  const CompressionOptions opts = options_from(args);
  std::int32_t successful = 0, failed = 0, over_target = 0;
  std::uint64_t original_total = 0, compressed_total = 0;
  json results = json::array();
  for (const auto& p : files) {
    std::string text = sanitize_utf8(p.string());
    std::string fname = p.filename().string();
    std::string display = (!fname.empty() && is_valid_utf8(fname)) ? fname : "file";
    // Every file lands in the output folder itself; same names of sub-folders take the next " (N)".
    auto failure = [&](const std::string& error) {
      ++failed;
      results.push_back(json{{"file", text}, {"error", error}});
    };
    if (!is_audio_video_file(text)) {
      CompressFileEnv env;
      env.claims = &claims;
      auto r = compress_file(text, display, output, opts, std::nullopt, env);
      if (!r) {
        failure(r.error());
        continue;
      }
      ++successful;
      if (r->target_size_missed) ++over_target;
      original_total += r->original_file_size;
      compressed_total += r->compressed_file_size;
      results.push_back(json(*r));
      continue;
    }
    VideoJobEnv venv;
    venv.claims = &claims;
    auto answer = compress_video(nullptr, text, output, opts, std::nullopt, venv);
    if (!answer) {
      failure(answer.error());
      continue;
    }
    const VideoFileOutcome& v = *answer;
    if (!v) {
      ++failed;  // the failed file's own record
      results.push_back(json(VideoFailureRecord{video_result_name(text), v.failure()}));
      continue;
    }
    ++successful;
    original_total += v->original_file_size;
    compressed_total += v->compressed_file_size;
    results.push_back(json(*v));
  }
  const std::uint64_t saved = compressed_total > original_total ? 0 : original_total - compressed_total;
  const auto pct = static_cast<long long>(saved_percent(original_total, compressed_total));
  json answer{{"success", true},
              {"totalFiles", static_cast<std::uint64_t>(files.size())},
              {"successful", successful},
              {"failed", failed},
              {"originalSize", format_file_size(original_total)},
              {"compressedSize", format_file_size(compressed_total)},
              {"savedBytes", format_file_size(saved)},
              {"savingsPercentage", std::to_string(pct) + "%"},
              {"results", std::move(results)}};
  // Delivered over the target size: among the successful, and counted apart (each result says why).
  if (over_target > 0) answer["targetSizeMissed"] = over_target;
  return answer;
}

Result<json> execute_mcp_tool_call(const std::string& name, const json& arguments) {
  if (const Tool* tool = find_tool(mcp_tools(), name)) {
    if (auto bad = declared_argument_error(*tool, arguments)) return *bad;
    auto args = expanded_path_arguments(*tool, arguments);
    if (!args) return args.failure();
    return tool->handler(*args);
  }
  return make_error("Unknown tool: " + quoted_name(name));
}

}  // namespace qv::mcp
