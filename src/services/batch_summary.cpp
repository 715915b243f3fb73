/*
 * Builds the JSON summary of one batch from the batch's own JSON, filling gaps from its file list
 * and from the caller's context. Usable counts recorded on the batch win over those worked out
 * from its files, and status and savings are derived only where the batch states none that can be
 * used. Reasons, file types, and the copied rating and system texts are reduced to known values or
 * scrubbed before they enter the summary.
 */
#include "services/batch_summary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/saved_percent.h"
#include "core/version.h"
#include "services/history_store.h"
#include "services/redaction.h"
#include "services/summary_texts.h"

namespace qv {

namespace {

// Strict tests: a missing or non-boolean member is neither true nor false. A file without
// "success" is thus not counted as failed on that ground.
bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }
bool is_false(const json* v) { return v && v->is_boolean() && !v->get<bool>(); }

// Accepts whole numbers from zero up. The unsigned case is taken first because such values may
// exceed what int64 holds; negative numbers and fractions such as 2.5 give none.
std::optional<std::uint64_t> as_unsigned(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::string> nonempty_text(const json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Folds only the ASCII letters; other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A text that is, as a whole, a floating-point number: decimal digits with an
// optional sign, fraction and exponent, or a word for infinity or not-a-number.
std::optional<double> parse_float_text(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off here and applied at the end, because from_chars does not accept a
  // leading plus. A second sign, as in "--5", then fails for want of a digit.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equal_ignoring_case(body, "inf") || equal_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equal_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  auto is_digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  bool tiny = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) tiny = body[i++] == '-';
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // from_chars leaves d unchanged when out of range, so the exponent's sign picks the result:
  // "1e-999" becomes 0 and "1e999" infinity.
  if (ec == std::errc::result_out_of_range) d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  else if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -d : d;
}

// The extension of the last path component, lower-cased; none for "a", ".a" and "..".
std::optional<std::string> name_extension(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  const auto slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  // Without this test the last dot of ".." would count as the start of an empty extension.
  if (last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  // A dot in first place marks a hidden name, not an extension. "shots/Photo.JPG" gives "jpg",
  // while "a." gives an empty text that file_types drops.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return to_lower_utf8(last.substr(dot + 1));
}

json file_types(const json* files) {
  std::vector<std::string> types;
  if (files && files->is_array()) {
    for (const json& f : *files) {
      std::optional<std::string> type;
      // A recorded output format settles the matter even when it is empty or "unknown"; the file's
      // name is looked at only when no such text exists.
      if (const json* fmt = find_member(f, "actualOutputFormat"); fmt && fmt->is_string()) {
        std::string t = fmt->get<std::string>();
        // Strips leading dots, so ".PNG" becomes "png" below. A text of dots only is erased whole.
        t.erase(0, t.find_first_not_of('.'));
        t = to_lower_utf8(t);
        if (!t.empty() && t != "unknown") type = t;
      } else if (const json* name = find_key(f, {"originalFileName", "originalName", "name"});
                 name && name->is_string()) {
        type = name_extension(name->get<std::string>());
        if (type && type->empty()) type.reset();
      }
      // Only a type the formats know: a name's last dotted word ("holiday.janedoe") is no type.
      if (type) type = summary_file_type(*type);
      // Keeps each type once, in the order first seen.
      if (type && std::find(types.begin(), types.end(), *type) == types.end()) types.push_back(*type);
    }
  }
  // The list is never empty: no files, or none with a known type, gives "image".
  if (types.empty()) types.push_back("image");
  return types;
}

struct Counts {
  std::uint64_t skipped = 0, failed = 0, succeeded = 0;
};

// The three counts are judged separately and need not add up to the number of files. A file that
// grew from 100 to 120 bytes, with no flags and no error, counts as skipped and as succeeded,
// because only the explicit flag keeps it out of the successes.
Counts count_files(const json& files) {
  Counts c;
  for (const json& f : files) {
    const bool skipped_flag = is_true(find_member(f, "skipped"));
    bool skipped = skipped_flag;
    const json* cs = find_member(f, "compressedFileSize");
    const json* os = find_member(f, "originalFileSize");
    if (!skipped && cs && os) {
      const auto o = as_unsigned(os), cz = as_unsigned(cs);
      // Reached only when both sizes are present. An original size that is no whole number counts
      // as skipped, an unreadable compressed size does not, and equal sizes do.
      skipped = !o || (cz && *cz >= *o);
    }
    const bool has_error = find_member(f, "error") != nullptr;
    const bool failed = has_error || is_false(find_member(f, "success"));
    c.skipped += skipped ? 1 : 0;
    c.failed += failed ? 1 : 0;
    c.succeeded += (!has_error && !is_false(find_member(f, "success")) && !skipped_flag) ? 1 : 0;
  }
  return c;
}

// Each reason as the engine's fixed sentence for its kind, never the text with a name in it;
// distinct as sent, so texts that differ only in the file they name are one reason.
json reasons_of(const json& batch) {
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    const std::string sentence = summary_reason(text);
    if (std::find(out.begin(), out.end(), sentence) == out.end()) out.push_back(sentence);
  };
  if (const json* r = find_member(batch, "reasons"); r && r->is_array())
    for (const json& v : *r)
      if (v.is_string()) add(v.get_ref<const std::string&>());
  const json* files = find_member(batch, "files");
  // The files are searched only when the batch's own list gave nothing.
  if (out.empty() && files && files->is_array()) {
    for (const json& f : *files) {
      for (const char* key : {"reason", "error"}) {
        auto text = nonempty_text(find_member(f, key));
        // The limit of five distinct sentences applies to reasons from files, not to the batch's
        // own list. One file can add both its reason and its error.
        if (text && out.size() < 5) add(*text);
      }
    }
  }
  return out;
}

// The statuses batches are recorded with; any other text is not sent.
bool is_batch_status(const std::string& s) {
  return s == "completed" || s == "failed" || s == "skipped" || s == "cancelled";
}

bool watch_batch(const json& batch) {
  // A recorded boolean decides, even when false. Otherwise one file marked "watch", directly or in
  // its settings, is enough.
  if (const json* w = find_member(batch, "isWatchBatch"); w && w->is_boolean()) return w->get<bool>();
  const json* files = find_member(batch, "files");
  if (!files || !files->is_array()) return false;
  for (const json& f : *files) {
    const json* source = find_member(f, "source");
    if (source && source->is_string() && *source == "watch") return true;
    if (const json* settings = find_member(f, "settings"); settings && settings->is_object()) {
      const json* s = find_member(*settings, "source");
      if (s && s->is_string() && *s == "watch") return true;
    }
  }
  return false;
}

// Prefers a recorded number or numeric text, and works from the sizes when there is none or it
// cannot be parsed.
double savings_percentage(const json& batch, std::uint64_t original, std::uint64_t compressed, bool cancelled) {
  std::optional<double> value;
  if (const json* v = find_key(batch, {"averageCompressionRatio", "savingsPercentage", "totalSavingsPercentage"})) {
    if (v->is_number()) value = v->get<double>();
    else if (v->is_string()) value = parse_float_text(v->get_ref<const std::string&>());
  }
  if (!value) {
    // Sizes that did not shrink give 0, which also covers an original of 0, so the exact formula
    // sees only an original above zero. A cancelled batch with nothing compressed would otherwise
    // show its whole size as saved.
    if (compressed >= original || (compressed == 0 && cancelled)) value = 0.0;
    else value = saved_percent_exact(original, compressed);
  }
  // Not-a-number passes through for the caller to write as null. Infinity is clamped to 100, and a
  // negative ratio to 0.
  if (std::isnan(*value)) return *value;
  return std::clamp(*value, 0.0, 100.0);
}

}  // namespace

json batch_summary(const json& batch, const SummaryContext& ctx) {
  const json* files = find_member(batch, "files");
  const bool have_files = files && files->is_array();
  const Counts counted = have_files ? count_files(*files) : Counts{};
  // A usable count on the batch wins, even when it is 0; without a file array the fallback is 0.
  auto count = [&](const char* key, std::uint64_t from_files) {
    if (auto n = as_unsigned(find_member(batch, key))) return *n;
    return have_files ? from_files : 0;
  };

  const bool cancelled = is_true(find_member(batch, "isCancelled"));
  const std::uint64_t original = as_unsigned(find_member(batch, "totalOriginalSize")).value_or(0);
  // A missing compressed size is taken as the original, which means no saving.
  const std::uint64_t compressed = as_unsigned(find_member(batch, "totalCompressedSize")).value_or(original);
  // Never below 1: a recorded 0 is ignored. A batch with no failures therefore cannot match the
  // "failed" test below.
  std::uint64_t file_count = 1;
  if (auto n = as_unsigned(find_key(batch, {"fileCount", "totalFilesCount"})); n && *n > 0) file_count = *n;
  const std::uint64_t failed = count("failedCount", counted.failed);
  const std::uint64_t skipped = count("skippedCount", counted.skipped);
  const std::uint64_t succeeded = count("successCount", counted.succeeded);

  // The order of the tests matters. Cancellation beats a recorded status, and a known recorded
  // status beats the counts. Of 3 files with 1 failed, 2 skipped and none succeeded, the batch is
  // "skipped"; with all 3 failed it is "failed". A batch with successes but no smaller total is
  // "skipped" too.
  std::string status;
  if (cancelled) status = "cancelled";
  else if (const json* s = find_member(batch, "status"); s && s->is_string() && is_batch_status(s->get<std::string>()))
    status = s->get<std::string>();
  else if (failed == file_count) status = "failed";
  else if (succeeded == 0 && skipped != 0) status = "skipped";
  else if (original != 0 && compressed >= original) status = "skipped";
  else status = "completed";

  // Stays null when no duration is recorded, so an unknown time differs from zero seconds.
  json time_taken = nullptr;
  if (const json* t = find_key(batch, {"totalTimeTakenSeconds", "durationSeconds"}); t && t->is_number())
    time_taken = t->get<double>();

  // The batch's own user comes first, then the context's, and the machine id stands in when
  // neither is there.
  std::string user_id = ctx.machine_id;
  if (auto own = user_id_of(find_member(batch, "userId"))) user_id = *own;
  else if (ctx.user_id) user_id = *ctx.user_id;

  json s = json::object();
  s["appVersion"] = kAppVersion;
  const double ratio = savings_percentage(batch, original, compressed, cancelled);
  // JSON has no not-a-number value, so null is written.
  s["averageCompressionRatio"] = std::isnan(ratio) ? json(nullptr) : json(ratio);
  const json* batch_id = find_member(batch, "batchId");
  s["batchId"] = batch_id ? *batch_id : json(nullptr);
  s["failedCount"] = failed;
  s["fileCount"] = file_count;
  s["fileTypes"] = file_types(files);
  s["isCancelled"] = cancelled;
  s["isWatchBatch"] = watch_batch(batch);
  s["machineId"] = ctx.machine_id;
  s["machineName"] = ctx.machine_name;
  // Texts copied from the batch lose every name the batch touched first, then pass the error
  // log's redaction: no path, file or folder name, or credential leaves.
  const BatchNames names(batch);
  auto copied = [&](const json& v) { return redact_json(names.scrub_json(v)); };
  const json* os = find_member(batch, "osInfo");
  // Only the batch's own text is scrubbed; the context's is used as given.
  s["osInfo"] = os ? copied(*os) : ctx.os_info;
  // The feedback fields are sent only along with a rating.
  if (const json* rating = find_member(batch, "rating")) {
    s["rating"] = copied(*rating);
    for (const char* key : {"feedbackTag", "feedbackText", "ratedAt"})
      if (const json* v = find_member(batch, key)) s[key] = copied(*v);
  }
  s["reasons"] = reasons_of(batch);
  s["skippedCount"] = skipped;
  s["status"] = status;
  s["successCount"] = succeeded;
  // A missing, negative or fractional timestamp falls back to the context's current time.
  s["timestamp"] = as_unsigned(find_member(batch, "timestamp")).value_or(ctx.now_ms);
  s["totalCompressedSize"] = compressed;
  s["totalOriginalSize"] = original;
  s["totalTimeTakenSeconds"] = time_taken;
  s["userId"] = user_id;
  return s;
}

}  // namespace qv
