#pragma once
// The names that mark a cloud-storage folder in a path, lower case. The page carries this list too
// (generated from here), so that it asks about only the paths that may lie in such a folder.
#include <array>
#include <string_view>

namespace qv {

inline constexpr std::array<std::string_view, 9> kCloudFolderFragments = {
    "icloudphotos", "icloud",       "onedrive",
    "dropbox",      "google drive", "googledrive",
    "box sync",     "mega sync",    "library/mobile documents"};

}  // namespace qv
