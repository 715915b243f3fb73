#pragma once
// What a command body sees and answers: the request with its arguments already
// read, and the outcome. The bridge, the tests and any host share these.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_arg_types.h"  // ArgType, generated from app-config/commands.json
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

struct ArgSpec {
  std::string key;
  ArgType type;
  bool path = false;  // a file-system path (or a list of them): a NUL byte in it is refused
};

// What a body sees: the application handle (null in tests and the tool server)
// and its arguments, already read: every declared key is present, an absent
// optional one as null.
struct CommandRequest {
  AppHandle* app = nullptr;
  std::string name;
  json args = json::object();
};

// A body's answer. Records with a declared member order are returned as
// ordered_json and reach the page in that order; everything else as json.
class CommandOutcome : public Result<json> {
 public:
  using Result<json>::Result;
  CommandOutcome(Result<json> r) : Result<json>(std::move(r)) {}  // NOLINT(google-explicit-constructor)
  CommandOutcome(const ordered_json& record)                      // NOLINT(google-explicit-constructor)
      : Result<json>(json(record)), wire_(record.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) {}
  // The JSON text of a successful answer, as sent to the page.
  std::string wire_text() const {
    return wire_ ? *wire_ : value().dump(-1, ' ', false, json::error_handler_t::replace);
  }

 private:
  std::optional<std::string> wire_;
};
using CommandHandler = std::function<CommandOutcome(const CommandRequest&)>;

}  // namespace qv
