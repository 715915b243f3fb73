#pragma once
// The program's own updater: a JSON manifest at the build's https endpoint
// offers a newer version with a package for this platform and its minisign
// signature; the package is streamed into a private folder beside the
// executable, verified against the build's public key (its signed trusted
// comment must name the offered version) and renamed onto the executable. Nothing is offered without an endpoint and a
// key, and nothing is installed before its signature verifies.
//
// Manifest:
//   {"version": "4.0.0", "notes": "...", "pub_date": "2025-03-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<the .minisig file's text>"}}}
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/version.h"
#include "security/minisign.h"

namespace qv {

// The build's settings; empty when the build offers no updates.
extern const char* const UPDATE_ENDPOINT;
extern const char* const UPDATE_PUBLIC_KEY;

inline constexpr const char* kUpdatePlatform = "linux-x86_64";

// The failure text when the endpoint answers with an error status.
extern const char* const kNoValidManifestText;
// The updater cannot be had because the build names no endpoint or key.
extern const char* const kUpdatesNotConfiguredText;
// The program was put in place by the system's package manager.
extern const char* const kPackageManagedText;

struct UpdaterSettings {
  std::string endpoint = UPDATE_ENDPOINT;
  std::string public_key = UPDATE_PUBLIC_KEY;
  std::string current_version = kAppVersion;
  std::string platform = kUpdatePlatform;
  // Trust only the certificates in this file (a private test service); none: the system's roots.
  std::optional<std::filesystem::path> ca_file;
  // The executable an update replaces; none: the running program.
  std::optional<std::filesystem::path> target;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds manifest_timeout{60'000};
  // The package has no total time limit; it fails when nothing arrives for this long.
  std::chrono::seconds stall_timeout{60};
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
};

// What the page is told about an available update.
struct UpdateInfo {
  std::string version;
  std::string release_notes;  // empty when the manifest gives none
  std::string release_date;   // rendered as render_release_date does; empty when none
};

// {"info": {"releaseDate", "releaseNotes", "version"}, "status": "update-available"}
json updater_status_payload(const UpdateInfo& info);

// An update the manifest offers, with what is needed to fetch and verify it.
struct AvailableUpdate {
  UpdateInfo info;
  std::string url;
  minisign::Signature signature;
};

// Called once per received chunk with its length and the declared total, if any.
using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails when the build names no endpoint or key, or the key is not a minisign key.
  static Result<Updater> obtain(const UpdaterSettings& settings);

  // None when no newer version is offered for this platform.
  Result<std::optional<AvailableUpdate>> check() const;

  // Fetches, verifies and installs the update (the caller keeps it to one at a time).
  Status download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk) const;

 private:
  Updater(UpdaterSettings settings, minisign::PublicKey key);
  UpdaterSettings settings_;
  minisign::PublicKey key_;
};

// An RFC 3339 time ("2025-03-01T09:05:30.25+02:00") as the page shows it,
// in its own offset: "2025-03-01 9:05:30.25 +02:00:00".
Result<std::string> render_release_date(std::string_view rfc3339);

// The program a release's trusted comment names: "quorvane 4.0.0".
inline constexpr const char* kSignedProgramName = "quorvane";
// A package is installed only when its signed trusted comment is exactly the
// program's name and the version the manifest offers, and that version is newer
// than the running one; the error says which of these failed.
Status check_signed_release(std::string_view trusted_comment, const std::string& offered, const std::string& running);

// Whether a program at `path` belongs to the system's package manager (/usr, /bin, /sbin, not /usr/local).
bool is_package_managed_path(const std::filesystem::path& path);

}  // namespace qv
