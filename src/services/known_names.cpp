#include "services/known_names.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "core/fs.h"
#include "services/summary_texts.h"

namespace qv {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool names_a_file(std::string_view key) {
  const std::string k = lower_ascii(key);
  for (const char* word : {"path", "name", "file", "folder", "dir"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

void NameSet::add_path(std::string_view text, const std::unordered_set<std::string>* system_folders) {
  if (text.find_first_of("/\\") != std::string_view::npos) add(std::string(text), "<path>");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (system_folders && system_folders->contains(lower_ascii(part))) continue;
    add(std::string(part), "<name>");
    // Its stem and each of its dotted words ("holiday.janedoe"): all but the extensions the formats know.
    if (const auto dot = part.rfind('.'); dot != std::string_view::npos && dot > 0)
      add(std::string(part.substr(0, dot)), "<name>");
    for (std::size_t b = 0; b <= part.size();) {
      std::size_t e = part.find('.', b);
      if (e == std::string_view::npos) e = part.size();
      const std::string word(part.substr(b, e - b));
      if (summary_file_type(lower_ascii(word)) == "other") add(word, "<name>");
      b = e + 1;
    }
  }
}

void NameSet::add(std::string text, const char* placeholder) {
  // One or two letters would match inside every word; they say too little to name anyone.
  if (text.size() < 3 || text == "..") return;
  std::string lower = lower_ascii(text);
  if (!seen_.insert(lower).second) return;
  auto& group = names_[static_cast<unsigned char>(lower[0])][lower.size()];
  group.push_back({std::move(lower), placeholder});
}

std::string NameSet::scrub(std::string_view text) const {
  // One pass, the longest name at each place first, so nothing replaced is looked at again.
  const std::string lower = lower_ascii(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Name* hit = nullptr;
    for (const auto& [size, group] : names_[static_cast<unsigned char>(lower[i])]) {
      if (size > lower.size() - i) continue;
      for (const Name& n : group) {
        if (lower.compare(i, n.lower.size(), n.lower) != 0) continue;
        if (match_ == Match::WholeWords) {
          const std::size_t e = i + n.lower.size();
          if (i > 0 && is_word_byte(lower[i - 1]) && is_word_byte(n.lower.front())) continue;
          if (e < lower.size() && is_word_byte(lower[e]) && is_word_byte(n.lower.back())) continue;
        }
        hit = &n;
        break;
      }
      if (hit) break;
    }
    if (hit) {
      out += hit->placeholder;
      i += hit->lower.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

json NameSet::scrub_json(const json& v) const {
  if (v.is_string()) return json(scrub(v.get_ref<const std::string&>()));
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(scrub_json(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[scrub(std::string_view(it.key()))] = scrub_json(it.value());
    return out;
  }
  return v;
}

namespace {

// Whole words only: the error log's texts are prose, and a name must not eat into the words around it.
struct Registry {
  std::shared_mutex mu;
  NameSet names{NameSet::Match::WholeWords};
  // The folders above the user's own: those at the top of the file system and the home folder's parents.
  std::unordered_set<std::string> system_folders;
  std::unordered_set<std::string> homes;
  // Every text already taken: a batch hands over again the paths its scan remembered.
  std::unordered_set<std::string> taken;
};

Registry& registry() {
  // Never destroyed: a log line may be written while the process exits.
  static auto* r = new Registry;
  return *r;
}

void add_locked(Registry& r, std::string_view path) {
  // Taking a text again adds nothing: the system folders only grow, so it would skip as many parts or more.
  if (!r.taken.emplace(path).second) return;
  // "/srv/...", "/media/...": the file system's own top-level folder is no one's name.
  if (path.starts_with('/')) {
    const std::size_t end = path.find('/', 1);
    r.system_folders.insert(lower_ascii(path.substr(1, end == std::string_view::npos ? path.size() - 1 : end - 1)));
  }
  r.names.add_path(path, &r.system_folders);
}

// The home folder is looked up on each use: it is what the user is known by even before any file.
void add_home_locked(Registry& r, const std::string& home) {
  if (!r.homes.insert(home).second) return;
  const fs::path home_path(home);
  for (fs::path p = home_path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    r.system_folders.insert(lower_ascii(p.filename().string()));
  add_locked(r, home);
}

template <typename Fn>
auto with_names(Fn&& fn) {
  Registry& r = registry();
  const std::string home = home_dir_or_dot().string();
  {
    std::shared_lock lock(r.mu);
    if (r.homes.contains(home)) return fn(r.names);
  }
  std::unique_lock lock(r.mu);
  add_home_locked(r, home);
  return fn(r.names);
}

}  // namespace

void remember_path(std::string_view path) {
  if (path.empty()) return;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  add_locked(r, path);
}

void remember_paths_in(const json& value) {
  std::vector<std::string> found;
  std::function<void(const json&, bool)> take = [&](const json& v, bool named) {
    if (v.is_string() && named) found.push_back(v.get<std::string>());
    if (v.is_array())
      for (const json& e : v) take(e, named);
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it) take(it.value(), names_a_file(it.key()));
  };
  take(value, false);
  if (found.empty()) return;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (const auto& path : found)
    if (!path.empty()) add_locked(r, path);
}

std::string scrub_known_names(std::string_view text) {
  return with_names([&](const NameSet& names) { return names.scrub(text); });
}

json scrub_known_names_json(const json& value) {
  return with_names([&](const NameSet& names) { return names.scrub_json(value); });
}

}  // namespace qv
