#pragma once
// A source whose data ends before what it holds does: a file still being written,
// or one cut short. A reader asked for a whole source answers this error instead of
// what it could make of the part it has, so a caller that waits for a file to be
// complete can tell it (by its kind) from a file that is damaged.
#include "core/result.h"

namespace qv {

inline constexpr const char* kIncompleteSourceText = "The file is incomplete";

inline Error incomplete_source_error() { return make_error(kIncompleteSourceText, ErrorKind::IncompleteSource); }

}  // namespace qv
