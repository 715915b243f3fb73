/*
 * Runs the MCP server from the outside in: whole input streams through the stdio loop, single
 * lines through handle_message, then the JSON reader and the tools by themselves. A line is
 * trimmed, parsed by the strict reader, matched to a method and, for tools/call, passed to a tool
 * whose outcome is wrapped as text. Replies are mostly compared as exact text, so key order and
 * wording count. The tool tests build files in temporary folders and check the answers against
 * what is on disk. Those that need FFmpeg to fail install a fake and uninstall it again before
 * they end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/fs.h"
#include "core/text.h"
#include "core/version.h"
#include "engine/codecs/codecs.h"
#include "mcp/catalogue.h"
#include "mcp/json_reader.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/files.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

using namespace qv;
using qv::mcp::handle_message;

namespace {

// Silence becomes a JSON string instead of an object, so a test that expected a reply fails as
// soon as it looks up a key in it.
json reply_of(const std::string& line) {
  auto r = handle_message(line);
  if (!r) return json("<no reply>");
  return json::parse(*r);
}

// Takes the "result" member straight away: a tool that fails still answers there, with isError
// set, not under "error".
json tool_call(const json& arguments, const std::string& name) {
  json msg = {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
  return reply_of(msg.dump())["result"];
}

// Runs the whole loop over `input` and answers what it wrote.
std::string serve(const std::string& input) {
  // Opened for reading, so the stream doesn't write through the pointer whose const is cast away.
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  mcp::mcp_serve_stdio(in, out);
  std::fclose(in);
  // Must come before buf and len are read: open_memstream sets them when the stream is flushed or
  // closed. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

}  // namespace

TEST(McpServer, LineReading) {
  // Empty input and blank lines get no reply at all, not even a parse error.
  EXPECT_EQ(serve(""), "");
  EXPECT_EQ(serve("\n  \t\n\r\n"), "");
  EXPECT_EQ(serve("{\"id\":1,\"method\":\"ping\"}\r\n"), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // An unterminated last line is still answered.
  EXPECT_EQ(serve("{\"id\":2,\"method\":\"ping\"}"), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Unicode white space around the message is trimmed.
  EXPECT_EQ(serve("\xC2\xA0\xE3\x80\x80{\"id\":3,\"method\":\"ping\"}\xE2\x80\xA9\n"),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Invalid UTF-8 ends the loop at that line, without a reply.
  EXPECT_EQ(serve("{\"id\":4,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":5,\"method\":\"ping\"}\n"),
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpServer, ParseErrors) {
  // Columns count from 1 and point at the byte where reading stopped. In "{} {}" the second object
  // starts at byte 4; in "[1,]" the bracket after the comma is byte 4. At the end of input the
  // column is the last byte read, 3 for "[1,".
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 6"},
      {"\"\\u1", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"@", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    json r = reply_of(c.line);
    // The id of a line that can't be parsed is unknown, so the reply carries null, as JSON-RPC
    // asks for with code -32700.
    EXPECT_EQ(r["id"], nullptr) << c.line;
    EXPECT_EQ(r["error"]["code"], -32700) << c.line;
    EXPECT_EQ(r["error"]["message"], std::string("Parse error: ") + c.message) << c.line;
  }
}

TEST(McpServer, NestingLimit) {
  // Both texts are well formed and differ by one level, which puts the limit between 127 and 128.
  std::string ok(127, '['), bad(128, '[');
  ok += std::string(127, ']');
  bad += std::string(128, ']');
  EXPECT_TRUE(mcp::read_json_value(ok).ok());
  auto r = mcp::read_json_value(bad);
  ASSERT_FALSE(r.ok());
  // The error comes at the 128th opening bracket, before any closing one is read.
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(McpServer, ReaderValues) {
  auto v = mcp::read_json_value(
      "{\"a\":1,\"a\":2,\"u\":18446744073709551615,\"n\":-5,\"f\":1.5,\"s\":\"\\u00e9\\ud83d\\ude00\"}");
  ASSERT_TRUE(v.ok()) << v.error();
  // Of two equal keys the later one wins; the duplicate is no error.
  EXPECT_EQ((*v)["a"], 2);
  // 2^64 - 1 is beyond a signed 64-bit integer and must stay exact, not turn into a double.
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["n"].get<std::int64_t>(), -5);
  EXPECT_EQ((*v)["f"].get<double>(), 1.5);
  EXPECT_EQ((*v)["s"], "\xC3\xA9\xF0\x9F\x98\x80");
  // One more than the largest unsigned value, 2^64, no longer fits an integer and is read as a
  // double.
  EXPECT_TRUE(mcp::read_json_value("18446744073709551616")->is_number_float());
}

TEST(McpServer, IdsAreEchoed) {
  // An id may be any JSON value here, even an array or an object. A null id also counts as an id
  // and gets its reply.
  for (const char* id : {"7", "\"s\"", "1.5", "[1,{\"a\":null}]", "{\"k\":\"v\"}", "null", "-3", "true"}) {
    json r = reply_of(std::string("{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":") + id + "}");
    EXPECT_EQ(r["id"], json::parse(id)) << id;
  }
}

TEST(McpServer, MethodTable) {
  // The request carries no "jsonrpc" member and is answered all the same.
  EXPECT_EQ(*handle_message("{\"id\":7,\"method\":\"ping\"}"), "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}");
  // The version the client asks for is not echoed: the server answers with its own, whatever the
  // request says.
  EXPECT_EQ(*handle_message("{\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2099-01-01\"}}"),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2024-11-"
            "05\",\"serverInfo\":{\"name\":\"quorvane-mcp\",\"version\":\"" +
                std::string(kAppVersion) + "\"}}}");
  // Without an id there is no reply, whether or not the method exists, and
  // notifications/initialized stays silent even with one. A method that is absent or not a string
  // is treated as an empty name. A message that isn't an object, an array of requests included, is
  // an invalid request with a null id.
  struct Case {
    const char* line;
    const char* reply;  // null: no reply
  } cases[] = {
      {"{\"id\":1,\"method\":\"notifications/initialized\"}", nullptr},
      {"{\"method\":\"notifications/initialized\"}", nullptr},
      {"{\"method\":\"ping\"}", nullptr},
      {"{\"method\":\"tools/list\"}", nullptr},
      {"{\"method\":\"nope\"}", nullptr},
      {"{\"id\":1,\"method\":\"Ping\"}",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: Ping\"},\"id\":1,\"jsonrpc\":\"2.0\"}"},
      {"{\"id\":null,\"method\":\"x/y\"}",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: x/y\"},\"id\":null,\"jsonrpc\":\"2.0\"}"},
      {"{\"id\":2,\"result\":{}}",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: \"},\"id\":2,\"jsonrpc\":\"2.0\"}"},
      {"{\"id\":3,\"method\":5}",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: \"},\"id\":3,\"jsonrpc\":\"2.0\"}"},
      {"[{\"id\":1,\"method\":\"ping\"}]",
       "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":null,\"jsonrpc\":\"2.0\"}"},
      {"\"ping\"", "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":null,\"jsonrpc\":\"2.0\"}"},
      {"42", "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":null,\"jsonrpc\":\"2.0\"}"},
  };
  for (const auto& c : cases) {
    auto r = handle_message(c.line);
    if (!c.reply) EXPECT_FALSE(r.has_value()) << c.line;
    else EXPECT_EQ(r.value_or("<none>"), c.reply) << c.line;
  }
}

TEST(McpServer, CatalogueIsByteExact) {
  // The fixture must hold the reply exactly as handle_message gives it, so without a line end: the
  // stdio loop is what adds that.
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/mcp/tools_list_reply.json");
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened reads as empty text; this stops the test here with a clear cause.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(*handle_message("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}"),
            expected);
  // The same bytes as with a cursor above: the parameter has no effect on the list.
  EXPECT_EQ(*handle_message("{\"id\":1,\"method\":\"tools/list\"}"), expected);
}

TEST(McpServer, ToolCallWrapping) {
  // A tools/call without params is no protocol error. The name is taken as empty, and the unknown
  // tool is reported inside a normal result.
  json r = reply_of("{\"id\":1,\"method\":\"tools/call\"}");
  EXPECT_EQ(
      r["result"],
      json::parse("{\"content\":[{\"text\":\"Error: Unknown tool: \\\"\\\"\",\"type\":\"text\"}],\"isError\":true}"));
  r = reply_of("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":5,\"arguments\":{}}}");
  EXPECT_EQ(r["result"]["content"][0]["text"], "Error: Unknown tool: \"\"");
  // Names match exactly: another case, a trailing blank, a shortened name and one letter more are
  // all unknown.
  for (const char* name : {"Compress_media", "compress_media ", "compress", "get_media_infoo"}) {
    json res = tool_call(json::object(), name);
    EXPECT_EQ(res["isError"], true);
    EXPECT_EQ(res["content"][0]["text"], std::string("Error: Unknown tool: \"") + name + "\"");
  }
  // A successful output is pretty JSON with sorted keys, and carries no isError.
  qv::testing::TempDir d;
  // The stream is a temporary and closes at the end of the statement, so the one byte is on disk
  // before the tool reads the size.
  std::ofstream(d / "a.txt") << "x";
  json res = tool_call({{"filePath", (d / "a.txt").string()}}, "get_media_info");
  EXPECT_FALSE(res.contains("isError"));
  std::string text = res["content"][0]["text"];
  // "extension" comes first because the keys are sorted, and the line break with two blanks shows
  // the indented form.
  EXPECT_EQ(text.substr(0, 20), "{\n  \"extension\": \"tx");
  EXPECT_NE(text.find("\"sizeBytes\": 1,\n"), std::string::npos);
}

TEST(McpServer, EveryListedToolDispatches) {
  // Each tool tools/list shows reaches its own handler: with no arguments it names its
  // required argument instead of being an unknown tool.
  json listed = reply_of("{\"id\":1,\"method\":\"tools/list\"}")["result"]["tools"];
  // Keeps the loop below from passing on a shortened or empty list.
  ASSERT_EQ(listed.size(), mcp::mcp_tools().size());
  for (const json& t : listed) {
    const std::string name = t["name"];
    SCOPED_TRACE(name);
    // Every tool must declare at least one required argument, since the test uses the first as the
    // sign that its handler was reached.
    const std::string required = t["inputSchema"]["required"][0];
    json res = tool_call(json::object(), name.c_str());
    EXPECT_EQ(res["isError"], true);
    const std::string text = res["content"][0]["text"];
    EXPECT_EQ(text.find("Unknown tool"), std::string::npos) << text;
    EXPECT_NE(text.find(required), std::string::npos) << text;
  }
  // Lookup goes by the whole name, whatever its length.
  const std::vector<mcp::Tool> table = {{"a", json::object(), nullptr},
                                        {"a_much_longer_tool_name", json::object(), nullptr}};
  for (const char* name : {"a", "a_much_longer_tool_name"}) {
    ASSERT_NE(mcp::find_tool(table, name), nullptr) << name;
    EXPECT_EQ(mcp::find_tool(table, name)->name, name);
  }
  // The empty name, another case, one letter less and one letter more must each miss, which rules
  // out a match by prefix.
  for (const char* name : {"", "A", "a_much_longer_tool_nam", "a_much_longer_tool_name_"})
    EXPECT_EQ(mcp::find_tool(table, name), nullptr) << name;
}

TEST(McpTools, RequiredArguments) {
  // The required arguments are those commands.json declares; the executor checks them.
  for (const json& args :
       {json(nullptr), json::array(), json::object(), json{{"filePath", 42}}, json{{"filePath", nullptr}}}) {
    // Arguments that are null, an array or an object without the key, and a value of the wrong
    // type, all end in the same message.
    EXPECT_EQ(mcp::execute_mcp_tool_call("compress_media", args).error(), "Missing required parameter: filePath")
        << args.dump();
    EXPECT_EQ(mcp::execute_mcp_tool_call("get_media_info", args).error(), "Missing required parameter: filePath")
        << args.dump();
  }
  EXPECT_EQ(mcp::execute_mcp_tool_call("batch_compress", json{{"inputDir", 3}}).error(),
            "Missing required parameter: inputDir");
  // A missing argument is named before a path that holds a NUL.
  EXPECT_EQ(mcp::execute_mcp_tool_call("compress_media", json{{"outputPath", std::string("a\0b", 3)}}).error(),
            "Missing required parameter: filePath");
  // An empty string counts as given, so the complaint is about the file, not about a missing
  // argument.
  EXPECT_EQ(mcp::compress_media(json{{"filePath", ""}}).error(), "File does not exist: \"\"");
  EXPECT_EQ(mcp::get_media_info(json{{"filePath", ""}}).error(), "File does not exist: \"\"");
  // Quotes in the path are put into the message as they are, without a backslash.
  EXPECT_EQ(mcp::compress_media(json{{"filePath", "/no/such \"x\""}}).error(),
            "File does not exist: \"/no/such \"x\"\"");
  qv::testing::TempDir d;
  std::ofstream(d / "f.jpg") << "x";
  // The path exists but is a file. The same message covers a path that isn't there, as the empty
  // one below shows.
  EXPECT_EQ(mcp::batch_compress(json{{"inputDir", (d / "f.jpg").string()}}).error(),
            "Input path is not a directory: \"" + (d / "f.jpg").string() + "\"");
  EXPECT_EQ(mcp::batch_compress(json{{"inputDir", ""}}).error(), "Input path is not a directory: \"\"");
}

TEST(McpTools, FormatFileSize) {
  // The unit is chosen before rounding, so 1048575 bytes stay "1024.00 KB" instead of becoming
  // "1.00 MB". Exact halves go to the even digit: 1152 / 1024 = 1.125 gives "1.12", 1408 / 1024 =
  // 1.375 gives "1.38". TB is the last unit, so larger sizes keep counting in it, up to 2^64 /
  // 2^40 = 16777216. Zero has a form of its own without decimals.
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1.00 B"},
      {512, "512.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},
      {1408, "1.38 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741824ull, "1.00 GB"},
      {1099511627776ull, "1.00 TB"},
      {1125899906842624ull, "1024.00 TB"},
      {18446744073709551615ull, "16777216.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::format_file_size(c.n), c.text) << c.n;
}

TEST(McpTools, MediaInfoByKind) {
  qv::testing::TempDir d;
  auto touch = [&](const std::string& name, const std::string& bytes = "") {
    std::ofstream(d / name, std::ios::binary) << bytes;
    return (d / name).string();
  };
  // A leading dot starts a name, not an extension, so ".jpg" has none, and of "backup.tar.gz" just
  // "gz" counts. The extension is lower-cased while fileName keeps its spelling. SVG, JXL, ICNS
  // and APNG count as media but get no mediaType.
  struct Case {
    std::string name;
    const char* ext;
    bool media;
    const char* type;  // null: no mediaType
  } cases[] = {
      {"IMG_0001.JPG", "jpg", true, "image"},  {".jpg", "", false, nullptr},      {"clip.", "", false, nullptr},
      {"backup.tar.gz", "gz", false, nullptr}, {"a.svg", "svg", true, nullptr},   {"a.jxl", "jxl", true, nullptr},
      {"a.icns", "icns", true, nullptr},       {"a.apng", "apng", true, nullptr}, {"doc.PDF", "pdf", true, "pdf"},
      {"x.avif", "avif", true, "image"},       {"x.webp", "webp", true, "image"}, {"ÉTÉ.PNG", "png", true, "image"},
  };
  for (const auto& c : cases) {
    std::string p = touch(c.name);
    auto r = mcp::get_media_info(json{{"filePath", p}});
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ((*r)["extension"], c.ext) << c.name;
    EXPECT_EQ((*r)["isMedia"], c.media) << c.name;
    EXPECT_EQ((*r)["fileName"], c.name);
    EXPECT_EQ((*r)["filePath"], p);
    EXPECT_EQ((*r)["sizeBytes"], 0);
    EXPECT_EQ((*r)["sizeFormatted"], "0 B");
    // A kind that isn't known leaves the member out; it is not set to null.
    if (c.type) EXPECT_EQ((*r)["mediaType"], c.type) << c.name;
    else EXPECT_FALSE(r->contains("mediaType")) << c.name;
    EXPECT_FALSE(r->contains("dimensions")) << c.name;  // empty files have no header
  }
  // A folder is described, not refused.
  std::filesystem::create_directories(d / "photos.jpg");
  // The ".jpg" in the folder's name must not make the call fail when there is no image to open.
  auto folder = mcp::get_media_info(json{{"filePath", (d / "photos.jpg").string()}});
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ((*folder)["fileName"], "photos.jpg");
  // A video FFmpeg cannot read is a video of no known length; one whose probe fails keeps the base keys only.
  const std::string clip = touch("clip.MOV", "not a video");
  {
    qv::testing::FakeFfmpeg fake;
    // Gives the probe an answer without a duration line, as for a file that FFmpeg can't read.
    fake.set_probe_text("clip.MOV: Invalid data found when processing input\n");
    auto video = mcp::get_media_info(json{{"filePath", clip}});
    ASSERT_TRUE(video.ok());
    EXPECT_EQ((*video)["extension"], "mov");
    EXPECT_EQ((*video)["mediaType"], "video");
    // Compared as text, because a JSON integer 0 equals 0.0 and would pass unnoticed.
    EXPECT_EQ((*video)["durationSeconds"].dump(), "0.0");
    EXPECT_FALSE(video->contains("bitrateKbps"));
    EXPECT_FALSE(video->contains("dimensions"));
    // With the fake gone the probe itself fails. The file is still media by its extension, but the
    // answer says nothing about its kind or length.
    qv::testing::FakeFfmpeg::uninstall();
    auto unprobed = mcp::get_media_info(json{{"filePath", clip}});
    ASSERT_TRUE(unprobed.ok());
    EXPECT_EQ((*unprobed)["isMedia"], true);
    EXPECT_FALSE(unprobed->contains("mediaType"));
    EXPECT_FALSE(unprobed->contains("durationSeconds"));
  }
}

TEST(McpTools, BatchWalkAndSummary) {
  qv::testing::TempDir d;
  auto touch = [&](const std::string& rel) {
    std::filesystem::create_directories((d / rel).parent_path());
    std::ofstream(d / rel) << "";
  };
  // A stem that ends in "_compressed" marks an earlier output and is passed over. The match is by
  // case, so "c_COMPRESSED.jpg" is taken, and so is "d_compressed.png.jpg", whose stem ends in
  // ".png". The bare ".jpg" has no extension and is no image.
  for (const char* f : {"a.jpg", "b_compressed.jpg", "c_COMPRESSED.jpg", "d_compressed.png.jpg", "e.txt", ".jpg",
                        ".hidden.png", "sub/f.png", "sub/deeper/g.pdf"})
    touch(f);
  // Three kinds of link: one to a folder, which a recursive walk must not enter, one to a file,
  // which is taken like the file, and one to nothing, which is passed over.
  std::filesystem::create_directory_symlink(d / "sub", d / "linked-sub");
  std::filesystem::create_symlink(d / "a.jpg", d / "link-to-a.jpg");
  std::filesystem::create_symlink(d / "missing.jpg", d / "broken.jpg");

  // Reads "file", the member under which a failed source is listed. Every source in this test
  // fails, so the key is there for each entry; a lookup of an absent key in a const object would
  // be undefined.
  auto names = [](const json& summary) {
    std::set<std::string> s;
    for (const auto& r : summary["results"])
      s.insert(std::filesystem::path(r["file"].get<std::string>()).filename().string());
    return s;
  };
  // Every file here is empty, so each one fails with the engine's text and is listed by path.
  auto flat = mcp::batch_compress(json{{"inputDir", d.path().string()}, {"recursive", "true"}});
  ASSERT_TRUE(flat.ok());
  // No file from "sub" is here although recursive was given: the text "true" is not the boolean
  // and leaves the walk flat.
  EXPECT_EQ(names(*flat), (std::set<std::string>{"a.jpg", "c_COMPRESSED.jpg", "d_compressed.png.jpg", ".hidden.png",
                                                 "link-to-a.jpg"}));
  EXPECT_EQ((*flat)["totalFiles"], 5);
  EXPECT_EQ((*flat)["failed"], 5);
  EXPECT_EQ((*flat)["successful"], 0);
  // Says that the batch ran, not that a file was compressed: it is true even with five failures
  // out of five.
  EXPECT_EQ((*flat)["success"], true);
  EXPECT_EQ((*flat)["originalSize"], "0 B");
  EXPECT_EQ((*flat)["savedBytes"], "0 B");
  // With nothing counted the original total is 0, and the percentage must not come from a division
  // by it.
  EXPECT_EQ((*flat)["savingsPercentage"], "0%");
  auto deep = mcp::batch_compress(json{{"inputDir", d.path().string()}, {"recursive", true}});
  ASSERT_TRUE(deep.ok());
  // The five from above and two from the sub-folders make 7. Entering linked-sub would count those
  // two again and give 9.
  EXPECT_EQ((*deep)["totalFiles"], 7) << (*deep).dump();  // + sub/f.png, sub/deeper/g.pdf; linked-sub not entered
  // An empty folder.
  qv::testing::TempDir empty;
  // A folder without media is no error: the summary has its usual members, with zeros and an empty
  // list.
  auto none = mcp::batch_compress(json{{"inputDir", empty.path().string()}});
  EXPECT_EQ(*none, json::parse("{\"compressedSize\":\"0 B\",\"failed\":0,\"originalSize\":\"0 B\",\"results\":[],"
                               "\"savedBytes\":\"0 B\",\"savingsPercentage\":\"0%\",\"success\":true,\"successful\":0,"
                               "\"totalFiles\":0}"));
}

// A recursive batch lands every output in the output folder itself, never in a sub-folder;
// same names from different folders take the next " (N)" name.
TEST(McpTools, BatchOverATreeWritesNoFolder) {
  qv::testing::TempDir d;
  // The seed gives each photo content of its own, so files of the same name are not copies of one
  // another.
  auto photo = [](unsigned seed) {
    return qv::testing::jpeg_bytes(qv::testing::noisy_pixels(96, 64, 3, seed), 96, 64, 3, 100);
  };
  qv::testing::write(d / "in/photo.jpg", photo(1));
  qv::testing::write(d / "in/sub/photo.jpg", photo(2));
  qv::testing::write(d / "in/sub/deeper/photo.jpg", photo(3));
  qv::testing::write(d / "in/sub/deeper/other.jpg", photo(4));
  auto r = mcp::batch_compress(
      json{{"inputDir", (d / "in").string()}, {"outputDir", (d / "out").string()}, {"recursive", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["totalFiles"], 4);
  EXPECT_EQ((*r)["failed"], 0) << r->dump();
  std::set<std::string> delivered;
  for (const auto& e : (*r)["results"]) {
    const std::filesystem::path p = e["compressedFilePath"].get<std::string>();
    EXPECT_EQ(p.parent_path(), d / "out") << e.dump();
    delivered.insert(p.filename().string());
  }
  // Three sources named photo.jpg take the plain name, (1) and (2). The set leaves open which
  // source gets which, since that depends on the order of the walk.
  EXPECT_EQ(delivered, (std::set<std::string>{"photo.jpg", "photo (1).jpg", "photo (2).jpg", "other.jpg"}));
  for (const auto& e : std::filesystem::directory_iterator(d / "out")) EXPECT_TRUE(e.is_regular_file()) << e.path();
  // Four entries for four sources: a work file left behind would raise the count.
  EXPECT_EQ(qv::testing::names_in(d / "out").size(), 4u);
}

// A target size the tools cannot meet is never a plain success: the file's answer is marked over
// the target with its reason, and the batch counts it apart from the files that met theirs.
TEST(McpTools, AMissedTargetSizeIsSaid) {
  qv::testing::TempDir d;
  qv::testing::write(d / "in/big.jpg",
                     qv::testing::jpeg_bytes(qv::testing::noisy_pixels(400, 300, 3, 1), 400, 300, 3, 100));
  DecodedImage flat;
  flat.width = flat.height = 8;
  flat.color = ColorType::RGB8;
  // RGB8 takes three bytes a pixel, so 8 x 8 pixels need 192 bytes. One value throughout lets the
  // PNG shrink to well below the target.
  flat.data.assign(8 * 8 * 3, 90);
  auto small = encode_image_bytes(flat, ImageFormat::PNG, 0);
  ASSERT_TRUE(small.ok()) << small.error();
  qv::testing::write(d / "in/small.png", *small);
  // 500 bytes: the small PNG is under it as it is; no JPEG of noise gets there, not at 100 x 100.
  const json args = {{"targetSizeMB", 500.0 / (1 << 20)}};
  json one = args;
  one["filePath"] = (d / "in/big.jpg").string();
  one["outputPath"] = (d / "one").string();
  auto single = mcp::compress_media(one);
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_EQ((*single)["targetSizeMissed"], true) << single->dump();
  // Missing the target doesn't make the call a failure: the file was still delivered, so a caller
  // has to look at targetSizeMissed as well.
  EXPECT_EQ((*single)["success"], true);
  EXPECT_EQ((*single)["reason"].get<std::string>().rfind("Target size of 500 B could not be reached: ", 0), 0u)
      << single->dump();

  json all = args;
  all["inputDir"] = (d / "in").string();
  all["outputDir"] = (d / "all").string();
  auto r = mcp::batch_compress(all);
  ASSERT_TRUE(r.ok()) << r.error();
  // The missed file is among the two successful ones. targetSizeMissed below counts a part of them
  // and is not to be added to the total.
  EXPECT_EQ((*r)["successful"], 2) << r->dump();
  EXPECT_EQ((*r)["targetSizeMissed"], 1) << r->dump();
  // The member is absent from the file that met its target, not set to false.
  for (const auto& e : (*r)["results"])
    EXPECT_EQ(e.contains("targetSizeMissed"), e["originalFileName"] == "big.jpg") << e.dump();
}

// A video whose transcode fails comes back as a result object with success false: the batch
// counts it as failed, never as successful, lists it as it came and adds no size.
TEST(McpTools, BatchCountsAFailedTranscodeAsFailed) {
  qv::testing::TempDir d;
  qv::testing::ScopedHome home{d.path()};
  // The content is no video. What the engine learns about it comes from the probe text below,
  // which fits the size: 4096 bytes over 2 seconds are about 16 kb/s.
  qv::testing::write(d / "in/clip.mp4", std::string(4096, 'v'));
  qv::testing::write(d / "in/empty.jpg", "");
  qv::testing::FakeFfmpeg fake;
  fake.set_probe_text("Input #0, mov,mp4, from 'clip.mp4':\n  Duration: 00:00:02.00, bitrate: 16 kb/s\n");
  fake.set_mode(qv::testing::FakeFfmpeg::Mode::Fail);
  auto r = mcp::batch_compress(json{{"inputDir", (d / "in").string()}, {"outputDir", (d / "out").string()}});
  // Taken out before the first ASSERT, which would return on failure and leave the fake installed
  // for the tests that follow.
  qv::testing::FakeFfmpeg::uninstall();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["totalFiles"], 2);
  EXPECT_EQ((*r)["successful"], 0) << r->dump();
  EXPECT_EQ((*r)["failed"], 2) << r->dump();  // the failed transcode and the empty image
  // The clip has 4096 bytes, yet the total stays at zero: a failed file must not count as bytes
  // that were saved.
  EXPECT_EQ((*r)["originalSize"], "0 B");
  EXPECT_EQ((*r)["compressedSize"], "0 B");
  bool seen_video = false;
  // The list mixes two shapes: the empty image is an entry with "file" and the clip is the
  // transcode's own result. Hence the lookup with a default, which copes with either.
  for (const auto& e : (*r)["results"]) {
    if (std::filesystem::path(e.value("file", "")).filename() == "empty.jpg") continue;
    seen_video = true;
    EXPECT_EQ(e["success"], false) << e.dump();
    EXPECT_EQ(e["originalFileName"], "clip.mp4");
    EXPECT_TRUE(e.contains("error"));
  }
  // Without this the test would pass if the clip were missing from the list, as the checks in the
  // loop would not run.
  EXPECT_TRUE(seen_video) << r->dump();
}

TEST(McpServer, TrimKeepsByteOrderMark) {
  // The mark isn't white space in Unicode, so trimming leaves it and the parser then rejects the
  // line at column 1.
  EXPECT_EQ(trim_unicode_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  // Besides the ASCII ones, U+0085 in front and U+200A behind are trimmed, each as a whole
  // character of two or three bytes.
  EXPECT_EQ(trim_unicode_space(" \t\v\f\r\xC2\x85x\xE2\x80\x8A"), "x");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
}
