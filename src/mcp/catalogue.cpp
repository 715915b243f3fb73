#include "mcp/catalogue.h"

#include "mcp/tools.h"

namespace qv::mcp {

namespace {
json arg(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

Tool tool(const char* name, const char* description, json properties, const char* required, ToolHandler handler) {
  return Tool{
      name,
      json{{"name", name},
           {"description", description},
           {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", {required}}}}},
      handler};
}

std::vector<Tool> build_tools() {
  const char* quality = "Compression quality from 1 to 100 (default: 75).";
  std::vector<Tool> tools;
  tools.push_back(tool(
      "compress_media",
      "Compress an image (JPEG, PNG, WebP, AVIF, TIFF, BMP, ICO), PDF, or video locally using Quorvane algorithms "
      "with extreme speed and high quality.",
      {{"filePath", arg("string", "Absolute path to the media file or PDF to compress.")},
       {"quality", arg("number", quality)},
       {"targetSizeMB", arg("number", "Target maximum file size in megabytes (e.g. 24.5 for Discord, 9.5 for Email).")},
       {"outputFormat", arg("string",
                            "Target output format (webp, jpeg, png, avif, mp4, webm, mp3, m4a, wav). Leave "
                            "empty to retain original format.")},
       {"outputPath", arg("string", "Custom destination output file path or folder.")},
       {"removeAudio", arg("boolean", "Remove audio track for video compression.")},
       {"videoResolution", arg("string", "Video output resolution cap (e.g. '1080p', '720p', '480p').")}},
      "filePath", compress_media));
  tools.push_back(tool("get_media_info",
                       "Probe media file metadata (file size, dimensions, format, duration, bitrate) for images, "
                       "videos, and PDFs.",
                       {{"filePath", arg("string", "Absolute path to the media file.")}}, "filePath", get_media_info));
  tools.push_back(
      tool("batch_compress", "Batch compress multiple media files or an entire folder of images, PDFs, and videos.",
           {{"inputDir", arg("string", "Absolute path to the directory containing media files.")},
            {"outputDir", arg("string", "Output directory for compressed files (optional, defaults to same folder).")},
            {"quality", arg("number", quality)},
            {"targetSizeMB", arg("number", "Target maximum file size in megabytes per file.")},
            {"outputFormat", arg("string", "Target output format (webp, jpeg, png, avif, mp4).")},
            {"recursive", arg("boolean", "Search directories recursively (default: false).")}},
           "inputDir", batch_compress));
  return tools;
}
}  // namespace

const std::vector<Tool>& mcp_tools() {
  static const std::vector<Tool> tools = build_tools();
  return tools;
}

json mcp_tool_definitions() {
  json out = json::array();
  for (const Tool& t : mcp_tools()) out.push_back(t.definition);
  return out;
}

const Tool* find_tool(const std::vector<Tool>& tools, std::string_view name) {
  for (const Tool& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace qv::mcp
