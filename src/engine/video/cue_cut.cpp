/*
 * Cuts subtitle text to the stretch from `start` to `start + duration` in a single pass, with
 * times held as seconds in between. A cue whose times cannot be read, or that lies outside the
 * stretch, is dropped; the others are clamped to it and shifted back by `start`. SubRip is taken
 * apart into blocks and written anew with fresh numbers, while ASS is copied line by line with
 * just the two time fields of an event replaced. Each format has a parser and a formatter as a
 * pair, and no state is kept between calls.
 */
#include "engine/video/cue_cut.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/text.h"

namespace qv {

namespace {

// "00:01:02,345" as seconds; none for anything else.
std::optional<double> subrip_time(std::string_view t) {
  // sscanf needs a terminated string, which a view into a larger text does not give.
  const std::string text(trim(t));
  unsigned h = 0, m = 0, sec = 0, ms = 0;
  char a = 0, b = 0, c = 0;
  // Text after the milliseconds is accepted, so an end time followed by position settings still
  // parses. A dot is taken as well as the comma.
  if (std::sscanf(text.c_str(), "%u%c%u%c%u%c%u", &h, &a, &m, &b, &sec, &c, &ms) != 7 || a != ':' || b != ':' ||
      (c != ',' && c != '.'))
    return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
}

std::string subrip_text(double v) {
  // Rounded to whole milliseconds before the split, so a carry reaches every unit: 59.9996 becomes
  // 60000 and prints as 00:01:00,000, never as 60 seconds.
  const long long ms = std::llround(std::max(v, 0.0) * 1000.0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return buf;
}

// "0:01:02.34" (ASS's hours, minutes, seconds and hundredths) as seconds; none for anything else.
std::optional<double> ass_time(std::string_view t) {
  const std::string text(trim(t));
  unsigned h = 0, m = 0, sec = 0, cs = 0;
  char a = 0, b = 0, c = 0;
  int used = 0;
  // %n stores how many characters were read and does not count towards the 7; comparing it with
  // the length rejects trailing text.
  if (std::sscanf(text.c_str(), "%u%c%u%c%u%c%u%n", &h, &a, &m, &b, &sec, &c, &cs, &used) != 7 || a != ':' ||
      b != ':' || c != '.' || static_cast<std::size_t>(used) != text.size())
    return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec + cs / 100.0;
}

std::string ass_text(double v) {
  // One count of hundredths feeds all the units: 3661.5 gives 366150, printed as 1:01:01.50.
  const long long cs = std::llround(std::max(v, 0.0) * 100.0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
  return buf;
}

}  // namespace

std::string cut_ass(const std::string& ass, double start, double duration) {
  const double end = start + duration;
  std::string out;
  bool events = false;
  std::size_t start_field = 1, end_field = 2;  // Layer (or Marked), Start, End, ...
  std::size_t at = 0;
  while (at < ass.size()) {
    std::size_t nl = ass.find('\n', at);
    std::string line = ass.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? ass.size() : nl + 1;
    // The carriage return goes here, so CRLF input comes out with plain line feeds.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view t = trim(line);
    // Any other section header ends the events, so the lines of a section that follows them are
    // copied untouched.
    if (t.starts_with("[")) events = t == "[Events]";
    if (!events) {
      out += line + "\n";
      continue;
    }
    if (t.starts_with("Format:")) {
      std::size_t i = 0;
      // Counts columns from 0, matching the comma indexes used below. A name that is not listed
      // leaves its earlier position in force.
      for (std::string_view rest = t.substr(7); !rest.empty(); ++i) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = trim(rest.substr(0, comma));
        if (name == "Start") start_field = i;
        if (name == "End") end_field = i;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      out += line + "\n";
      continue;
    }
    const bool event = t.starts_with("Dialogue:") || t.starts_with("Comment:");
    if (!event) {
      out += line + "\n";
      continue;
    }
    // The fields up to End, each with its comma; the text after them stays as it is.
    const std::size_t colon = line.find(':');
    // Field i ends at commas[i], so one comma more than the larger index is needed: three for the
    // default 1 and 2. Stopping there keeps commas in the spoken text out of the search.
    std::vector<std::size_t> commas;
    for (std::size_t p = line.find(',', colon);
         p != std::string::npos && commas.size() <= std::max(start_field, end_field); p = line.find(',', p + 1))
      commas.push_back(p);
    if (commas.size() <= std::max(start_field, end_field)) continue;
    // Gives offset and length within `line`. In "Dialogue: 0,0:00:05.00,..." field 1 is {12, 10};
    // field 0 has no comma before it and starts after the colon.
    auto field = [&](std::size_t i) {
      const std::size_t from = i == 0 ? colon + 1 : commas[i - 1] + 1;
      return std::pair{from, commas[i] - from};
    };
    const auto [s0, n0] = field(start_field);
    const auto [s1, n1] = field(end_field);
    auto t0 = ass_time(std::string_view(line).substr(s0, n0));
    auto t1 = ass_time(std::string_view(line).substr(s1, n1));
    if (!t0 || !t1 || *t1 <= start || *t0 >= end) continue;
    // With start 10 and duration 5, an event from 8 to 12 is written as 0:00:00.00 to 0:00:02.00.
    std::string cut = line;
    // The later field first, so the earlier one's place stays.
    const auto later =
        s0 > s1 ? std::tuple{s0, n0, std::max(*t0, start) - start} : std::tuple{s1, n1, std::min(*t1, end) - start};
    const auto earlier =
        s0 > s1 ? std::tuple{s1, n1, std::min(*t1, end) - start} : std::tuple{s0, n0, std::max(*t0, start) - start};
    cut.replace(std::get<0>(later), std::get<1>(later), ass_text(std::get<2>(later)));
    cut.replace(std::get<0>(earlier), std::get<1>(earlier), ass_text(std::get<2>(earlier)));
    out += cut + "\n";
  }
  return out;
}

std::string cut_subrip(const std::string& srt, double start, double duration) {
  std::string text;
  // Without carriage returns a blank line is exactly two line feeds, which the block search below
  // relies on.
  for (char ch : srt)
    if (ch != '\r') text += ch;
  const double end = start + duration;
  std::string out;
  int kept = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = text.find("\n\n", at);
    const std::string block = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    at = stop == std::string::npos ? text.size() : stop + 2;
    const std::size_t arrow = block.find("-->");
    if (arrow == std::string::npos) continue;
    // The timing line is found by its arrow, so a cue with no number line, or with extra line
    // feeds before it, is still read.
    const std::size_t line_start = block.rfind('\n', arrow);
    const std::size_t line_end = block.find('\n', arrow);
    const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
    const std::size_t to = line_end == std::string::npos ? block.size() : line_end;
    auto t0 = subrip_time(std::string_view(block).substr(from, arrow - from));
    auto t1 = subrip_time(std::string_view(block).substr(arrow + 3, to - arrow - 3));
    // A cue that ends where the stretch starts, or starts where it ends, shows nothing of it.
    if (!t0 || !t1 || *t1 <= start || *t0 >= end) continue;
    const std::string body = line_end == std::string::npos ? "" : block.substr(line_end + 1);
    // Numbers restart at 1 and count kept cues only, so dropped ones leave no gaps. With start 60
    // and duration 30, a cue from 58 to 65.5 becomes 00:00:00,000 --> 00:00:05,500.
    out += std::to_string(++kept) + "\n" + subrip_text(std::max(*t0, start) - start) + " --> " +
           subrip_text(std::min(*t1, end) - start) + "\n" + body + "\n\n";
  }
  return out;
}

}  // namespace qv
