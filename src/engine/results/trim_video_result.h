#pragma once
// The result of one cut, built by the trim job and answered to the page. A cut answers in the
// form a video job does: the result, or the cut's error; only a cut that could not be taken up at
// all (a path it cannot pass on, a missing input, FFmpeg that cannot be started) stands outside
// it, as the error the call is rejected with.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv {

struct TrimVideoResult {
  double duration = 0;  // seconds the cut holds; not finite: none known
  std::string output_path;
  std::uint64_t output_size = 0;
  // What the cut does not carry of the source, or that it came out larger, in one line; empty: nothing.
  std::string note;
};

// The JSON form (keys in byte order, "success" true): duration (null when not finite),
// outputPath, outputSize, and "note" when set.
void to_json(json& j, const TrimVideoResult& r);

// A failed cut as its answer names it: {error, success}. The kind is for the callers to decide
// on, not part of the JSON form.
struct TrimFailureRecord {
  Error error;
};
void to_json(json& j, const TrimFailureRecord& r);

// One cut's outcome, and what a trim answers: the outcome, or the error of a cut that could not
// be taken up at all.
using TrimOutcome = Result<TrimVideoResult>;
using TrimJobAnswer = Result<TrimOutcome>;

// The answer's two levels spelled out where a cut builds it.
inline TrimJobAnswer trim_failed(Error e) { return TrimOutcome(std::move(e)); }
inline TrimJobAnswer trim_rejected(Error e) { return e; }

// What the trim call answers: the result's JSON form, the failed cut's record, or the rejection.
Result<json> trim_call_answer(const TrimJobAnswer& answer);

}  // namespace qv
