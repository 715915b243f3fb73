/*
 * Runs the minisign program to make a key pair in a temporary folder and to sign messages with it,
 * passing everything through files there. Failures do not throw: the key reports ok() as false and
 * sign() returns an empty text.
 */
#include "unit/support/minisign_keys.h"

#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "core/subprocess.h"

namespace qv::testing {

bool have_minisign() {
  auto r = run_process({"minisign", "-v"});
  return r && r->success();
}

MinisignKey::MinisignKey() {
  const auto pub = dir_ / "key.pub", sec = dir_ / "key.sec";
  // -W makes a key without a password, so signing later asks for none.
  auto r = run_process({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  if (!r || !r->success()) return;
  file_ = read_file(pub).value_or("");
  std::istringstream lines(file_);
  std::string comment;
  // The file's first line is a comment; the key is on the second.
  std::getline(lines, comment);
  std::getline(lines, line_);
  ok_ = !line_.empty();
}

std::string MinisignKey::sign(const std::string& message, const std::string& trusted_comment, bool legacy) const {
  // Each call reuses the same two file names, so one key object must not sign from two threads at
  // once.
  const auto file = dir_ / "message", sig = dir_ / "message.minisig";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << message;
  std::vector<std::string> argv = {"minisign", "-S",           "-s", (dir_ / "key.sec").string(),
                                   "-m",       file.string(),  "-x", sig.string(),
                                   "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  auto r = run_process(argv);
  if (!r || !r->success()) return "";
  return read_file(sig).value_or("");
}

std::string with_trusted_comment(const std::string& minisig, const std::string& comment) {
  std::istringstream in(minisig);
  std::string out, line;
  while (std::getline(in, line)) {
    // Only the line with this prefix changes; both signature lines stay as they were.
    if (line.rfind("trusted comment: ", 0) == 0) line = "trusted comment: " + comment;
    out += line + "\n";
  }
  return out;
}

}  // namespace qv::testing
