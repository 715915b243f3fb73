// Writes the lists of the formats table that the page carries, so the table (src/engine/formats.h)
// stays their one source: as string-literal macros for the injected scripts (an output named *.h),
// or as a TypeScript module of extension sets for the page's own code (an output named *.ts). The
// module also carries the cloud-storage folder names (src/engine/cloud_folders.h).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/cloud_folders.h"
#include "engine/formats.h"

namespace {

using qv::MediaFormat;
using qv::MediaKind;
namespace ff = qv::format_flags;

// A JavaScript array literal of the extensions, in single quotes; they need no escaping.
template <class Test>
bool array_text(Test test, std::string& out) {
  out = "[";
  for (const MediaFormat& f : qv::kMediaFormats) {
    if (!test(f)) continue;
    for (char c : f.extension)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    if (out.size() > 1) out += ", ";
    out.append("'").append(f.extension).append("'");
  }
  out += "]";
  return true;
}

// A JavaScript array literal of the cloud-folder names. They are matched against a path lowered by
// the page, so each must be lower-case ASCII; none may need escaping in single quotes.
bool fragments_text(std::string& out) {
  out = "[";
  for (std::string_view f : qv::kCloudFolderFragments) {
    if (f.empty()) return false;
    for (char c : f)
      if (c < ' ' || c > '~' || (c >= 'A' && c <= 'Z') || c == '\\' || c == '\'') return false;
    if (out.size() > 1) out += ", ";
    out.append("'").append(f).append("'");
  }
  out += "]";
  return true;
}

struct PageSet {
  const char* name;
  const char* doc;
  bool (*test)(const MediaFormat&);
};

// The page's extension sets, each a question put to the table.
constexpr PageSet kPageSets[] = {
    {"VIDEO_EXTENSIONS", "The video extensions the program handles (they go to the video engine).",
     [](const MediaFormat& f) { return f.has(ff::kListed) && f.kind == MediaKind::Video; }},
    {"PAGE_VIDEO_EXTENSIONS",
     "Videos when the page picks a settings section, asks for the video engine or lays out a comparison.",
     [](const MediaFormat& f) { return f.has(ff::kPageVideo); }},
    {"CARD_VIDEO_EXTENSIONS", "Videos on a file card.", [](const MediaFormat& f) { return f.has(ff::kCardVideo); }},
    {"SETTINGS_VIDEO_EXTENSIONS", "Videos in the per-file settings dialog.",
     [](const MediaFormat& f) { return f.has(ff::kSettingsVideo); }},
    {"ROW_VIDEO_EXTENSIONS", "Videos on a queue row.", [](const MediaFormat& f) { return f.has(ff::kRowVideo); }},
    {"DRAWN_IMAGE_EXTENSIONS", "Pictures the page draws from the file itself.",
     [](const MediaFormat& f) { return f.has(ff::kPageDrawn); }},
    {"PREVIEW_IMAGE_EXTENSIONS", "Pictures the web view cannot draw: the page asks the program for them.",
     [](const MediaFormat& f) { return f.has(ff::kPagePreview); }},
};

bool header_text(std::string& out) {
  std::string videos;
  if (!array_text([](const MediaFormat& f) { return f.has(ff::kListed) && f.kind == MediaKind::Video; }, videos))
    return false;
  out =
      "#pragma once\n"
      "// Generated at build time from the formats table; do not edit.\n\n"
      "// The video extensions.\n"
      "#define QV_PAGE_VIDEO_EXTENSIONS \"" +
      videos + "\"\n";
  return true;
}

bool module_text(std::string& out) {
  out =
      "// Generated from the formats table (src/engine/formats.h) and the cloud-storage folder names\n"
      "// (src/engine/cloud_folders.h) by cmake/tools/page_formats_gen.cpp; not kept in git. Every\n"
      "// extension and name is lower case.\n";
  for (const PageSet& s : kPageSets) {
    std::string list;
    if (!array_text(s.test, list)) return false;
    out.append("\n/** ").append(s.doc).append(" */\n");
    out.append("export const ").append(s.name).append(": ReadonlySet<string> = new Set(").append(list).append(");\n");
  }
  std::string fragments;
  if (!fragments_text(fragments)) return false;
  out.append("\n/** The names that mark a cloud-storage folder in a path (lower case). */\n");
  out.append("export const CLOUD_FOLDER_FRAGMENTS: readonly string[] = ").append(fragments).append(";\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output header (.h) or page module (.ts)>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path target = argv[1];
  std::string text;
  if (!(target.extension() == ".ts" ? module_text(text) : header_text(text))) {
    std::fprintf(stderr, "an extension or cloud-folder name holds a character the page list cannot carry\n");
    return 1;
  }
  const std::filesystem::path part = target.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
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
