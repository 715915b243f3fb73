#pragma once
// A scripted stand-in for FFmpeg: records every argument vector, answers a
// probe (a run that ends with "-i <file>") with a canned stderr text, and otherwise
// writes a canned file to its last argument after its mode's work (progress lines, a hang, a
// failure, noise on stdout ...), fails, or exits 0 without output.
// The read-back check of an output (not recorded) finds one decodable stream
// of the codec the last encode asked for, or runs a real FFmpeg instead (check_with).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ffmpeg/locator.h"
#include "unit/support/temp_dir.h"

namespace qv::testing {

// FFmpeg cannot be found for the scope.
class NoFfmpeg {
 public:
  NoFfmpeg() {
    FfmpegEnv none;
    none.fixed.clear();
    set_ffmpeg_env_override(none);
  }
  ~NoFfmpeg() { set_ffmpeg_env_override(std::nullopt); }
  NoFfmpeg(const NoFfmpeg&) = delete;
  NoFfmpeg& operator=(const NoFfmpeg&) = delete;
};

class FakeFfmpeg {
 public:
  enum class Mode {
    Write,
    Fail,
    NoOutput,
    Empty,
    Progress,   // out_time_us lines of a two-second run (some unreadable), then writes
    Hang,       // progress for ever, with a child of its own (grandchild()) in its group
    Quiet,      // waits on a child of its own (grandchild()) without a line
    Stderr200,  // 200 lines on stderr, then fails
    Noisy,      // invalid UTF-8 and 1 MB on stdout, then writes
    FailOnce,   // the first encode fails, the next ones write
    Refused,    // says its input's reader (a playlist's) is not among those allowed, then fails
  };

  FakeFfmpeg() {
    std::filesystem::create_directories(dir_.path() / "calls");
    std::filesystem::create_directories(dir_.path() / "bin");
    std::ofstream s(program());
    // Shell built-ins only where possible: starting programs is what costs here.
    s << "#!/bin/sh\n"
         "d='"
      << dir_.path().string()
      << "'\n"
         "for a in \"$@\"; do case \"$a\" in null|framecrc) ;; *) continue;; esac\n"
         "  [ -s \"$d/real\" ] && { read -r real < \"$d/real\"; exec \"$real\" \"$@\"; }\n"
         "  read -r vc ac < \"$d/written\" || { vc=h264; ac=aac; }\n"
         "  case \" $* \" in *\" 0:a:0 \"*) s=\"Audio: $ac\";; *) s=\"Video: $vc\";; esac\n"
         "  printf 'Input #0, x, from y:\\n  Stream #0:0: %s\\n' \"$s\" >&2; echo '0, 0, 0, 1, 10, 0x1'; exit 0\n"
         "done\n"
         "{ read n < \"$d/counter\"; } 2>/dev/null || n=0\n"
         "echo $((n+1)) > \"$d/counter\"\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/calls/$n\"\n"
         "if [ /proc/self/fd/0 -ef /dev/null ]; then echo /dev/null; else echo other; fi > \"$d/stdin\"\n"
         "read -r p1 p2 p3 p4 pg rest < /proc/$$/stat\n"
         "echo \"$$ $pg\" > \"$d/pgid\"\n"
         "pen=; prev=; for a in \"$@\"; do pen=$prev; prev=$a; done\n"
         "if [ \"$pen\" = -i ]; then\n"
         "  while IFS= read -r l || [ -n \"$l\" ]; do printf '%s\\n' \"$l\"; done < \"$d/probe.txt\" >&2\n"
         "  exit 1\n"
         "fi\n"
         "for last; do :; done\n"
         "read -r mode < \"$d/mode\"\n"
         "case \"$mode\" in\n"
         "  fail) echo 'Conversion failed!' >&2; exit 1;;\n"
         "  nooutput) exit 0;;\n"
         "  empty) : > \"$last\"; exit 0;;\n"
         "  progress) for v in N/A -5 500000 1000000 1000000 1500000 99999999 abc; do\n"
         "      printf 'out_time_us=%s\\nprogress=continue\\n' \"$v\"; done ;;\n"
         "  hang) echo 'Exiting normally, received signal 15.' >&2; sleep 30 & echo $! > \"$d/grandchild\"\n"
         "      while :; do printf 'out_time_us=1000\\n'; sleep 0.05; done ;;\n"
         "  quiet) sleep 30 & echo $! > \"$d/grandchild\"; wait; exit 0 ;;\n"
         "  stderr200) i=1; while [ $i -le 200 ]; do echo \"err $i\" >&2; i=$((i+1)); done; exit 1 ;;\n"
         "  noisy) printf '\\377\\376 not text\\n'; head -c 1048576 /dev/zero | tr '\\0' 'x'; printf '\\n' ;;\n"
         "  failonce) if [ ! -e \"$d/failed\" ]; then : > \"$d/failed\"; echo 'first run' >&2; exit 1; fi ;;\n"
         "  refused) echo \"[hls @ 0x55d0a1c2e940] Format not on whitelist 'x'\" >&2; echo 'x: Invalid argument' >&2;\n"
         "      exit 1;;\n"
         "esac\n"
         "prev=; vc=; ac=\n"
         "for a in \"$@\"; do case \"$prev\" in -c:v) vc=$a;; -c:a) ac=$a;; esac\n"
         "  case \"$a\" in *palettegen*) vc=gif;; esac; prev=$a; done\n"
         "case \"$vc\" in libx264) vc=h264;; libx265) vc=hevc;; libvpx-vp9) vc=vp9;; libsvtav1) vc=av1;;\n"
         "  prores_ks) vc=prores;; esac\n"
         "[ \"$ac\" = libmp3lame ] && ac=mp3\n"
         "echo \"${vc:-none} ${ac:-none}\" > \"$d/written\"\n"
         "cp \"$d/result.bin\" \"$last\"\n";
    s.close();
    ::chmod(program().c_str(), 0755);
    set_mode(Mode::Write);
    install();
  }
  ~FakeFfmpeg() { qv::set_ffmpeg_env_override(std::nullopt); }

  std::filesystem::path program() const { return dir_.path() / "bin/ffmpeg"; }
  // Only the fake is found; nothing of the machine.
  void install() {
    FfmpegEnv e;
    e.fixed = {program()};
    qv::set_ffmpeg_env_override(e);
  }
  // No FFmpeg anywhere.
  static void uninstall() {
    FfmpegEnv e;
    e.fixed = {};
    qv::set_ffmpeg_env_override(e);
  }

  void set_mode(Mode m) {
    static constexpr const char* kNames[] = {"write", "fail",      "nooutput", "empty",    "progress", "hang",
                                             "quiet", "stderr200", "noisy",    "failonce", "refused"};
    std::ofstream(dir_.path() / "mode") << kNames[static_cast<int>(m)];
  }
  void set_probe_text(const std::string& s) { std::ofstream(dir_.path() / "probe.txt", std::ios::binary) << s; }
  // A probe describes a file of this length ("00:00:02.00").
  void set_duration(const std::string& hms) {
    set_probe_text("  Duration: " + hms + ", start: 0.000000, bitrate: 800 kb/s\n");
  }
  void set_result(const std::string& bytes) { std::ofstream(dir_.path() / "result.bin", std::ios::binary) << bytes; }
  // The read-back check of an output runs this FFmpeg instead of answering for it.
  void check_with(const std::filesystem::path& real) { std::ofstream(dir_.path() / "real") << real.string() << "\n"; }

  // Every run so far, each its argument vector (without the program).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::pair<int, std::filesystem::path>> files;
    for (auto& e : std::filesystem::directory_iterator(dir_.path() / "calls"))
      files.emplace_back(std::stoi(e.path().filename().string()), e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> out;
    for (auto& [n, f] : files) {
      std::ifstream in(f);
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      out.push_back(args);
    }
    return out;
  }
  void clear_calls() {
    std::filesystem::remove(dir_.path() / "counter");
    std::filesystem::remove_all(dir_.path() / "calls");
    std::filesystem::create_directories(dir_.path() / "calls");
  }
  std::string stdin_target() const { return read("stdin"); }
  std::string pid_and_group() const { return read("pgid"); }
  // The child that Hang and Quiet start, while its id is known.
  std::optional<pid_t> grandchild() const {
    const std::string s = read("grandchild");
    if (s.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(s));
  }
  void forget_grandchild() { std::filesystem::remove(dir_.path() / "grandchild"); }

 private:
  std::string read(const char* name) const {
    std::ifstream in(dir_.path() / name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  TempDir dir_;
};

}  // namespace qv::testing
