#pragma once
// The history file read as bytes: its top-level array walked without a copy of the whole text,
// and the cheap looks into one record's text that decide whether it needs a parse.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qv {
namespace history_scan {

constexpr std::size_t kChunk = 1024 * 1024;

enum class Shape {
  Empty,   // no file, or white space only
  Closed,  // a whole array
  Torn,    // the array stops short: a write was cut off
  Bad,     // anything else: not a history
};

struct Scan {
  Shape shape = Shape::Empty;
  std::uint64_t close_at = 0;  // Closed: offset of the closing bracket
  std::uint64_t keep_to = 0;   // just past the last whole element (or past '[' when none)
  std::uint64_t size = 0;
  std::size_t elements = 0;
};

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads `fd` from where it stands and walks one JSON array at its top level, in chunks.
// `on_element` (may be empty) gets each whole element's bytes and answers whether it is usable;
// the byte before them is readable too. They stay where they are until `release` (may be empty)
// is called, before the buffer moves or goes. A scalar at the very end counts as cut: its last
// digits may be missing.
Scan scan_array(int fd, const std::function<bool(std::string_view)>& on_element,
                const std::function<void()>& release = {});

}  // namespace history_scan

// For a `pick`: whether a record's text may hold `key` with a text value that `wanted` takes
// (given as written, without its quotes). True also when the value has escapes, which only a
// parse can read, so a pick made of it never passes over a record that `change` would take.
bool may_hold_text(std::string_view record, std::string_view key, const std::function<bool(std::string_view)>& wanted);
// The same for a value written as `literal` (true, false, null, a number).
bool may_hold_literal(std::string_view record, std::string_view key, std::string_view literal);

}  // namespace qv
