/*
 * Learns from a release manifest whether a newer version exists and replaces the running program's
 * file with it. obtain() needs an endpoint and a readable public key; check() fetches the manifest
 * and gives back an update with its parsed signature, or none. download_and_install() takes that
 * update, checks the signed name and version, streams the package into a private folder beside the
 * program, verifies the stored bytes and renames them into place. A failure before the rename
 * leaves the program's file as it was.
 */
#include "commands/updates/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/fs.h"
#include "core/http.h"
#include "core/text.h"

#ifndef QV_UPDATE_ENDPOINT
#define QV_UPDATE_ENDPOINT ""
#endif
#ifndef QV_UPDATE_PUBLIC_KEY
#define QV_UPDATE_PUBLIC_KEY ""
#endif

namespace qv {

const char* const UPDATE_ENDPOINT = QV_UPDATE_ENDPOINT;
const char* const UPDATE_PUBLIC_KEY = QV_UPDATE_PUBLIC_KEY;

const char* const kNoValidManifestText = "Could not fetch a valid release JSON from the remote";
const char* const kUpdatesNotConfiguredText =
    "This build has no update endpoint and key (a development build), so it offers no updates";
const char* const kPackageManagedText =
    "This copy of Quorvane was installed by the system's package manager and cannot replace itself: "
    "update it through the package manager";

namespace {

// The remainder keeps the text at two digits: 7 gives "07".
std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

// 2024 is a leap year by the first rule, 1900 is not because 100 divides it, and 2000 is again
// because 400 does.
bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs `m` from 1 to 12, since it indexes the table with m - 1; the caller tests the month first.
unsigned days_in(unsigned y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// The running program's file, as it was when first asked (a replaced file reads "... (deleted)").
std::optional<fs::path> running_executable() {
  static const std::optional<fs::path> exe = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    std::string s = p.string();
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this suffix once the file has been replaced or unlinked. Left in place, it would
    // make the package land under a name ending in " (deleted)".
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
      s.resize(s.size() - deleted.size());
    return fs::path(s);
  }();
  return exe;
}

// The private folder and its one file, removed on every way out unless installed.
class PackageFile {
 public:
  // The file goes before the folder because rmdir removes only an empty one. After a successful
  // install() file_ is empty, so just the folder is removed.
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  // The folder lies beside the target so that the later rename stays within one file system;
  // across two it would fail.
  Status create(const fs::path& beside) {
    std::string tmpl = (beside / ".quorvane-update-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return make_error(os_error_text(errno));  // mode 0700
    dir_ = buf.data();
    file_ = dir_ / "package";
    // Opened for reading too: the signature check reads the package back through this same
    // descriptor.
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      const int e = errno;
      // Nothing was created, so the destructor must not unlink this path; it still removes the
      // folder.
      file_.clear();
      return make_error(os_error_text(e));
    }
    return {};
  }
  int fd() const { return fd_; }
  // Makes the verified file the program: its mode, then one rename onto `target`.
  Status install(const fs::path& target) {
    struct stat st {};
    mode_t mode = 0755;
    // Keeps the old program's mode and adds execution for the owner, so 0640 becomes 0740. When
    // the target cannot be examined, 0755 is used.
    if (::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | 0100;
    // The data is flushed before the name changes, so that a crash after the rename does not leave
    // an incomplete program at the target.
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) return make_error(os_error_text(errno));
    const int closed = ::close(fd_);
    // Forgotten before the result is tested: Linux releases the descriptor even when close reports
    // an error, and the destructor must not close it a second time.
    fd_ = -1;
    if (closed != 0) return make_error(os_error_text(errno));
    // The name changes in one step, so whoever opens the target gets either the old program or the
    // new one.
    if (::rename(file_.c_str(), target.c_str()) != 0) return make_error(os_error_text(errno));
    file_.clear();
    return {};
  }

 private:
  fs::path dir_;
  fs::path file_;
  int fd_ = -1;
};

std::string text_member(const json& obj, const char* key) {
  const json* v = find_member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Wants exactly two words in the comment, the program's name in any letter case and a version.
// That version must match the offered text exactly, so a signed "1.2.0" does not pass for an
// offered "1.2". It must also be newer than the running one, and a version that cannot be compared
// is refused.
Status check_signed_release(std::string_view trusted_comment, const std::string& offered, const std::string& running) {
  std::vector<std::string_view> words;
  for (std::string_view rest = trim(trusted_comment); !rest.empty(); rest = trim(rest)) {
    const std::size_t end = std::min(rest.find_first_of(kAsciiSpace), rest.size());
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (words.size() != 2 || !same_ignoring_case(words[0], kSignedProgramName))
    return make_error("its signature does not name a release of " + std::string(kSignedProgramName) +
                      " (the trusted comment must read \"" + kSignedProgramName + " <version>\")");
  const std::string signed_version(words[1]);
  if (signed_version != offered)
    return make_error("it is signed as version " + signed_version + ", not as the offered version " + offered);
  auto newer = compare_versions(signed_version, running);
  if (!newer || *newer <= 0)
    return make_error("its signed version " + signed_version + " is not newer than the running version " + running);
  return {};
}

json updater_status_payload(const UpdateInfo& info) {
  json payload = json::object();
  payload["status"] = "update-available";
  payload["info"] = {
      {"version", info.version}, {"releaseNotes", info.release_notes}, {"releaseDate", info.release_date}};
  return payload;
}

// Reads fixed columns, then an optional fraction, then an offset that must end the text.
// "2024-05-01T09:03:07.1200Z" becomes "2024-05-01 9:03:07.12 +00:00:00": the hour loses its
// leading zero, and the offset gains seconds. A time with another offset is not converted to UTC.
Result<std::string> render_release_date(std::string_view s) {
  const auto bad = [] { return make_error("The update manifest's pub_date is not an RFC 3339 date and time"); };
  // The sign is tested here so that "+5" cannot pass for a two-digit number, whatever
  // parse_unsigned accepts.
  auto num = [&](size_t at, size_t len) -> std::optional<unsigned> {
    if (at + len > s.size()) return std::nullopt;
    auto v = parse_unsigned(s.substr(at, len));
    if (!v || s[at] == '+') return std::nullopt;
    return static_cast<unsigned>(*v);
  };
  // False beyond the end, so the checks below may ask about places a short text does not have.
  auto at_is = [&](size_t at, std::string_view chars) {
    return at < s.size() && chars.find(s[at]) != std::string_view::npos;
  };
  auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
       second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at_is(4, "-") || !at_is(7, "-") || !at_is(10, "Tt ") ||
      !at_is(13, ":") || !at_is(16, ":"))
    return bad();
  // The month is tested before days_in() uses it as an index; the chain stops at the first
  // failure.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59)
    return bad();
  // Date and time fill the first 19 characters, so a fraction or the offset begins here.
  size_t pos = 19;
  std::string fraction = "0";
  if (at_is(pos, ".")) {
    const size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
    // Nanoseconds: nine digits at most, trailing zeros dropped, one digit kept.
    fraction = std::string(s.substr(start, std::min<size_t>(pos - start, 9)));
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  }
  bool negative = false;
  unsigned off_h = 0, off_m = 0;
  const bool utc = at_is(pos, "Zz") && pos + 1 == s.size();
  if (!utc) {
    // A numeric offset takes exactly six characters, such as "+05:30", with nothing after it.
    if (!at_is(pos, "+-") || pos + 6 != s.size() || !at_is(pos + 3, ":")) return bad();
    auto h = num(pos + 1, 2), m = num(pos + 4, 2);
    if (!h || !m || *h > 23 || *m > 59) return bad();
    off_h = *h;
    off_m = *m;
    negative = s[pos] == '-' && (off_h || off_m);  // "-00:00" is no negative offset
  }
  char year_text[8];
  std::snprintf(year_text, sizeof year_text, "%04u", *year);
  return std::string(year_text) + "-" + two(*month) + "-" + two(*day) + " " + std::to_string(*hour) + ":" +
         two(*minute) + ":" + two(*second) + "." + fraction + " " + (negative ? "-" : "+") + two(off_h) + ":" +
         two(off_m) + ":00";
}

// Goes by the normalised path alone, so "/usr/local/../bin/x" is judged as "/usr/bin/x".
// /usr/local/ is tested first because it also begins with /usr/ and would otherwise count as
// managed.
bool is_package_managed_path(const fs::path& path) {
  const std::string p = path.lexically_normal().string();
  auto under = [&](std::string_view dir) { return p.starts_with(dir); };
  if (under("/usr/local/")) return false;
  return under("/usr/") || under("/bin/") || under("/sbin/");
}

Updater::Updater(UpdaterSettings settings, minisign::PublicKey key)
    : settings_(std::move(settings)), key_(std::move(key)) {}

Result<Updater> Updater::obtain(const UpdaterSettings& settings) {
  // Tested before the key is parsed, so a build without these settings gets the text about
  // development builds and not a complaint about its key.
  if (settings.endpoint.empty() || settings.public_key.empty()) return make_error(kUpdatesNotConfiguredText);
  auto key = minisign::parse_public_key(settings.public_key);
  if (!key) return make_error("The update public key of this build is not a minisign public key");
  return Updater(settings, std::move(*key));
}

// An empty optional means there is nothing to offer: no newer version, or no entry for this
// platform. A malformed manifest is an error instead. The signature is only parsed here; it is
// checked against the key in download_and_install().
Result<std::optional<AvailableUpdate>> Updater::check() const {
  http::Options o;
  o.connect_timeout = settings_.connect_timeout;
  o.total_timeout = settings_.manifest_timeout;
  o.ca_file = settings_.ca_file;
  o.max_body_bytes = settings_.max_manifest_bytes;
  http::Client client(o);
  auto reply = client.send({"GET", settings_.endpoint, {{"Accept", "application/json"}}, std::nullopt});
  if (!reply) return make_error("Could not reach the update server: " + reply.error(), reply.failure());
  if (!reply->success()) return make_error(kNoValidManifestText);
  if (reply->body_error) return make_error("Could not read the update manifest: " + *reply->body_error);

  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into an error.
  json manifest = json::parse(reply->body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return make_error("The update manifest is not valid JSON");
  const std::string version = text_member(manifest, "version");
  auto newer = compare_versions(version, settings_.current_version);
  if (!newer) return make_error("The update manifest has no valid version");
  if (*newer <= 0) return std::optional<AvailableUpdate>();  // the same or older: nothing to offer

  const json* platforms = find_member(manifest, "platforms");
  if (!platforms || !platforms->is_object()) return make_error("The update manifest lists no platforms");
  const json* entry = find_member(*platforms, settings_.platform.c_str());
  if (!entry) return std::optional<AvailableUpdate>();  // nothing for this platform
  const std::string where = "The update for " + settings_.platform;
  const std::string url = text_member(*entry, "url");
  if (!url.starts_with("https://")) return make_error(where + " has no https address");
  const std::string signature_text = text_member(*entry, "signature");
  if (signature_text.empty()) return make_error(where + " is not signed");
  auto signature = minisign::parse_signature(signature_text);
  if (!signature) return make_error(where + " has an unreadable signature: " + signature.error(), signature.failure());

  AvailableUpdate update;
  update.info.version = version;
  update.info.release_notes = text_member(manifest, "notes");
  // An absent date leaves the field unset, but one that cannot be read fails the whole check.
  if (const std::string date = text_member(manifest, "pub_date"); !date.empty()) {
    auto rendered = render_release_date(date);
    if (!rendered) return rendered.failure();
    update.info.release_date = *rendered;
  }
  update.url = url;
  update.signature = std::move(*signature);
  return std::optional<AvailableUpdate>(std::move(update));
}

Status Updater::download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk) const {
  // Where the program cannot replace itself, nothing is fetched.
  auto target = settings_.target ? settings_.target : running_executable();
  if (!target) return make_error("The program's own file could not be found, so it cannot replace itself");
  if (is_package_managed_path(*target)) return make_error(kPackageManagedText);
  const fs::path dir = target->parent_path();
  // A rename needs write permission on the folder, not on the program's file, so the folder is
  // what is tested.
  if (::access(dir.c_str(), W_OK) != 0)
    return make_error("Quorvane cannot replace itself: its folder cannot be written (" + os_error_text(errno) + ")");

  // The signature's key and trusted comment are checked before any byte is fetched. The comment
  // is signed, so it alone tells which release the package is: the manifest is not signed, and an
  // older package offered as a newer version would otherwise roll the program back.
  if (auto st = minisign::verify_signature_header(key_, update.signature); !st)
    return make_error("The update was refused: " + st.error(), st.failure());
  if (auto st = check_signed_release(update.signature.trusted_comment, update.info.version, settings_.current_version);
      !st)
    return make_error("The update was refused: " + st.error(), st.failure());

  PackageFile package;
  if (auto st = package.create(dir); !st)
    return make_error("The update could not be stored beside the program: " + st.error(), st.failure());

  http::Options o;
  o.connect_timeout = settings_.connect_timeout;
  o.total_timeout = std::chrono::milliseconds(0);
  o.stall_timeout = settings_.stall_timeout;
  o.ca_file = settings_.ca_file;
  o.read_error_bodies = false;
  http::Client client(o);
  std::uint64_t received = 0;
  std::optional<std::string> write_error;
  auto sink = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
    // Counted before the write, so a chunk that would cross the limit is not stored and the file
    // stays within it.
    received += chunk.size();
    if (received > settings_.max_package_bytes) {
      write_error = "The update package is larger than " + std::to_string(settings_.max_package_bytes) + " bytes";
      return false;
    }
    if (auto st = write_all(package.fd(), chunk); !st) {
      write_error = "The update could not be stored beside the program: " + st.error();
      return false;
    }
    // Reported after the chunk is stored, with that chunk's own size and not the sum so far.
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  auto reply = client.send({"GET", update.url, {}, std::nullopt}, sink);
  // Looked at before the reply: when the sink itself stopped the transfer, its text names the
  // cause, such as a full disk or a package over the limit.
  if (write_error) return make_error(*write_error);
  if (!reply) return make_error("The update package could not be downloaded: " + reply.error(), reply.failure());
  if (!reply->success())
    return make_error("The update package could not be downloaded: HTTP " + http::status_text(reply->status));
  if (reply->body_error) return make_error("The update package download broke off: " + *reply->body_error);
  if (received == 0) return make_error("The update package is empty");

  // What is installed is the file that was verified, read back from our own descriptor.
  if (auto st = minisign::verify_fd(key_, update.signature, package.fd(), settings_.max_package_bytes); !st)
    return make_error("The update was refused: " + st.error(), st.failure());
  if (auto st = package.install(*target); !st)
    return make_error("The update could not be installed: " + st.error(), st.failure());
  return {};
}

}  // namespace qv
