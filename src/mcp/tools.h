#pragma once
// The tool executor and the three tools of the tool server.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv::mcp {

// Routes a tools/call by name, after the checks of the arguments the tool declares; the output
// value or an error text.
Result<json> execute_mcp_tool_call(const std::string& name, const json& arguments);

// The tools' bodies, reached through execute_mcp_tool_call: its checks have run.

Result<json> compress_media(const json& arguments);
Result<json> get_media_info(const json& arguments);
Result<json> batch_compress(const json& arguments);

// 1536 -> "1.50 KB"; powers of 1024, two decimals, no unit beyond TB.
std::string format_file_size(std::uint64_t bytes);

}  // namespace qv::mcp
