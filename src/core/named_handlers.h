#pragma once
// Handlers paired by hand with the names a generated table declares (the commands and the tools
// of app-config/commands.json). A pair naming an entry the table lacks does not compile, and the
// compiler's message shows the pair; the generated header asserts the other way round, naming
// each entry that has no pair or more than one.
#include <cstddef>
#include <string_view>

namespace qv {

// Never defined: a pair with an unknown name calls it while it is checked, which stops the build.
void handler_named_for_an_entry_the_table_lacks();

template <class Handler, const auto& declared>
struct NamedHandler {
  std::string_view name;
  Handler handler;

  consteval NamedHandler(std::string_view n, Handler h) : name(n), handler(h) {
    bool known = false;
    for (const auto& entry : declared) known = known || entry.name == n;
    if (!known) handler_named_for_an_entry_the_table_lacks();
  }
};

template <class Pair, std::size_t N>
constexpr std::size_t count_handlers(const Pair (&pairs)[N], std::string_view name) {
  std::size_t n = 0;
  for (const Pair& p : pairs) n += p.name == name ? 1 : 0;
  return n;
}

// The handler paired with `name`; every declared name has one (the generated header asserts it).
template <class Pair, std::size_t N>
constexpr auto handler_of(const Pair (&pairs)[N], std::string_view name) {
  for (const Pair& p : pairs)
    if (p.name == name) return p.handler;
  return decltype(Pair::handler){};
}

}  // namespace qv
