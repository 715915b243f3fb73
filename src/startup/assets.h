#pragma once
// The page's files carried inside the program, brotli-compressed at build time,
// looked up by their absolute path in the page's origin.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct EmbeddedFile {
  const char* path;  // "/index.html", "/assets/index-abcd1234.js"
  const char* data;  // brotli stream
  std::size_t size;  // stored bytes
  std::size_t raw_size;
  const char* source;  // the file it was built from (tests compare against it)
};

struct EmbeddedAssetSet {
  const EmbeddedFile* files;  // sorted by path
  std::size_t count;
  bool placeholder;  // no page build was found: a built-in page stands in
};

// The generated table of this build.
const EmbeddedAssetSet& embedded_assets();

// The entry for a request path: the path itself ("" means "/index.html"), then
// path + ".html", then path + "/index.html", then "/index.html".
const EmbeddedFile* find_asset(const EmbeddedAssetSet& set, std::string_view path);
// Exact match only.
const EmbeddedFile* find_asset_exact(const EmbeddedAssetSet& set, std::string_view path);

// The MIME type for a path by its lower-cased extension.
std::string asset_mime_type(std::string_view path);

// The file's original bytes; none when the stored stream is damaged.
std::optional<std::string> decompress_asset(const EmbeddedFile& file);

}  // namespace qv
