/*
 * Orders version texts by semantic-version precedence. Both texts are first parsed into three
 * numbers and a list of pre-release identifiers, and a text that breaks the grammar makes the
 * whole comparison answer nullopt. The numbers decide first, then whether there is a pre-release,
 * then its identifiers one by one.
 */
#include "core/version.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/text.h"

namespace qv {

const char* const kAppVersion = QV_APP_VERSION;

namespace {

struct Version {
  std::uint64_t core[3] = {0, 0, 0};
  // Views into the parsed text, which must outlive the Version.
  std::vector<std::string_view> pre;  // dot-separated identifiers; empty for a release
};

// Empty pieces are kept, and empty text gives one empty piece, so the callers' checks refuse
// "1..2" or a bare trailing "-".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

bool is_numeric(std::string_view id) { return !id.empty() && id.find_first_not_of("0123456789") == id.npos; }

bool is_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::optional<Version> parse(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Build metadata is cut off first because it may contain "-" itself: in "1.0.0+a-b" that dash
  // starts no pre-release.
  if (const size_t plus = s.find('+'); plus != s.npos) {
    for (auto id : split_dots(s.substr(plus + 1)))
      if (!is_identifier(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v;
  // The first dash ends the core; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const size_t dash = s.find('-'); dash != s.npos) {
    v.pre = split_dots(s.substr(dash + 1));
    for (auto id : v.pre)
      if (!is_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    s = s.substr(0, dash);
  }
  auto parts = split_dots(s);
  if (parts.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    // Digits only and no leading zero.
    if (!is_numeric(parts[i]) || (parts[i].size() > 1 && parts[i][0] == '0')) return std::nullopt;
    auto n = parse_unsigned(parts[i]);
    // A number too large for 64 bits makes the text no version, rather than wrapping.
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

// Numeric identifiers are compared as text, never converted, so they may have any length: "9" is
// before "10" because it is shorter.
int compare_ids(std::string_view a, std::string_view b) {
  const bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) {
    // No leading zeros: the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers come first
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse(a), vb = parse(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release comes before its release.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_ids(va->pre[i], vb->pre[i]); c != 0) return c;
  if (va->pre.size() == vb->pre.size()) return 0;
  // All shared identifiers are equal, so the longer list is newer: "alpha" comes before "alpha.1".
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

}  // namespace qv
