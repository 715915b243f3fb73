#pragma once
// A source whose data ends before what it holds does: a file still being written,
// or one cut short. A reader asked for a whole source answers this text instead of
// what it could make of the part it has, so a caller that waits for a file to be
// complete can tell it from a file that is damaged.
#include <string>

namespace qv {

inline constexpr const char* kIncompleteSourceText = "The file is incomplete";

inline bool is_incomplete_source_error(const std::string& text) { return text == kIncompleteSourceText; }

}  // namespace qv
