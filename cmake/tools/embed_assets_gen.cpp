// Build-time tool: compresses a page build with brotli into a generated C++ table.
// Usage: embed_assets_gen [--function NAME] OUT.cpp PLACEHOLDER_DIR MOUNT=DIR...
// The first mount falls back to PLACEHOLDER_DIR when its folder does not exist.
// NAME is the table's accessor, embedded_assets unless given.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct Entry {
  std::string key;
  fs::path source;
};

static std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static std::string compress(const std::string& raw) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
  if (cap == 0) cap = raw.size() + 1024;
  std::string out(cap, '\0');
  std::size_t out_size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_assets_gen: brotli failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

static std::string c_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') o += char(c);
    else {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      o += b;
    }
  }
  return o + "\"";
}

int main(int argc, char** argv) {
  std::string function = "embedded_assets";
  if (argc > 2 && std::string(argv[1]) == "--function") {
    function = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) {
    std::cerr << "usage: embed_assets_gen [--function NAME] OUT.cpp PLACEHOLDER_DIR MOUNT=DIR...\n";
    return 2;
  }
  fs::path out_path = argv[1];
  fs::path placeholder = argv[2];
  bool used_placeholder = false;
  std::vector<Entry> entries;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    std::string mount = arg.substr(0, eq);
    fs::path dir = arg.substr(eq + 1);
    if (!fs::is_directory(dir) || !fs::exists(dir / "index.html")) {
      if (i != 3) continue;
      dir = placeholder;
      used_placeholder = true;
    }
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), dir).generic_string();
      std::string key = mount;
      if (key.empty() || key.back() != '/') key += '/';
      entries.push_back({key + rel, fs::absolute(e.path())});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::ostringstream cpp;
  cpp << "// Generated at build time; do not edit.\n#include \"startup/assets.h\"\n\nnamespace qv {\nnamespace {\n";
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string raw = read_all(entries[i].source);
    std::string br = compress(raw);
    sizes.push_back({br.size(), raw.size()});
    cpp << "const char d" << i << "[] =\n";
    for (std::size_t off = 0; off < br.size(); off += 64) cpp << "  " << c_string(br.substr(off, 64)) << "\n";
    if (br.empty()) cpp << "  \"\"\n";
    cpp << ";\n";
  }
  cpp << "const EmbeddedFile files[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    cpp << "  {" << c_string(entries[i].key) << ", d" << i << ", " << sizes[i].first << ", " << sizes[i].second << ", "
        << c_string(entries[i].source.string()) << "},\n";
  if (entries.empty()) cpp << "  {\"\", \"\", 0, 0, \"\"},\n";
  cpp << "};\n}  // namespace\n\nconst EmbeddedAssetSet& " << function << "() {\n"
      << "  static const EmbeddedAssetSet set{files, " << entries.size() << ", "
      << (used_placeholder ? "true" : "false") << "};\n  return set;\n}\n\n}  // namespace qv\n";

  fs::create_directories(out_path.parent_path());
  std::ofstream(out_path, std::ios::binary) << cpp.str();
  return 0;
}
