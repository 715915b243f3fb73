#pragma once
// Where the FFmpeg program is: a fixed, ordered list of candidates searched
// afresh on every call (nothing is cached, so a new install is seen at once).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The relative name of the desktop shell's folder in a development checkout.
inline constexpr const char* SHELL_PROJECT_DIR = "shell";

// What the search reads. Tests inject their own; `current_ffmpeg_env` reads the process.
struct FfmpegEnv {
  std::optional<std::filesystem::path> exe_path;  // full path of the running executable
  std::optional<std::filesystem::path> cwd;       // current folder, absolute
  std::optional<std::filesystem::path> home;      // the user's home folder
  std::optional<std::string> path_var;            // PATH as read
  // The system-wide locations, tried after the per-user ones.
  std::vector<std::filesystem::path> fixed = {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"};
};

FfmpegEnv current_ffmpeg_env();

// Every candidate in search order, as built (not normalised, duplicates dropped).
std::vector<std::filesystem::path> ffmpeg_candidates(const FfmpegEnv& env);

// A regular file (links followed) that we may execute.
bool is_executable_file(const std::filesystem::path& p);

// The first candidate that is an executable file, exactly as built; none when nothing is found.
std::optional<std::filesystem::path> find_ffmpeg(const FfmpegEnv& env);
// The same over the injected environment when one is set, else the process's.
std::optional<std::filesystem::path> find_ffmpeg();

// home/.quorvane/bin ("./.quorvane/bin" without a home). Computes only.
std::filesystem::path ffmpeg_install_dir(const FfmpegEnv& env);
std::filesystem::path ffmpeg_install_dir();

// Replaces the environment `find_ffmpeg()` reads (tests); none restores the process's.
void set_ffmpeg_env_override(std::optional<FfmpegEnv> env);

}  // namespace qv
