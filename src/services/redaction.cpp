#include "services/redaction.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.h"
#include "engine/formats.h"

namespace qv {

namespace {

// A text with spans of it replaced, built as they are found: the text up to each span
// copied, the span's mark put in its place, the rest copied at the end.
class SpanReplacer {
 public:
  explicit SpanReplacer(std::string_view text) : text_(text) {}
  // Spans come in order: `begin` is never before the end of the span before it.
  void replace(std::size_t begin, std::size_t end, std::string_view mark = kRedacted) {
    out_.append(text_.substr(copied_, begin - copied_));
    out_ += mark;
    copied_ = end;
  }
  // Where the text not yet copied starts.
  std::size_t copied() const { return copied_; }
  std::string finish() && {
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Where a word of text ends: white space, quotes, brackets and list separators.
bool is_boundary(char c) {
  return is_space(c) || is_quote(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '<' || c == '>' || c == '=' || c == ',' || c == ';';
}

char closer_of(char c) {
  switch (c) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    default: return 0;
  }
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The end of a path that starts at `start`: it may hold spaces, and runs to a
// line end, a quote, the bracket that closes the one before it, or a ": ", ", "
// or "; " (or one of those at the very end).
std::size_t path_end(std::string_view text, std::size_t start) {
  const char closer = start > 0 ? closer_of(text[start - 1]) : 0;
  std::size_t i = start;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '\t' || is_quote(c) || (closer && c == closer)) break;
    if ((c == ':' || c == ',' || c == ';') && (i + 1 == text.size() || is_space(text[i + 1]))) break;
  }
  while (i > start && text[i - 1] == ' ') --i;
  return i;
}

bool is_loopback_url(std::string_view lower_word) {
  for (const char* prefix :
       {"http://127.", "https://127.", "http://localhost", "https://localhost", "http://[::1]", "https://[::1]"})
    if (lower_word.starts_with(prefix)) return true;
  return false;
}

// The scheme of a word like "scheme://..." or "scheme:...", lower-cased; empty when none.
std::string scheme_of(std::string_view word) {
  if (word.empty() || !((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z'))) return {};
  std::size_t i = 1;
  while (i < word.size() && (is_alnum(word[i]) || word[i] == '+' || word[i] == '-' || word[i] == '.')) ++i;
  if (i >= word.size() || word[i] != ':') return {};
  return lower_ascii(word.substr(0, i));
}

// Where a path starts inside a word, if it holds one: "/...", "~/...", "./...",
// "../...", "C:\..." or "C:/...", or any of them after a "label:".
std::optional<std::size_t> path_start_in(std::string_view word) {
  auto starts_path = [&](std::size_t i) {
    std::string_view w = word.substr(i);
    if (w.size() >= 2 && w[0] == '/' && w[1] != ' ') return true;
    if (w.starts_with("~/") || w.starts_with("./") || w.starts_with("../")) return true;
    return w.size() >= 3 && ((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= 'A' && w[0] <= 'Z')) && w[1] == ':' &&
           (w[2] == '\\' || w[2] == '/');
  };
  if (starts_path(0)) return 0;
  for (std::size_t i = 1; i < word.size(); ++i)
    if (word[i - 1] == ':' && starts_path(i)) return i;
  return std::nullopt;
}

// A word that names a media file: a stem, a dot and an extension of the formats table.
bool names_media_file(std::string_view word) {
  while (!word.empty() && (word.back() == '.' || word.back() == ':' || word.back() == '!' || word.back() == '?'))
    word.remove_suffix(1);
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == word.size()) return false;
  const MediaFormat* f = find_media_format(lower_ascii(word.substr(dot + 1)));
  // The rows the page alone knows are no media the program handles.
  return f != nullptr && f->kind != MediaKind::Unsupported;
}

// A name in double quotes, as the program's failure texts carry one (quoted_name): the
// closing quote and the placeholder when the quoted text is a path or names a media file.
// The name may hold blanks, commas and colons; it ends at the first quote followed by a
// blank, a punctuation mark or the text's end, within the length a message quotes.
std::optional<std::pair<std::size_t, const char*>> quoted_file_name(std::string_view text, std::size_t open) {
  // An opening quote stands after a blank or a bracket, not after a word it closes.
  if (open > 0 && !is_space(text[open - 1]) &&
      std::string_view("([{:=,;").find(text[open - 1]) == std::string_view::npos)
    return std::nullopt;
  const std::size_t last = std::min(text.size(), open + 2 + kQuotedTextMax);
  for (std::size_t close = open + 1; close < last && text[close] != '\n'; ++close) {
    if (text[close] != '"') continue;
    const bool ends = close + 1 == text.size() || is_space(text[close + 1]) ||
                      std::string_view(":,;.!?)]}").find(text[close + 1]) != std::string_view::npos;
    if (!ends) continue;
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    const std::string scheme = scheme_of(inner);
    if (!scheme.empty() && inner.substr(scheme.size()).starts_with("://")) return std::nullopt;  // an address
    // A path, or one whose known start has already been replaced.
    if (path_start_in(inner) || inner.starts_with("<path>")) return std::pair{close, "<path>"};
    if (names_media_file(inner)) return std::pair{close, "<file>"};
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

enum class SecretKind { None, Credential, Code };

// The words of a name: camelCase, snake_case and kebab-case split, lower-cased.
std::vector<std::string> name_words(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool upper = c >= 'A' && c <= 'Z';
    if (!is_alnum(c) || (upper && i > 0 && !(key[i - 1] >= 'A' && key[i - 1] <= 'Z'))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    }
    if (is_alnum(c)) word += lower(c);
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

SecretKind secret_kind(std::string_view key) {
  const std::string k = lower_ascii(key);
  for (const char* part : {"token", "password", "passwd", "passphrase", "secret", "credential", "authorization",
                           "apikey", "api_key", "api-key", "cookie", "session", "signature"})
    if (k.find(part) != std::string::npos) return SecretKind::Credential;
  // Short words only as whole words of the name.
  SecretKind kind = SecretKind::None;
  for (const auto& w : name_words(key)) {
    if (w == "pwd" || w == "key" || w == "keys") return SecretKind::Credential;
    if (w == "otp" || w == "totp" || w == "code" || w == "codes" || w == "passcode" || w == "pin")
      kind = SecretKind::Code;
  }
  return kind;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view lower_word, std::size_t from) {
  for (std::size_t i = from; i + lower_word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_word.size() && lower(text[i + k]) == lower_word[k]) ++k;
    if (k == lower_word.size()) return i;
  }
  return std::string_view::npos;
}

// Characters of a credential as headers and addresses carry it: base64,
// base64url, token68, percent escapes and "user:password".
bool is_credential_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '%' ||
         c == ':';
}

std::size_t credential_end(std::string_view text, std::size_t from) {
  while (from < text.size() && is_credential_char(text[from])) ++from;
  return from;
}

bool is_auth_scheme(std::string_view lower_word) {
  for (const char* s : {"bearer", "basic", "digest", "negotiate", "ntlm", "token", "apikey"})
    if (lower_word == s) return true;
  return false;
}

// A plain lower-case word ("missing", "expired") is prose, not a credential.
bool is_plain_word(std::string_view s) {
  if (s.size() > 15) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// "scheme://user:password@host": the user and password.
std::string redact_user_info(std::string_view text) {
  SpanReplacer out(text);
  for (std::size_t s = text.find("://"); s != std::string_view::npos; s = text.find("://", s + 3)) {
    const std::size_t from = s + 3;
    std::size_t end = from;
    while (end < text.size() && !is_space(text[end]) && !is_quote(text[end]) && text[end] != '/' && text[end] != '?' &&
           text[end] != '#' && text[end] != '<' && text[end] != '>' && text[end] != '\\')
      ++end;
    const std::size_t at = text.substr(from, end - from).rfind('@');
    if (at == std::string_view::npos || at == 0 || text.substr(from, at) == kRedacted) continue;
    out.replace(from, from + at);
  }
  return std::move(out).finish();
}

// "Authorization: Bearer x", "authorization=x", "\"Authorization\":\"Basic x\"": the scheme stays.
std::string redact_authorization(std::string_view text) {
  constexpr std::string_view kName = "authorization";
  SpanReplacer out(text);
  for (std::size_t p = find_ignoring_case(text, kName, 0); p != std::string_view::npos;
       p = find_ignoring_case(text, kName, p + kName.size())) {
    std::size_t j = p + kName.size();
    while (j < text.size() && (is_quote(text[j]) || text[j] == '\\')) ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j + 1 < text.size() && text[j] == '\\' && is_quote(text[j + 1])) j += 2;
    else if (j < text.size() && is_quote(text[j])) ++j;
    std::size_t w = j;
    while (w < text.size() && is_letter(text[w])) ++w;
    const bool scheme = w > j && is_auth_scheme(lower_ascii(text.substr(j, w - j)));
    // "Bearer" at a line's end: its value is on the next line (redact_continued_lines).
    if (scheme && (w == text.size() || text[w] == '\n' || text[w] == '\r')) continue;
    std::size_t v = j;
    if (scheme && w < text.size() && text[w] == ' ') {
      v = w;
      while (v < text.size() && text[v] == ' ') ++v;
    }
    const std::size_t e = credential_end(text, v);
    if (e == v) continue;
    out.replace(v, e);
  }
  return std::move(out).finish();
}

// "Bearer x" and the other schemes wherever they stand; all but a plain word
// follows "Bearer", a credential-looking text of 8 or more the others.
std::string redact_scheme_credentials(std::string_view text) {
  SpanReplacer out(text);
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (!is_letter(text[p]) || (p > 0 && is_alnum(text[p - 1]))) continue;
    std::size_t w = p;
    while (w < text.size() && is_letter(text[w])) ++w;
    const std::string word = lower_ascii(text.substr(p, w - p));
    const bool bearer = word == "bearer";
    if (!bearer && word != "basic" && word != "digest" && word != "negotiate" && word != "ntlm") {
      p = w;
      continue;
    }
    std::size_t v = w;
    while (v < text.size() && text[v] == ' ') ++v;
    const std::size_t e = credential_end(text, v);
    const std::string_view cred = text.substr(v, e - v);
    if (v == w || cred.empty() || is_plain_word(cred) || (!bearer && cred.size() < 8)) {
      p = w;
      continue;
    }
    out.replace(v, e);
    p = e;
  }
  return std::move(out).finish();
}

bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

bool ends_unquoted_value(char c) {
  return is_space(c) || is_quote(c) || c == '&' || c == ',' || c == ';' || c == '}' || c == ']' || c == ')' ||
         c == '<' || c == '>' || c == '\\';
}

// "token=x", "?access_token=x&", "\"accessToken\":\"x\"", "password: x", "code=123456".
std::string redact_named_values(std::string_view text) {
  SpanReplacer out(text);
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (p < n) {
    if (!is_name_char(text[p]) || (p > 0 && is_name_char(text[p - 1]))) {
      ++p;
      continue;
    }
    std::size_t q = p;
    while (q < n && is_name_char(text[q])) ++q;
    // Authorization values keep their scheme word; redact_authorization has done them.
    const std::string_view name = text.substr(p, q - p);
    const SecretKind kind =
        lower_ascii(name).find("authorization") != std::string::npos ? SecretKind::None : secret_kind(name);
    const bool quoted_name = p > 0 && is_quote(text[p - 1]);
    std::size_t j = q;
    while (j < n && (is_quote(text[j]) || text[j] == '\\')) ++j;
    while (j < n && text[j] == ' ') ++j;
    if (kind == SecretKind::None || j >= n || (text[j] != '=' && text[j] != ':') || text.substr(j).starts_with("://") ||
        text.substr(j).starts_with("==")) {
      p = q;
      continue;
    }
    const char sep = text[j++];
    while (j < n && text[j] == ' ') ++j;
    std::size_t vs = j, ve = j;
    if (j + 1 < n && text[j] == '\\' && is_quote(text[j + 1])) {  // a quote escaped inside a quoted text
      const char closing[] = {'\\', text[j + 1], '\0'};
      vs = j + 2;
      ve = std::min(text.find(closing, vs), n);
    } else if (j < n && is_quote(text[j])) {
      const char quote = text[j];
      vs = ve = j + 1;
      while (ve < n && text[ve] != quote) ve += text[ve] == '\\' ? 2 : 1;
      ve = std::min(ve, n);
    } else if (j < n && (text[j] == '{' || text[j] == '[')) {
      p = q;  // an object or a list: its own members are looked at one by one
      continue;
    } else if (text.substr(j).starts_with(kRedacted)) {
      p = j + std::string_view(kRedacted).size();
      continue;
    } else {
      while (ve < n && !ends_unquoted_value(text[ve])) ++ve;
    }
    const std::string_view value = text.substr(vs, ve - vs);
    bool has_digit = false;
    for (char c : value) has_digit = has_digit || is_digit(c);
    // "code: ENOENT" is an error code; a one-time code has digits.
    if (value.empty() || value == kRedacted || (kind == SecretKind::Code && sep == ':' && !quoted_name && !has_digit)) {
      p = q;
      continue;
    }
    out.replace(vs, ve);
    p = ve;
  }
  return std::move(out).finish();
}

// A run of 4 to 10 digits within three words of an otp or code word ("otp 123456",
// "your code is 482913", "123456 is your code").
std::string redact_one_time_codes(std::string_view text) {
  struct Word {
    std::size_t begin, end;
    bool digits, code_word;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    bool digits = true;
    for (; e < text.size() && is_alnum(text[e]); ++e) digits = digits && is_digit(text[e]);
    words.push_back({i, e, digits, !digits && secret_kind(text.substr(i, e - i)) == SecretKind::Code});
    i = e;
  }
  auto part_of_number = [&](const Word& w) {
    auto joins = [&](std::size_t sep, std::size_t digit) {
      return (text[sep] == '.' || text[sep] == ',' || text[sep] == ':') && is_digit(text[digit]);
    };
    return (w.begin >= 2 && joins(w.begin - 1, w.begin - 2)) || (w.end + 1 < text.size() && joins(w.end, w.end + 1));
  };
  // "port 19443", "line 1204", "4096 bytes": a number that a word says is a measure is no code.
  auto measured = [&](std::size_t k) {
    auto word = [&](std::size_t i) { return lower_ascii(text.substr(words[i].begin, words[i].end - words[i].begin)); };
    if (k > 0) {
      const std::string before = word(k - 1);
      for (const char* m : {"port", "line", "lines", "ln", "column", "col", "row", "status", "size", "length", "offset",
                            "pid", "errno", "width", "height", "frame", "index", "version", "attempt"})
        if (before == m) return true;
    }
    if (k + 1 < words.size()) {
      const std::string after = word(k + 1);
      for (const char* m : {"bytes", "kb", "mb", "gb", "ms", "px", "seconds", "files", "frames"})
        if (after == m) return true;
    }
    return false;
  };
  SpanReplacer out(text);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const Word& w = words[k];
    const std::size_t len = w.end - w.begin;
    if (!w.digits || len < 4 || len > 10 || part_of_number(w) || measured(k)) continue;
    bool near = false;
    for (std::size_t d = 1; d <= 3 && !near; ++d)
      near = (k >= d && words[k - d].code_word) || (k + d < words.size() && words[k + d].code_word);
    if (!near) continue;
    out.replace(w.begin, w.end);
  }
  return std::move(out).finish();
}

bool is_encoded_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-'; }
bool is_encoded_separator(char c) { return c == '+' || c == '/' || c == '=' || c == '_' || c == '-'; }

// Runs of 32 or more base64, base64url or hex characters with letters and
// digits. Runs cut into short pieces (an address's path, a UUID) are not keys.
std::string redact_long_runs(std::string_view text) {
  SpanReplacer out(text);
  for (std::size_t i = 0; i < text.size();) {
    if (!is_encoded_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t b = i, e = i;
    while (e < text.size() && is_encoded_char(text[e])) ++e;
    i = e;
    while (b < e && is_encoded_separator(text[b]) && text[b] != '_') ++b;
    while (e > b && (text[e - 1] == '-' || text[e - 1] == '/' || text[e - 1] == '_')) --e;
    if (e - b < 32) continue;
    bool digit = false, letter = false;
    std::size_t separators = 0, piece = 0, longest = 0;
    for (std::size_t k = b; k < e; ++k) {
      digit = digit || is_digit(text[k]);
      letter = letter || is_letter(text[k]);
      if (is_encoded_separator(text[k]) && text[k] != '=') {
        ++separators;
        piece = 0;
      } else {
        longest = std::max(longest, ++piece);
      }
    }
    if (!digit || !letter || (separators >= 3 && longest <= 12)) continue;
    out.replace(b, e);
  }
  return std::move(out).finish();
}

bool ends_cookie_line(char c) { return c == '\n' || c == '\r' || is_quote(c) || c == '\\'; }

// Where a cookie header's value that starts at `from` ends: its "name=value" pairs and
// attribute words, each without blanks, up to the line's end; a part that holds a blank is
// prose of its own ("sid=x; The password ..."). A first part with blanks is taken to its ';'.
std::size_t cookie_value_end(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t end = from;
  for (std::size_t part = from; part < n;) {
    std::size_t b = part;
    while (b < n && text[b] == ' ') ++b;
    std::size_t e = b;
    while (e < n && text[e] != ';' && text[e] != ' ' && !ends_cookie_line(text[e])) ++e;
    std::size_t after = e;
    while (after < n && text[after] == ' ') ++after;
    const bool whole = after >= n || text[after] == ';' || ends_cookie_line(text[after]);
    if (!whole && part == from) {
      while (e < n && text[e] != ';' && !ends_cookie_line(text[e])) ++e;
      while (e > b && text[e - 1] == ' ') --e;
      return e;
    }
    if (!whole || e == b) break;
    end = e;
    if (after >= n || text[after] != ';') break;
    part = after + 1;
  }
  return end;
}

// "Cookie: a=1; b=2" and "Set-Cookie: id=x; Path=/": the whole value, to the line's end
// (a quoted value is one of redact_named_values' JSON members).
std::string redact_cookie_headers(std::string_view text) {
  constexpr std::string_view kName = "cookie";
  SpanReplacer out(text);
  for (std::size_t p = find_ignoring_case(text, kName, 0); p != std::string_view::npos;
       p = find_ignoring_case(text, kName, p + kName.size())) {
    if (p < out.copied() || (p > 0 && is_alnum(text[p - 1]))) continue;
    std::size_t j = p + kName.size();
    if (j < text.size() && lower(text[j]) == 's') ++j;
    while (j < text.size() && (is_quote(text[j]) || text[j] == '\\')) ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || text[j] != ':' || text.substr(j).starts_with("://")) continue;
    ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || is_quote(text[j]) || text[j] == '\\' || text.substr(j).starts_with(kRedacted)) continue;
    const std::size_t e = cookie_value_end(text, j);
    if (e == j) continue;
    out.replace(j, e);
  }
  return std::move(out).finish();
}

// Calls `fn(word, end)` for each word in `text` (a letter, then letters and digits, not inside
// a longer run), lowercased, with the index after it; the scan goes on where `fn` answers.
template <typename Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  for (std::size_t p = 0; p < text.size();) {
    if (!is_letter(text[p]) || (p > 0 && is_alnum(text[p - 1]))) {
      ++p;
      continue;
    }
    std::size_t w = p;
    while (w < text.size() && is_alnum(text[w])) ++w;
    p = fn(lower_ascii(text.substr(p, w - p)), w);
  }
}

// "The password 'Hunter2Secret!' was rejected": a quoted text up to three words after a
// word for a password, secret or token.
std::string redact_quoted_after_secret_words(std::string_view text) {
  SpanReplacer out(text);
  for_each_word(text, [&](const std::string& word, std::size_t w) -> std::size_t {
    bool secret_word = false;
    for (const char* s : {"password", "passwd", "passphrase", "pwd", "passcode", "secret", "token", "pin"})
      secret_word = secret_word || word == s;
    if (!secret_word) return w;
    // The opening quote: after a blank, a bracket, ':' or '=', within three words.
    std::size_t q = w;
    for (int words = 0; q < text.size() && words <= 3; ++q) {
      const char c = text[q];
      if (c == '\n' || c == '.' || c == ',' || c == ';') break;
      if (is_quote(c) && (is_space(text[q - 1]) || text[q - 1] == '(' || text[q - 1] == ':' || text[q - 1] == '='))
        break;
      if (is_alnum(c) && !is_alnum(text[q - 1])) ++words;
    }
    if (q >= text.size() || !is_quote(text[q])) return w;
    const char quote = text[q];
    const std::size_t vs = q + 1;
    std::size_t ve = vs;
    while (ve < text.size() && text[ve] != quote && text[ve] != '\n') ve += text[ve] == '\\' ? 2 : 1;
    if (ve >= text.size() || text[ve] != quote || ve == vs || text.substr(vs, ve - vs) == kRedacted) return w;
    // "Unexpected token '<'", "Unexpected token 'export'": the parser's token, no credential.
    const std::string_view quoted = text.substr(vs, ve - vs);
    if (word == "token" && (quoted.size() < 4 || is_plain_word(quoted))) return w;
    out.replace(vs, ve);
    return ve + 1;
  });
  return std::move(out).finish();
}

bool is_base64url_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

// "your token q7Xv2LmN9pR4sT8wZ1bC6dF3gH5j was revoked": a run of 20 or more letters and
// digits right after a word for a token, key, secret, session or password. A run of
// small letters alone is a word.
std::string redact_runs_after_secret_words(std::string_view text) {
  SpanReplacer out(text);
  for_each_word(text, [&](const std::string& word, std::size_t w) -> std::size_t {
    if (word != "token" && word != "key" && word != "secret" && word != "session" && word != "password") return w;
    std::size_t v = w;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (v == w) return w;
    std::size_t e = v;
    bool digit = false, upper = false;
    while (e < text.size() && is_base64url_char(text[e])) {
      digit = digit || is_digit(text[e]);
      upper = upper || (text[e] >= 'A' && text[e] <= 'Z');
      ++e;
    }
    if (e - v < 20 || (!digit && !upper)) return w;
    out.replace(v, e);
    return e;
  });
  return std::move(out).finish();
}

// Three dotted base64url parts of any lengths, as signed tokens are written
// ("eyJhbGciOi.eyJzdWIi.c2ln"): a JSON head ("eyJ") or letters of both cases with digits.
std::string redact_dotted_tokens(std::string_view text) {
  SpanReplacer out(text);
  for (std::size_t i = 0; i < text.size();) {
    if (!is_base64url_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && (is_base64url_char(text[e]) || text[e] == '.')) ++e;
    const std::size_t b = i;
    i = e;
    std::size_t end = e;
    if (end > b && text[end - 1] == '.') --end;  // a sentence's full stop
    const bool next_to_address = (b > 0 && (text[b - 1] == '@' || text[b - 1] == '/')) ||
                                 (e < text.size() && (text[e] == '@' || text[e] == '/'));
    const std::string_view run = text.substr(b, end - b);
    std::size_t dots = 0;
    bool upper = false, lower_case = false, digit = false, empty_part = run.empty() || run.back() == '.';
    for (std::size_t k = 0; k < run.size(); ++k) {
      const char c = run[k];
      if (c == '.') {
        ++dots;
        empty_part = empty_part || k == 0 || run[k - 1] == '.';
      }
      upper = upper || (c >= 'A' && c <= 'Z');
      lower_case = lower_case || (c >= 'a' && c <= 'z');
      digit = digit || is_digit(c);
    }
    // An unsigned token ends in its dot: "eyJ...eyJ...." has an empty third part.
    const std::string_view whole = text.substr(b, e - b);
    const bool unsigned_token = whole.starts_with("eyJ") && whole.back() == '.' && dots == 1 && !empty_part;
    if (next_to_address || run == kRedacted) continue;
    if (!unsigned_token && (dots != 2 || empty_part || (!run.starts_with("eyJ") && !(upper && lower_case && digit))))
      continue;
    out.replace(b, unsigned_token ? e : end);
  }
  return std::move(out).finish();
}

bool is_email_local_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }

// "ann.smith@example.com" as "***@example.com": whose address it is stays unsaid, the
// domain tells what kind of account it was.
std::string mask_email_addresses(std::string_view text) {
  SpanReplacer out(text);
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t b = at;
    while (b > out.copied() && is_email_local_char(text[b - 1])) --b;
    std::size_t e = at + 1;
    while (e < text.size() && (is_alnum(text[e]) || text[e] == '-' || text[e] == '.')) ++e;
    while (e > at + 1 && text[e - 1] == '.') --e;
    // A domain with a top-level name of letters ("npm@9.2.0" and "@scope/pkg" are no addresses).
    const std::string_view domain = text.substr(at + 1, e - at - 1);
    const std::size_t dot = domain.rfind('.');
    if (b == at || dot == std::string_view::npos || dot == 0 || domain.size() - dot < 3) continue;
    bool letters = true;
    for (char c : domain.substr(dot + 1)) letters = letters && is_letter(c);
    if (!letters) continue;
    out.replace(b, at, "***");
  }
  return std::move(out).finish();
}

// Whether a line's text is the rest of a credential cut by a line end: one run of
// credential characters, not a plain word, with a digit or long.
bool is_credential_rest(std::string_view line) {
  line = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || credential_end(line, 0) != line.size() || is_plain_word(line) || line == kRedacted) return false;
  bool digit = false;
  for (char c : line) digit = digit || is_digit(c);
  return digit || line.size() >= 16;
}

// Whether a line ends where a credential was redacted or is still to come:
// "[redacted]", "token:", "Authorization: Bearer".
bool ends_before_credential(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() >= std::string_view(kRedacted).size() &&
      line.substr(line.size() - std::string_view(kRedacted).size()) == kRedacted)
    return true;
  const bool separated = !line.empty() && (line.back() == ':' || line.back() == '=');
  if (separated) line.remove_suffix(1);
  while (!line.empty() && (is_quote(line.back()) || line.back() == ' ')) line.remove_suffix(1);
  std::size_t b = line.size();
  while (b > 0 && is_name_char(line[b - 1])) --b;
  const std::string_view word = line.substr(b);
  if (word.empty()) return false;
  if (!separated) return is_auth_scheme(lower_ascii(word)) && lower_ascii(word) != "token";
  return secret_kind(word) != SecretKind::None;
}

// The rest of a token that a line end cut off ("token: abc\n  def", "Authorization: Bearer\n  eyJ...").
std::string redact_continued_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool after_credential = false;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    const std::string_view line = text.substr(start, end - start);
    if (after_credential && is_credential_rest(line)) {
      const std::size_t b = line.find_first_not_of(" \t");
      std::size_t e = line.size();
      while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\r')) --e;
      out.append(line.substr(0, b));
      out += kRedacted;
      out.append(line.substr(e));
      after_credential = true;
    } else {
      out.append(line);
      after_credential = ends_before_credential(line);
    }
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

}  // namespace

bool is_secret_member_name(std::string_view key) { return secret_kind(key) != SecretKind::None; }

std::string redact_secrets(std::string_view text) {
  std::string s = redact_user_info(text);
  s = redact_cookie_headers(s);
  s = redact_authorization(s);
  s = redact_scheme_credentials(s);
  s = redact_named_values(s);
  s = redact_quoted_after_secret_words(s);
  s = redact_runs_after_secret_words(s);
  s = redact_one_time_codes(s);
  s = redact_continued_lines(s);
  s = redact_dotted_tokens(s);
  s = mask_email_addresses(s);
  return redact_long_runs(s);
}

std::string redact_text(std::string_view text) { return redact_secrets(redact_paths(text)); }

json redact_json(const json& v) {
  if (v.is_string()) return redact_text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(redact_json(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[redact_paths(it.key())] = is_secret_member_name(it.key()) ? json(kRedacted) : redact_json(it.value());
    return out;
  }
  return v;
}

std::string redact_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      if (auto name = quoted_file_name(text, i)) {
        out += '"';
        out += name->second;
        out += '"';
        i = name->first + 1;
        continue;
      }
    }
    if (is_boundary(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_boundary(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    const std::string scheme = scheme_of(word);
    const bool url = !scheme.empty() && word.substr(scheme.size()).starts_with("://");
    // "MP4 file: The output ...": a word that ends in its colon is no address.
    const bool addressed = word.size() > scheme.size() + 1;
    if (((scheme == "file" || scheme == "media") && addressed) || (url && is_loopback_url(lower_ascii(word)))) {
      const std::size_t stop = path_end(text, i);
      out += "<path>";
      i = stop > end ? stop : end;
      continue;
    }
    if (url) {  // a web address of elsewhere names no file here
      out += word;
      i = end;
      continue;
    }
    if (auto at = path_start_in(word)) {
      out += word.substr(0, *at);
      out += "<path>";
      i = path_end(text, i + *at);
      continue;
    }
    if (names_media_file(word)) {
      // The punctuation after the name stays: "Cannot read x.pdf: ..." keeps its colon.
      std::size_t kept = word.size();
      while (kept > 0 &&
             (word[kept - 1] == '.' || word[kept - 1] == ':' || word[kept - 1] == '!' || word[kept - 1] == '?'))
        --kept;
      out += "<file>";
      out += word.substr(kept);
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

}  // namespace qv
