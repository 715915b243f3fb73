/*
 * Resolves a request path to an embedded file, names its MIME type and unpacks its bytes. Lookup
 * is a binary search over the table, repeated for a few spellings of the path before falling back
 * to the start page. The entry found points into the table, while decompression returns a fresh
 * string on each call.
 */
#include "startup/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/formats.h"

namespace qv {

const EmbeddedFile* find_asset_exact(const EmbeddedAssetSet& set, std::string_view path) {
  const EmbeddedFile* begin = set.files;
  const EmbeddedFile* end = set.files + set.count;
  // Needs the table sorted by plain byte order of `path`, the order this comparison uses;
  // otherwise existing entries may be missed.
  auto it = std::lower_bound(begin, end, path,
                             [](const EmbeddedFile& f, std::string_view p) { return std::string_view(f.path) < p; });
  if (it != end && std::string_view(it->path) == path) return it;
  return nullptr;
}

const EmbeddedFile* find_asset(const EmbeddedAssetSet& set, std::string_view path) {
  std::string p = path.empty() ? std::string("/index.html") : std::string(path);
  if (auto* f = find_asset_exact(set, p)) return f;
  if (auto* f = find_asset_exact(set, p + ".html")) return f;
  if (auto* f = find_asset_exact(set, p + "/index.html")) return f;
  // "/about" tries "/about", "/about.html" and "/about/index.html", then lands here. A misspelt
  // script path therefore also yields the start page, and null comes back only when the table has
  // no "/index.html".
  return find_asset_exact(set, "/index.html");
}

std::string asset_mime_type(std::string_view path) {
  auto slash = path.rfind('/');
  // Only the last segment counts, so the dot in "/v1.2/readme" is not taken for an extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot alone marks no extension: ".js" is a name here, not a script.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The page's own kinds of file; pictures, fonts aside, are media and take the formats table's type.
  static const std::pair<const char*, const char*> page_files[] = {
      {"html", "text/html"},   {"htm", "text/html"},         {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},     {"json", "application/json"}, {"map", "application/json"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"}, {"ttf", "font/ttf"},          {"otf", "font/otf"},         {"wasm", "application/wasm"},
      {"txt", "text/plain"},   {"xml", "application/xml"},
  };
  // Checked before the formats table, so these types win for an extension that both know.
  for (const auto& [e, m] : page_files)
    if (ext == e) return m;
  if (const MediaFormat* f = find_media_format(ext); f && !f->mime.empty()) return std::string(f->mime);
  return "application/octet-stream";
}

std::optional<std::string> decompress_asset(const EmbeddedFile& file) {
  std::string out(file.raw_size, '\0');
  // Passed in as the buffer's capacity and changed to the number of bytes written. Longer output
  // makes the decoder fail; shorter output is caught by the comparison with raw_size.
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(file.size, reinterpret_cast<const std::uint8_t*>(file.data), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != file.raw_size)
    return std::nullopt;
  return out;
}

}  // namespace qv
