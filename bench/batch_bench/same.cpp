// The same section: with --reference PROGRAM (a build of the previous version): every output of the corpus, the
// 24 MP photo and the PDF compared byte for byte with that program's (through its tool server)
#include "common.h"

namespace batch_bench {
namespace {

// compress_media of `program`'s tool server on each file with its options; the paths it wrote.
std::vector<fs::path> reference_outputs(const fs::path& program, const std::vector<std::pair<fs::path, json>>& jobs,
                                        const fs::path& out, const fs::path& home) {
  std::string input;
  input +=
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  for (size_t i = 0; i < jobs.size(); ++i) {
    json args = jobs[i].second;
    args["filePath"] = jobs[i].first.string();
    args["outputPath"] = (out / std::to_string(i)).string();
    input += json{{"jsonrpc", "2.0"},
                  {"id", i + 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "compress_media"}, {"arguments", args}}}}
                 .dump() +
             "\n";
  }
  const fs::path request = out / "requests.jsonl";
  fs::create_directories(out);
  std::ofstream(request) << input;
  auto r = run_process({"sh", "-c",
                        "HOME=" + quoted(home.string()) + " DISPLAY= exec " + quoted(program.string()) +
                            " --mcp-server < " + quoted(request.string())});
  std::vector<fs::path> paths(jobs.size());
  if (!r.ok()) return paths;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    json reply = json::parse(line, nullptr, false);
    if (!reply.is_object() || !reply["id"].is_number_unsigned()) continue;
    const size_t id = reply["id"].get<size_t>();
    if (id == 0 || id > jobs.size()) continue;
    try {
      json result = json::parse(reply["result"]["content"][0]["text"].get<std::string>());
      paths[id - 1] = result.value("compressedFilePath", "");
    } catch (...) {}
  }
  return paths;
}

// The bytes as compared: a PDF's trailer /ID is made anew on every write (two runs of the same
// program differ in it), so its second half is left out.
std::string comparable(std::string bytes) {
  if (bytes.rfind("%PDF-", 0) != 0) return bytes;
  const auto id = bytes.rfind("/ID [<");
  if (id == std::string::npos) return bytes;
  const auto second = bytes.find("><", id), end = bytes.find(">]", id);
  if (second != std::string::npos && end != std::string::npos && second < end)
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(second + 2), bytes.begin() + static_cast<std::ptrdiff_t>(end),
              '0');
  return bytes;
}

}  // namespace

void section_same(const fs::path& reference, const std::vector<Item>& items, const fs::path& photo24,
                  const fs::path& pdf, const fs::path& root, int quality) {
  std::printf("\n== same: outputs against %s\n", reference.c_str());
  std::vector<std::pair<fs::path, json>> jobs;
  for (const auto& it : items) jobs.push_back({it.path, file_options(it.format, quality)});
  if (!photo24.empty())
    for (const char* f : {"jpeg", "png", "webp"}) jobs.push_back({photo24, file_options(f, quality)});
  if (!pdf.empty()) jobs.push_back({pdf, json{{"outputMode", "folder"}}});
  const fs::path home = root / "home-same";
  fs::create_directories(home);
  auto ref = reference_outputs(reference, jobs, root / "same-ref", home);
  int compared = 0, identical = 0;
  std::vector<std::string> differing;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto ours =
        compress_file(jobs[i].first.string(), jobs[i].first.filename().string(),
                      (root / "same-ours" / std::to_string(i)).string(), read_compression_options(jobs[i].second));
    if (!ours.ok() || ref[i].empty()) {
      differing.push_back(jobs[i].first.filename().string() + " (no output)");
      continue;
    }
    ++compared;
    if (comparable(file_bytes(ours->compressed_file_path)) == comparable(file_bytes(ref[i]))) ++identical;
    else differing.push_back(jobs[i].first.filename().string() + " as " + jobs[i].second.value("outputFormat", "pdf"));
  }
  std::printf("byte-identical to the reference (a PDF's per-write /ID aside): %d of %zu outputs%s\n", identical,
              jobs.size(), differing.empty() ? "" : "; differing:");
  for (const auto& d : differing) std::printf("  %s\n", d.c_str());
  (void)compared;
}

}  // namespace batch_bench
