/*
 * Checks the path of a command from its name and JSON arguments to the JSON text that answers it.
 * find_command looks the name up in the command table, read_command_args checks the arguments
 * against that entry, and dispatch_sync or dispatch_command goes the whole way. The
 * machine-readable copy of the table is the reference for argument lists, answers, events and
 * error kinds. Tests whose commands may touch the home folder first point it at a temporary one.
 * Where no application is needed, a null pointer is passed in its place.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "bridge/bridge.h"
#include "core/fs.h"
#include "core/version.h"
#include "engine/codecs/codecs.h"
#include "unit/codecs_test_util.h"
#include "unit/support/command_shapes.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"

using namespace qv;

namespace {

// Reduces reading the arguments to one comparable text: the error, or a marker in angle brackets.
// An unknown command gets its own marker, so a misspelt name in a table row shows up as such and
// the null entry is not dereferenced.
std::string reject_text(const std::string& cmd, const json& args) {
  const CommandDef* def = find_command(cmd);
  if (!def) return "<no such command>";
  auto r = read_command_args(*def, args);
  return r.ok() ? "<accepted>" : r.error();
}

// Gives the spelling commands.json uses for each argument type. A type without a case here ends as
// "?", which the table comparison then reports as a mismatch.
const char* type_name(ArgType t) {
  switch (t) {
    case ArgType::Text: return "text";
    case ArgType::OptText: return "optionalText";
    case ArgType::Bool: return "boolean";
    case ArgType::OptBool: return "optionalBoolean";
    case ArgType::TextList: return "textList";
    case ArgType::JsonList: return "jsonList";
    case ArgType::Json: return "json";
    case ArgType::SmallNumber: return "smallNumber";
  }
  return "?";
}

}  // namespace

// Compares both tables position by position, so commands and arguments must stand in the same
// order in each, not just be the same set.
TEST(Bridge, TableMatchesCommandsJson) {
  json copy = qv::testing::command_table_copy()["commands"];
  const auto& table = command_table();
  // Equal sizes are asserted, not just expected, because the loop indexes both tables with the
  // same counter.
  ASSERT_EQ(copy.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(copy[i]["name"], table[i].name);
    // A flag left out of the JSON counts as false, here and for "path" below, so the copy needs to
    // state it only where it is true.
    EXPECT_EQ(copy[i].value("onCallingThread", false), table[i].on_calling_thread) << table[i].name;
    ASSERT_EQ(copy[i]["args"].size(), table[i].args.size()) << table[i].name;
    for (size_t k = 0; k < table[i].args.size(); ++k) {
      EXPECT_EQ(copy[i]["args"][k]["key"], table[i].args[k].key) << table[i].name;
      EXPECT_EQ(copy[i]["args"][k]["type"], type_name(table[i].args[k].type)) << table[i].name;
      EXPECT_EQ(copy[i]["args"][k].value("path", false), table[i].args[k].path) << table[i].name;
    }
    EXPECT_TRUE(static_cast<bool>(table[i].handler)) << table[i].name;
    // Compares addresses: the lookup must return the entry of the table itself, not a copy. It
    // also fails if two entries share a name, since the later one could not be found.
    EXPECT_EQ(find_command(table[i].name), &table[i]);
  }
}

// The path flag of commands.json reaches the reader: a text holding a NUL byte is refused under a
// path key, and passed through under any other.
TEST(Bridge, PathArgumentsOfCommandsJsonRefuseANul) {
  // The length is given because a plain literal would end at the NUL. The eight bytes are
  // "/tmp/a", the NUL and "b".
  const std::string cut("/tmp/a\0b", 8);
  // One acceptable value for each argument type. The lookup below uses at(), which throws if the
  // JSON names a type that has no entry here.
  const std::map<std::string, json> fine = {
      {"text", "x"},
      {"optionalText", "x"},
      {"boolean", true},
      {"optionalBoolean", true},
      {"textList", json::array({"x"})},
      {"jsonList", json::array()},
      {"json", json::object()},
      {"smallNumber", 1},
  };
  const json table = qv::testing::command_table_copy();
  int paths = 0;
  for (const json& c : table["commands"]) {
    const std::string name = c["name"];
    json args = json::object();
    // All arguments are filled with good values first, so a refusal can come only from the one key
    // that is changed afterwards.
    for (const json& a : c["args"]) args[a["key"].get<std::string>()] = fine.at(a["type"]);
    for (const json& a : c["args"]) {
      const std::string key = a["key"], type = a["type"];
      // The other types are passed over, as they are not read as text.
      if (type != "text" && type != "optionalText" && type != "textList") continue;
      SCOPED_TRACE(name + " " + key);
      json with_nul = args;
      // In a list the NUL stands in the second element, after a good one, so a reader that checks
      // just the first would be caught.
      with_nul[key] = type == "textList" ? json::array({"x", cut}) : json(cut);
      auto r = read_command_args(*find_command(name), with_nul);
      if (a.value("path", false)) {
        ++paths;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "invalid args `" + key + "` for command `" + name + "`: " + kNulInPathText);
      } else {
        EXPECT_TRUE(r.ok()) << r.error();
      }
    }
  }
  // Keeps the test from passing without having checked anything, should no argument carry the path
  // flag.
  EXPECT_GT(paths, 0);
}

// Lookup does no trimming or case folding: a capital letter, a trailing space or a trailing
// newline each makes the name unknown.
TEST(Bridge, NamesMatchExactly) {
  for (const char* n : {"Compress_images", "compress_images ", "nope", "", "get_platform\n"})
    EXPECT_EQ(find_command(n), nullptr) << n;
  auto r = dispatch_sync(nullptr, "nope", json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command nope not found");
}

// Each row gives a command, its arguments and the full text reject_text should return. Arguments
// are read in their declared order and the first failure is reported, so compress_images with a
// bad filesArray names that key although outputFolder is missing too. Unknown keys are ignored.
// The small number takes 0 to 255: 256 and -1 are an invalid value, while 4.5 and "5" are an
// invalid type.
TEST(Bridge, ArgumentRejections) {
  struct Case {
    const char* cmd;
    json args;
    std::string expected;
  } cases[] = {
      // text
      {"delete_file", json::object(),
       "invalid args `filePath` for command `delete_file`: command delete_file missing required key filePath"},
      {"delete_file",
       {{"filePath", nullptr}},
       "invalid args `filePath` for command `delete_file`: invalid type: null, expected a string"},
      {"delete_file",
       {{"filePath", 5}},
       "invalid args `filePath` for command `delete_file`: invalid type: integer `5`, expected a string"},
      {"delete_file", {{"filePath", "/x"}, {"extra", 1}}, "<accepted>"},
      // optional text
      {"get_compression_stats", json::object(), "<accepted>"},
      {"get_compression_stats", {{"userId", nullptr}}, "<accepted>"},
      {"get_compression_stats",
       {{"userId", true}},
       "invalid args `userId` for command `get_compression_stats`: invalid type: boolean `true`, expected a string"},
      // boolean
      {"set_popover_pinned", json::object(),
       "invalid args `pinned` for command `set_popover_pinned`: command set_popover_pinned missing required key "
       "pinned"},
      {"set_popover_pinned",
       {{"pinned", nullptr}},
       "invalid args `pinned` for command `set_popover_pinned`: invalid type: null, expected a boolean"},
      {"set_popover_pinned",
       {{"pinned", "true"}},
       "invalid args `pinned` for command `set_popover_pinned`: invalid type: string \"true\", expected a boolean"},
      {"set_popover_pinned", {{"pinned", false}}, "<accepted>"},
      // optional boolean
      {"toggle_floating_dropzone", json::object(), "<accepted>"},
      {"toggle_floating_dropzone",
       {{"forceState", 1}},
       "invalid args `forceState` for command `toggle_floating_dropzone`: invalid type: integer `1`, expected a "
       "boolean"},
      // list of texts
      {"check_cloud_files", {{"filePaths", {"a", "b"}}}, "<accepted>"},
      {"check_cloud_files",
       {{"filePaths", {"a", 1}}},
       "invalid args `filePaths` for command `check_cloud_files`: invalid type: integer `1`, expected a string"},
      {"check_cloud_files",
       {{"filePaths", "a"}},
       "invalid args `filePaths` for command `check_cloud_files`: invalid type: string \"a\", expected a sequence"},
      {"check_cloud_files",
       {{"filePaths", nullptr}},
       "invalid args `filePaths` for command `check_cloud_files`: invalid type: null, expected a sequence"},
      // list of JSON values, then text, then JSON value (read in order; first failure wins)
      {"compress_images",
       {{"filesArray", {1, "x", nullptr}}, {"outputFolder", ""}, {"compressionOptions", nullptr}},
       "<accepted>"},
      {"compress_images",
       {{"filesArray", json::object()}},
       "invalid args `filesArray` for command `compress_images`: invalid type: map, expected a sequence"},
      {"compress_images",
       {{"filesArray", json::array()}, {"outputFolder", nullptr}},
       "invalid args `outputFolder` for command `compress_images`: invalid type: null, expected a string"},
      {"compress_images",
       {{"filesArray", json::array()}, {"outputFolder", "o"}},
       "invalid args `compressionOptions` for command `compress_images`: command compress_images missing required key "
       "compressionOptions"},
      // small number
      {"rate_batch_compression", {{"batchId", "b"}, {"rating", 5}}, "<accepted>"},
      {"rate_batch_compression", {{"batchId", "b"}, {"rating", 0}}, "<accepted>"},
      {"rate_batch_compression", {{"batchId", "b"}, {"rating", 255}}, "<accepted>"},
      {"rate_batch_compression",
       {{"batchId", "b"}, {"rating", 256}},
       "invalid args `rating` for command `rate_batch_compression`: invalid value: integer `256`, expected u8"},
      {"rate_batch_compression",
       {{"batchId", "b"}, {"rating", -1}},
       "invalid args `rating` for command `rate_batch_compression`: invalid value: integer `-1`, expected u8"},
      {"rate_batch_compression",
       {{"batchId", "b"}, {"rating", 4.5}},
       "invalid args `rating` for command `rate_batch_compression`: invalid type: floating point `4.5`, expected u8"},
      {"rate_batch_compression",
       {{"batchId", "b"}, {"rating", "5"}},
       "invalid args `rating` for command `rate_batch_compression`: invalid type: string \"5\", expected u8"},
      {"rate_batch_compression",
       {{"batchId", "b"}},
       "invalid args `rating` for command `rate_batch_compression`: command rate_batch_compression missing required "
       "key rating"},
      // args that are not an object behave as an empty object
      {"delete_file", json::array({"x"}),
       "invalid args `filePath` for command `delete_file`: command delete_file missing required key filePath"},
      {"delete_file", "text",
       "invalid args `filePath` for command `delete_file`: command delete_file missing required key filePath"},
      {"get_compression_stats", 7, "<accepted>"},
  };
  // Uses EXPECT, so one wrong row does not hide the rest, and prints the arguments since several
  // rows share a command.
  for (const auto& c : cases) EXPECT_EQ(reject_text(c.cmd, c.args), c.expected) << c.cmd << " " << c.args.dump();
}

TEST(Bridge, BytesPayload) {
  const CommandDef* def = find_command("delete_file");
  // The last argument says that the call came with a bytes payload. A required key then gets its
  // own error text instead of the usual one for a missing key.
  auto r = read_command_args(*def, json::object(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `filePath` for command `delete_file`: command delete_file expected a value for key filePath "
            "but the IPC call used a bytes payload");
  // A command without arguments runs normally.
  EXPECT_TRUE(read_command_args(*find_command("get_platform"), json(), true).ok());
}

// An optional argument that was not sent reads as null, so a handler can look it up without first
// asking whether it was given.
TEST(Bridge, ReadArgumentsFillAbsentOptionals) {
  auto r = read_command_args(*find_command("scan_dropped_paths"), {{"paths", {"/a"}}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)["includeSubfolders"].is_null());
  EXPECT_EQ((*r)["paths"], json({"/a"}));
}

TEST(Bridge, SimpleAnswers) {
  qv::testing::TempDir home;
  // Must come after the temporary folder it points to. Locals are destroyed in reverse order, so
  // the home setting is undone before the folder goes away.
  qv::testing::ScopedHome scoped(home.path());
  EXPECT_EQ(dispatch_sync(nullptr, "get_platform", json::object()).value(), "linux");
  EXPECT_EQ(dispatch_sync(nullptr, "get_app_version", json::object()).value(), kAppVersion);
  // Only the type is checked, as the answer may be either value.
  EXPECT_TRUE(dispatch_sync(nullptr, "is_store_build", json::object()).value().is_boolean());
}

TEST(Bridge, MachineInfoAnsweredOnCallingThread) {
  qv::testing::TempDir home;
  qv::testing::ScopedHome scoped(home.path());
  // Starts as the id of no thread, so the comparison below also fails if the callback never ran.
  std::thread::id answered;
  json first;
  // The callback writes to locals by reference and they are read right after the call. That works
  // because this command answers before dispatch_command returns, which the thread id confirms.
  bool handled = dispatch_command(nullptr, "get_machine_info", json::object(), false, [&](CommandOutcome o) {
    answered = std::this_thread::get_id();
    first = o.value();
  });
  ASSERT_TRUE(handled);
  EXPECT_EQ(answered, std::this_thread::get_id());
  std::string id = first["machine_id"];
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(id.size(), 36u);
  // The version digit follows groups of 8 and 4 digits with their hyphens, 8 + 1 + 4 + 1 = 14
  // characters, so it has index 14. Version 4 is the random kind.
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(first["machine_name"].is_string());
  // The id is kept in the home folder and read back.
  EXPECT_EQ(read_file(home / ".quorvane-machine-id").value(), id);
  // The second call has to give the stored id again; a newly made random one would differ.
  auto again = dispatch_sync(nullptr, "get_machine_info", json::object()).value();
  EXPECT_EQ(again["machine_id"], id);
}

TEST(Bridge, DeclaredOrderRecordsKeepTheirOrderOnTheWire) {
  qv::testing::TempDir d;
  // The stream is a temporary, destroyed at the end of this statement, so the file is written and
  // closed before the scan looks at it.
  std::ofstream(d / "a.png") << "x";
  const CommandDef* def = find_command("scan_dropped_paths");
  CommandOutcome out = run_command(*def, nullptr, {{"paths", {(d / "a.png").string()}}});
  ASSERT_TRUE(out.ok()) << out.error();
  // The order is checked on the raw text, because parsing it into a json object would sort the
  // keys and lose what is being tested.
  std::string wire = out.wire_text();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(wire.rfind("[{\"name\":", 0), 0u) << wire;
  EXPECT_LT(wire.find("\"name\""), wire.find("\"fullSourcePath\""));
  // Plain answers are sorted as before.
  CommandOutcome plain = json{{"b", 1}, {"a", 2}};
  EXPECT_EQ(plain.wire_text(), "{\"a\":2,\"b\":1}");
}

// Every type the machine-readable copy names is one it defines, and the checker reads each form.
TEST(Bridge, MachineReadableTypesAreWellFormed) {
  const json& table = qv::testing::command_table_copy();
  // A std::function lets the lambda call itself on nested types. The second parameter collects the
  // path for messages, so a list's record field reads like "name[].field". A failed ASSERT leaves
  // just the current call, and the remaining types are still walked.
  std::function<void(const json&, const std::string&)> walk = [&](const json& t, const std::string& where) {
    if (t.is_string()) {
      const std::string n = t;
      for (const char* p : {"text", "number", "boolean", "null", "json"})
        if (n == p) return;
      // A named type is only looked up, not followed. Its definition is walked by the last loop of
      // the test, and types that refer to each other cannot cause endless recursion.
      EXPECT_TRUE(table["types"].contains(n)) << where << ": " << n;
      return;
    }
    // Anything but a plain name is an object with exactly one key, which says what form it is:
    // list, oneOf, enum or record.
    ASSERT_TRUE(t.is_object() && t.size() == 1) << where << ": " << t.dump();
    if (t.contains("list")) return walk(t["list"], where + "[]");
    if (t.contains("oneOf")) {
      for (const auto& u : t["oneOf"]) walk(u, where + "|");
      return;
    }
    if (t.contains("enum")) {
      // An empty enum would allow no value at all, so at least one is required.
      ASSERT_TRUE(t["enum"].is_array() && !t["enum"].empty()) << where;
      for (const auto& v : t["enum"]) EXPECT_TRUE(v.is_string()) << where;
      return;
    }
    ASSERT_TRUE(t.contains("record")) << where << ": " << t.dump();
    for (const auto& [k, v] : t["record"].items()) {
      // The key "..." is not a field name to walk; the one type allowed for it is "json".
      if (k == "...") EXPECT_EQ(v, "json") << where;
      else walk(v, where + "." + k);
    }
  };
  for (const auto& c : table["commands"]) {
    ASSERT_TRUE(c.contains("answer")) << c["name"];
    walk(c["answer"], c["name"]);
  }
  // Without any events the loop below would pass having checked nothing.
  ASSERT_FALSE(table["events"].empty());
  for (const auto& e : table["events"]) walk(e["payload"], e["name"]);
  for (const auto& [name, t] : table["types"].items()) walk(t, name);
}

TEST(Bridge, ShapeCheckerTellsMismatches) {
  using qv::testing::shape_mismatch;
  // The question mark makes field b optional. It may be absent, but if present it must be a
  // number, so "1" is refused. Field a is required, and a field the record does not name, such as
  // extra, is let through.
  const json rec = {{"record", {{"a", "text"}, {"b?", "number"}}}};
  // A value fits a oneOf when it fits one of its types, so both "y" and null pass here while 3
  // does not.
  const json nullable = {{"oneOf", {"text", "null"}}};
  struct Case {
    json value, type;
    bool ok;
  } cases[] = {
      {"x", "text", true},
      {1, "text", false},
      {2.5, "number", true},
      {true, "number", false},
      {nullptr, "null", true},
      {nullptr, nullable, true},
      {"y", nullable, true},
      {3, nullable, false},
      {json::array({"a", "b"}), {{"list", "text"}}, true},
      {json::array({"a", 1}), {{"list", "text"}}, false},
      {{{"a", "x"}}, rec, true},
      {{{"a", "x"}, {"b", 1}, {"extra", true}}, rec, true},
      {{{"a", "x"}, {"b", "1"}}, rec, false},
      {{{"b", 1}}, rec, false},
      {json::array(), rec, false},
      {{{"pinned", true}, {"visible", false}}, "DropzoneState", true},
      {{{"visible", false}}, "DropzoneState", false},
      {"x", "NoSuchType", false},
  };
  // shape_mismatch returns a description of the mismatch, and an empty text means that the value
  // fits. A type name that is not defined counts as a mismatch, as the last row shows.
  for (const auto& c : cases)
    EXPECT_EQ(shape_mismatch(c.value, c.type).empty(), c.ok) << c.value.dump() << " as " << c.type.dump();
  EXPECT_FALSE(qv::testing::answer_mismatch("nope", json()).empty());
  // The event name is misspelt on purpose. The next line accepts the same payload under the right
  // name, so the name alone makes this one fail.
  EXPECT_FALSE(qv::testing::event_mismatch("compression-progres", json{{"status", "Done"}}).empty());
  EXPECT_TRUE(qv::testing::event_mismatch("compression-progress", json{{"status", "Done"}}).empty());
}

// The answers of the commands that run without a desktop, a network or FFmpeg, against the answer
// types the page is compiled with.
TEST(Bridge, AnswersHaveTheFormsOfTheMachineReadableCopy) {
  qv::testing::TempDir home;
  qv::testing::ScopedHome scoped(home.path());
  // Made after the home folder is set, so it lives entirely within the temporary home and is
  // destroyed before that is undone.
  qv::testing::FakeApp app;
  const auto dir = home / "files";
  std::filesystem::create_directories(dir / "sub");
  // A real encoded image is needed, as the rows below compress it and ask for its dimensions.
  auto png = encode_image_bytes(qv::testing::gradient(24, 16), ImageFormat::PNG, 80);
  ASSERT_TRUE(png) << png.error();
  qv::testing::write_all(dir / "a.png", *png);
  qv::testing::write_all(dir / "sub" / "b.png", *png);
  qv::testing::write_all(dir / "gone.txt", "x");
  // 4 by 4 pixels with 4 bytes each make the 64 bytes. It is there for the clipboard commands at
  // the end of the table.
  app.clipboard = RgbaImage8{4, 4, std::vector<std::uint8_t>(64, 200)};
  const std::string a = (dir / "a.png").string();
  const std::string out = (home / "out").string();

  // The rows run in this order against the same app and folder, so a row sees what earlier ones
  // left behind. The scan, for instance, comes before delete_file removes gone.txt. Rows that name
  // missing.png must still succeed as commands and report the problem inside their answer.
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"compress_images",
       {{"filesArray", {{{"path", a}, {"name", "a.png"}, {"size", png->size()}}}},
        {"outputFolder", out},
        {"compressionOptions", {{"outputFormat", "webp"}, {"quality", 70}}}}},
      // A file that is gone by the time the batch reads it answers a failed file's record.
      {"compress_images",
       {{"filesArray", {{{"path", (dir / "missing.png").string()}, {"name", "missing.png"}, {"size", 10}}}},
        {"outputFolder", out},
        {"compressionOptions", json::object()}}},
      {"compress_images",
       {{"filesArray", json::array()}, {"outputFolder", out}, {"compressionOptions", json::object()}}},
      {"cancel_compression", json::object()},
      {"scan_dropped_paths", {{"paths", {dir.string(), a}}}},
      {"select_images", json::object()},
      {"select_folders", json::object()},
      {"select_output_folder", json::object()},
      {"create_output_folder", {{"basePath", home.path().string()}, {"folderName", "made"}}},
      {"delete_file", {{"filePath", (dir / "gone.txt").string()}}},
      {"copy_file_to_clipboard", {{"filePath", (dir / "missing.png").string()}}},
      {"get_image_base64", {{"filePath", a}}},
      {"get_image_dimensions", {{"filePath", a}}},
      {"get_file_size", {{"filePath", a}}},
      {"check_directory_exists", {{"folderPath", dir.string()}}},
      {"check_cloud_files", {{"filePaths", {a}}}},
      {"hydrate_cloud_file", {{"filePath", a}}},
      {"hydrate_cloud_file", {{"filePath", (dir / "missing.png").string()}}},
      {"cleanup_temp_file", {{"tempPath", (dir / "missing.png").string()}}},
      {"show_main_window", json::object()},
      {"show_floating_dropzone", json::object()},
      {"hide_floating_dropzone", json::object()},
      {"toggle_floating_dropzone", {{"forceState", false}}},
      {"set_popover_pinned", {{"pinned", false}}},
      {"get_floating_dropzone_status", json::object()},
      {"cancel_video_compression", json::object()},
      {"check_ffmpeg", json::object()},
      {"check_login_status", json::object()},
      {"get_user_info", json::object()},
      {"logout", json::object()},
      {"get_machine_info", json::object()},
      {"get_platform", json::object()},
      {"get_app_version", json::object()},
      {"is_store_build", json::object()},
      {"check_for_updates", json::object()},
      {"show_notification", {{"options", {{"title", "t"}, {"body", "b"}}}}},
      {"open_external_url", {{"url", "https://example.com/"}}},
      {"log_error", {{"errorData", {{"type", "t"}, {"message", "m"}}}}},
      {"sync_errors", json::object()},
      {"get_insomnia_status", json::object()},
      {"get_proxy", json::object()},
      {"set_proxy", {{"proxyUrl", ""}}},
      {"get_compression_stats", json::object()},
      {"get_compression_history", json::object()},
      {"get_batch_compression_history", json::object()},
      {"rate_batch_compression", {{"batchId", "batch_1"}, {"rating", 5}}},
      {"claim_anonymous_batches", {{"userId", "u1"}}},
      {"sync_compression_analytics", json::object()},
      {"list_folder_watchers", json::object()},
      {"get_watcher_stats", {{"watcherId", "none"}}},
      {"stop_folder_watch", {{"watcherId", "none"}}},
      {"get_clipboard_settings", json::object()},
      {"update_clipboard_settings", {{"settings", {{"quality", 70}}}}},
      {"check_clipboard_contents", json::object()},
      {"compress_clipboard_image", {{"options", {{"outputFormat", "png"}, {"autoWriteback", false}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CommandOutcome o = dispatch_sync(&app, c.command, c.args);
    // A command that fails has no answer to check, so the test ends here with its error text; the
    // trace names the command.
    ASSERT_TRUE(o.ok()) << o.error();
    // Parses the text that would be sent, so the check covers the answer as serialised and not the
    // value held in memory.
    const json answer = json::parse(o.wire_text());
    EXPECT_EQ(qv::testing::answer_mismatch(c.command, answer), "") << answer.dump();
  }
}

// A failed command reaches the page as {kind, text}: the text as it was, the kind by the name
// the page's types declare. Every kind has its own name, and the page's list holds each one.
TEST(Bridge, FailuresCarryTheirKindBesideTheText) {
  // The list of kinds the page declares, against which the table below is held in both directions.
  const json declared = qv::testing::command_table_copy()["types"]["ErrorKind"]["enum"];
  const struct {
    ErrorKind kind;
    const char* name;
  } kinds[] = {
      {ErrorKind::Failed, "failed"},
      {ErrorKind::Cancelled, "cancelled"},
      {ErrorKind::IncompleteSource, "incompleteSource"},
      {ErrorKind::NoImage, "noImage"},
      {ErrorKind::TooLarge, "tooLarge"},
      {ErrorKind::NoHandler, "noHandler"},
      {ErrorKind::CannotOpen, "cannotOpen"},
      {ErrorKind::NoVideoEngine, "noVideoEngine"},
      {ErrorKind::SourceChanged, "sourceChanged"},
  };
  // Equal counts together with the lookup of each name below mean that neither side has a kind the
  // other lacks, as the names in the table all differ.
  ASSERT_EQ(declared.size(), std::size(kinds));
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // The expected name is turned into a std::string so that the texts are compared, not pointers.
    EXPECT_EQ(error_kind_name(k.kind), std::string(k.name));
    EXPECT_NE(std::find(declared.begin(), declared.end(), json(k.name)), declared.end());
    // The quotes, the backslash and the accented letter all need correct escaping or encoding. If
    // one were written wrongly, the parse would fail or the text would come back changed.
    const json wire = json::parse(error_wire_text(make_error("Path \"a\u00e9\" \\ not found", k.kind)));
    EXPECT_EQ(wire, (json{{"kind", k.name}, {"text", "Path \"a\u00e9\" \\ not found"}}));
  }
  // The table's own rejections go the same way, as plain failures.
  const CommandOutcome missing = dispatch_sync(nullptr, "nope", json::object());
  // An unknown command is refused before any handler runs, yet its error takes the same form on
  // the wire, with the kind "failed".
  EXPECT_EQ(json::parse(error_wire_text(missing.failure())),
            (json{{"kind", "failed"}, {"text", "Command nope not found"}}));
  // A text that is no valid UTF-8 still gives a JSON text.
  EXPECT_TRUE(json::accept(error_wire_text(make_error(std::string("bad \xff byte")))));
}
