/*
 * Runs one clipboard compression from the stored settings and words its outcome for a
 * notification. compress_clipboard_and_notify loads the settings once, turns them into options,
 * starts the run and, if wanted, shows the text built from its result.
 */
#include "commands/clipboard/clipboard_flow.h"

#include <charconv>
#include <cstdio>

#include "commands/clipboard/clipboard_compress.h"
#include "commands/clipboard/clipboard_settings.h"

namespace qv {

namespace {

// A size that cannot be read counts as 0.
std::uint64_t size_member(const json& result, const char* key) { return read_unsigned(result, key).value_or(0); }

// The shortest text that reads back as the same double, without an exponent (45, not 45.0).
std::string shortest_number(double v) {
  // Fixed notation of very large or very small doubles runs to over 300 characters, which still
  // fits. to_chars writes no terminator, hence the end pointer.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

}  // namespace

json clipboard_flow_options(const json& settings) {
  json o = json::object();
  o["quality"] = read_unsigned(settings, "quality").value_or(80);
  // "original" names none of the lossy formats, so the run encodes PNG.
  o["outputFormat"] = read_string(settings, {"outputFormat"}).value_or("original");
  o["autoWriteback"] = read_bool_unless_false(settings, "autoWriteback");
  return o;
}

std::string format_clipboard_size(std::uint64_t n) {
  // 1,048,576 gives "1024 KB", one byte more gives "1.00 MB", and anything under 1024 gives "0
  // KB".
  if (n <= 1'048'576) return std::to_string(n / 1024) + " KB";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / 1024.0 / 1024.0);
  return buf;
}

std::pair<std::string, std::string> clipboard_notification(const Result<json>& outcome, bool auto_writeback) {
  if (!outcome) {
    // An empty clipboard gets advice instead of the error text.
    if (outcome.error_kind() == ErrorKind::NoImage)
      return {"Quorvane", "No image found on your clipboard. Copy an image or screenshot first!"};
    return {"Quorvane", "Clipboard compression failed: " + outcome.error()};
  }
  const json& r = *outcome;
  const json* saved = find_key(r, {"savedPercentage"});
  const double percent = saved && saved->is_number() ? saved->get<double>() : 0.0;
  std::string text = "Compressed: " + format_clipboard_size(size_member(r, "originalSize")) + " \u2192 " +
                     format_clipboard_size(size_member(r, "compressedSize")) + " (-" + shortest_number(percent) + "%).";
  if (auto_writeback) text += " Copied back to clipboard!";
  return {"\u26A1 Quorvane Clipboard", text};
}

void compress_clipboard_and_notify(AppHandle& app) {
  const json settings = load_clipboard_settings();
  const json options = clipboard_flow_options(settings);
  // clipboard_flow_options sets this key itself, so the lookup cannot miss.
  const bool auto_writeback = options["autoWriteback"].get<bool>();
  const bool notify = read_bool_unless_false(settings, "notifyOnCompress");
  // The run itself records the batch and sends the page's event.
  Result<json> outcome = compress_clipboard_image(app, read_compression_options(options));
  // With notifications off, a failure goes unannounced too.
  if (!notify) return;
  auto [title, text] = clipboard_notification(outcome, auto_writeback);
  (void)app.notify(title, text);
}

}  // namespace qv
