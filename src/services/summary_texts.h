#pragma once
// The texts a batch summary may carry, built so that no file or folder name can
// be among them: a failure's reason is the engine's fixed sentence for its kind,
// an output type is an extension the formats know, and every other text copied
// from the batch first has each path, folder and file name the batch touched
// (and the home folder) replaced.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "services/known_names.h"

namespace qv {

// The clipboard's failures, kept here so that the summary's list of fixed reasons can name them.
inline constexpr const char* kNoClipboardImageText = "No image found on clipboard";
inline constexpr const char* kClipboardBufferText = "Failed to construct image buffer from clipboard";

// The fixed sentence for the failure or skip reason `text` (as an engine or
// command wrote it, names included): the words before the name, with the
// system's error text after them when the reason ends in one ("Cannot read
// input file: No such file or directory (os error 2)"); "Compression failed" for
// a text of no known kind. The empty text stays empty.
std::string summary_reason(std::string_view text);

// `extension` (lower case, no dot) when the formats table or the video
// containers know it; else "other".
std::string summary_file_type(const std::string& extension);

// Every path, folder name, file name and stem a batch names in its file
// records (and the home folder's path and components).
class BatchNames {
 public:
  explicit BatchNames(const json& batch);
  // `text` with each of them replaced ("<path>" for a path, "<name>" for a part
  // of one), longest first, letter case ignored.
  std::string scrub(std::string_view text) const;
  // Every text at every depth, member names included.
  json scrub_json(const json& value) const;

 private:
  NameSet names_;
};

}  // namespace qv
