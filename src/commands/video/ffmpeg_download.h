#pragma once
// Making sure an FFmpeg program is there: the search first, else one download
// of the build's configured program, checked against its SHA-256 digest and
// installed as "ffmpeg" in the per-user FFmpeg folder. One download at a time.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "commands/command.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

inline constexpr int FFMPEG_DOWNLOAD_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds FFMPEG_RETRY_BASE_MS{1000};
inline constexpr std::chrono::milliseconds FFMPEG_CONNECT_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds FFMPEG_DOWNLOAD_TIMEOUT{300000};
inline constexpr int FFMPEG_MAX_REDIRECTS = 10;
// The program is held in memory to be checked before it is written.
inline constexpr std::size_t FFMPEG_MAX_DOWNLOAD_BYTES = std::size_t{1} << 30;

// The build's download address and the lower-case hex SHA-256 of the program
// it serves; both empty when the build relies on the system's FFmpeg.
extern const char* const FFMPEG_DOWNLOAD_URL;
extern const char* const FFMPEG_DOWNLOAD_SHA256;

// Held by download_ffmpeg from its first search to its answer.
extern std::mutex FFMPEG_DOWNLOAD_LOCK;

// How a download runs. The defaults are the build's settings and fixed times.
struct FfmpegDownloadSettings {
  std::string url = FFMPEG_DOWNLOAD_URL;
  std::string sha256 = FFMPEG_DOWNLOAD_SHA256;
  std::chrono::milliseconds connect_timeout = FFMPEG_CONNECT_TIMEOUT;
  std::chrono::milliseconds total_timeout = FFMPEG_DOWNLOAD_TIMEOUT;
  std::chrono::milliseconds retry_base = FFMPEG_RETRY_BASE_MS;  // pause n is retry_base << (n - 1)
  std::function<void(std::chrono::milliseconds)> sleep;         // the pause; empty sleeps the thread
};

// The answer when nothing is found and the build has no download address.
extern const char* const kFfmpegNotInstalledText;

// A FfmpegDownloadResult ({path, success} or {error, success}), or an error
// text when the client cannot be set up or the program cannot be written or
// moved into place. Sends ffmpeg-download-progress through `app` when given.
Result<json> download_ffmpeg(AppHandle* app, const FfmpegDownloadSettings& settings = {});

// The FFmpeg program's path: the search, else a download (events through `app`).
Result<std::filesystem::path> ensure_ffmpeg(AppHandle* app, const FfmpegDownloadSettings& settings = {});

namespace cmd {
CommandOutcome download_ffmpeg(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
