/*
 * Finds FFmpeg, or downloads and installs it when the locator has none. ensure_ffmpeg is the entry
 * for video jobs and turns each failure into the NoVideoEngine kind; the page command calls
 * download_ffmpeg directly. That function holds FFMPEG_DOWNLOAD_LOCK throughout, retries until a
 * body matches the expected digest, and passes it to install_program, which puts it in place with
 * a rename. The program is kept in memory until its digest has matched, so an unverified body is
 * never written to disk.
 */
#include "commands/video/ffmpeg_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "engine/ffmpeg/locator.h"
#include "event_names.h"
#include "security/digest.h"

#ifndef QV_FFMPEG_DOWNLOAD_URL
#define QV_FFMPEG_DOWNLOAD_URL ""
#endif
#ifndef QV_FFMPEG_SHA256
#define QV_FFMPEG_SHA256 ""
#endif

namespace qv {

const char* const FFMPEG_DOWNLOAD_URL = QV_FFMPEG_DOWNLOAD_URL;
const char* const FFMPEG_DOWNLOAD_SHA256 = QV_FFMPEG_SHA256;
std::mutex FFMPEG_DOWNLOAD_LOCK;

const char* const kFfmpegNotInstalledText =
    "FFmpeg was not found, and this build does not download it: install the ffmpeg package";

namespace {

constexpr const char* kProgressEvent = event::ffmpeg_download_progress;
constexpr const char* kTargetName = "ffmpeg";

void emit_progress(AppHandle* app, double percent, std::uint64_t done, std::uint64_t total) {
  if (!app) return;
  app->emit(kProgressEvent, json{{"bytesDownloaded", done}, {"percent", percent}, {"totalBytes", total}});
}

json success_answer(const fs::path& path) { return json{{"path", sanitize_utf8(path.string())}, {"success", true}}; }

// Writes the program to a fresh work file in `dir`, executable, and renames it onto `target`.
// Nothing is left behind on failure; the answer is the file system's text.
Status install_program(const fs::path& dir, const fs::path& target, const std::string& bytes) {
  // The work file sits in the target's own folder because rename works only within one file
  // system. The process id keeps two running programs from writing to the same work file.
  fs::path work = dir / (std::string(kTargetName) + ".tmp." + std::to_string(::getpid()));
  int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return make_error(os_error_text(errno));
  // errno is passed in by value, so the close and unlink here cannot overwrite the error that is
  // reported.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(work.c_str());
    return make_error(os_error_text(err));
  };
  // The mode given to open is reduced by the umask and ignored for a file that already exists.
  // With a umask of 077 the file would end up as 0700 without this call.
  if (::fchmod(fd, 0755) != 0) return fail(errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was written; an
    // interrupted call is simply repeated.
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errno);
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a
  // half-written program.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(work.c_str());
    return make_error(os_error_text(e));
  }
  // rename replaces an old file at the target in one step.
  if (::rename(work.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(work.c_str());
    return make_error(os_error_text(e));
  }
  return {};
}

}  // namespace

// Failures come in two forms: no URL or a failed installation is an error Result, while exhausted
// attempts give JSON with success false. Callers must look at both.
Result<json> download_ffmpeg(AppHandle* app, const FfmpegDownloadSettings& s) {
  std::lock_guard<std::mutex> lock(FFMPEG_DOWNLOAD_LOCK);
  // Searched again under the lock: a caller that waited here while another one downloaded finds
  // that program and does not fetch it twice.
  if (auto found = find_ffmpeg()) {
    emit_progress(app, 100.0, 1, 1);
    return success_answer(*found);
  }
  if (s.url.empty()) return make_error(kFfmpegNotInstalledText);

  const fs::path dir = ffmpeg_install_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only logged here; if the folder really is missing, the open in install_program fails and
  // returns the error.
  if (ec) log_line("Cannot create the FFmpeg folder " + sanitize_utf8(dir.string()) + ": " + os_error_text(ec));
  const fs::path target = dir / kTargetName;

  http::Options opts;
  opts.connect_timeout = s.connect_timeout;
  opts.total_timeout = s.total_timeout;
  opts.max_redirects = FFMPEG_MAX_REDIRECTS;
  opts.allow_plain_http = true;  // the digest, not the transport, vouches for the program
  opts.read_error_bodies = false;
  opts.max_body_bytes = FFMPEG_MAX_DOWNLOAD_BYTES;
  http::Client client(opts);

  std::string last_error;
  std::optional<std::string> program;
  // Each kind of failure is retried, a wrong digest included, and last_error keeps only the latest
  // reason for the final answer.
  for (int n = 1; n <= FFMPEG_DOWNLOAD_ATTEMPTS; ++n) {
    auto r = client.send({"GET", s.url, {}, std::nullopt});
    if (!r) {
      last_error = "Download error: " + r.error();
    } else if (r->status < 200 || r->status > 299) {
      last_error = "HTTP error: " + http::status_text(r->status);
    } else if (r->body_error) {
      last_error = "Failed to read stream: " + *r->body_error;
    } else if (r->body.empty()) {
      last_error = "Downloaded empty binary";
    } else if (sha256_hex(r->body) != s.sha256) {
      last_error = "The downloaded FFmpeg does not match its expected SHA-256 digest";
    } else {
      program = std::move(r->body);
      break;
    }
    log_line("FFmpeg download attempt " + std::to_string(n) + " failed: " + last_error);
    if (n < FFMPEG_DOWNLOAD_ATTEMPTS) {
      // The pause doubles with each attempt: a base of 1 second gives 1, 2, then 4 seconds. None
      // follows the last attempt.
      auto pause = s.retry_base * (1 << (n - 1));
      // A sleep function in the settings replaces the real wait.
      if (s.sleep) s.sleep(pause);
      else std::this_thread::sleep_for(pause);
    }
  }
  if (!program) return json{{"error", "FFmpeg download failed after retries: " + last_error}, {"success", false}};

  // Progress moves in fixed steps, 50 once the download is verified and 100 once installed; the
  // byte fields are not real counts.
  emit_progress(app, 50.0, 0, 0);
  if (auto st = install_program(dir, target, *program); !st) return st.failure();
  emit_progress(app, 100.0, 1, 1);
  return success_answer(target);
}

// Every failure here is the video engine missing: callers (and the page) ask for it by that kind.
Result<fs::path> ensure_ffmpeg(AppHandle* app, const FfmpegDownloadSettings& settings) {
  if (auto found = find_ffmpeg()) return *found;
  auto answer = download_ffmpeg(app, settings);
  if (!answer) return make_error(answer.error(), ErrorKind::NoVideoEngine);
  const json& a = *answer;
  // A Result that holds a value is not yet a success, since exhausted attempts also arrive here as
  // JSON.
  if (auto ok = a.find("success"); ok != a.end() && *ok == true) {
    // The path comes from a new search, not from the answer, so it is the one the locator will
    // also give to later callers.
    if (auto found = find_ffmpeg()) return *found;
    return make_error("FFmpeg binary unavailable even after download.", ErrorKind::NoVideoEngine);
  }
  auto err = a.find("error");
  return make_error("FFmpeg video engine not available. Auto-download failed: " +
                        (err != a.end() && err->is_string() ? err->get<std::string>() : std::string("Download failed")),
                    ErrorKind::NoVideoEngine);
}

namespace cmd {

CommandOutcome download_ffmpeg(const CommandRequest& req) { return qv::download_ffmpeg(req.app); }

}  // namespace cmd

}  // namespace qv
