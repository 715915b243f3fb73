#pragma once
// The paths, folder names, file names and stems of the user's files, found in a
// text and replaced by placeholders. A batch summary uses the names its batch
// touched; the error log uses every name the process has been handed or has
// written (the page's path arguments, a batch's entries and outputs, the scans,
// the watched folders and the clipboard's files), so that no word of such a
// name can reach the log, whatever the text around it.
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"

namespace qv {

class NameSet {
 public:
  // Anywhere: a name counts inside a longer word too. WholeWords: only where
  // the letters and digits on either side of it are not part of a longer word.
  enum class Match { Anywhere, WholeWords };
  explicit NameSet(Match match = Match::Anywhere) : match_(match) {}

  // The whole of `text` when it holds a folder separator ("<path>"), each of
  // its components, a component's stem and its dotted words other than known
  // extensions ("<name>"). With `system_folders`, components named there (the
  // folders above the user's own ones) are not taken alone.
  void add_path(std::string_view text, const std::unordered_set<std::string>* system_folders = nullptr);
  // `text` with each name replaced, longest first at each place, letter case ignored.
  std::string scrub(std::string_view text) const;
  // Every text at every depth, member names included.
  json scrub_json(const json& value) const;

 private:
  void add(std::string text, const char* placeholder);
  struct Name {
    std::string lower;
    const char* placeholder;
  };
  Match match_;
  // By first byte, then by length longest first, each group in the order added: adding stays
  // cheap with the many thousands of names a large batch brings.
  std::array<std::map<std::size_t, std::vector<Name>, std::greater<>>, 256> names_;
  std::unordered_set<std::string> seen_;
};

// Whether a member of this name holds a path or a file or folder name ("path",
// "name", "file", "folder" or "dir" in it, letter case ignored).
bool names_a_file(std::string_view key);

// The process's own names: `path` and its parts from now on (see NameSet::add_path).
void remember_path(std::string_view path);
// The texts under members that name a file, at any depth (names_a_file).
void remember_paths_in(const json& value);
// Every name remembered so far, and the home folder's path and its own name, replaced.
std::string scrub_known_names(std::string_view text);
json scrub_known_names_json(const json& value);

}  // namespace qv
