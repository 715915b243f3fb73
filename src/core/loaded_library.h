#pragma once
// System libraries opened on their first use rather than at the program's start: each one
// loaded at start (and all it depends on) costs every start, the tool server's too, though
// most runs never call it. Opened once for the process and never closed.
#include <dlfcn.h>

namespace qv {

// The library of that name (as dlopen finds it), null when it cannot be opened.
inline void* open_library(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// `fn` set to the library's function of that name; false when it has none.
template <class Fn>
bool find_function(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(library, name));
  return fn != nullptr;
}

}  // namespace qv
