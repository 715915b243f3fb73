// Writes the lists of the formats table that the page's injected scripts carry as
// string-literal macros, so the table (src/engine/formats.h) stays their one source
// and the scripts are complete at compile time.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/formats.h"

namespace {

// A JavaScript array literal of the extensions, in single quotes; they need no escaping.
template <class List>
bool array_text(const List& list, std::string& out) {
  out = "[";
  for (std::string_view e : list) {
    for (char c : e)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    if (out.size() > 1) out += ", ";
    out += "'" + std::string(e) + "'";
  }
  out += "]";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output header>\n", argv[0]);
    return 2;
  }
  std::string videos;
  if (!array_text(qv::VIDEO_EXTENSIONS, videos)) {
    std::fprintf(stderr, "a video extension holds a character the page list cannot carry\n");
    return 1;
  }
  const std::filesystem::path target = argv[1];
  const std::filesystem::path part = target.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << "#pragma once\n"
           "// Generated at build time from the formats table; do not edit.\n\n"
           "// The video extensions.\n"
           "#define QV_PAGE_VIDEO_EXTENSIONS \""
        << videos << "\"\n";
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", part.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  if (ec) {
    std::fprintf(stderr, "cannot write %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
