#pragma once
// The GUI tests' hooks into the shell: the test page under /__test__/, the console echo,
// the `__test:` operations, and lines that show invokes and shortcut presses. Their bodies are
// in test_hooks.cpp, compiled only into the test program's build (QV_TEST_HOOKS); the program
// users start gets the empty forms below and carries none of them.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "commands/command.h"
#include "core/json.h"
#include "startup/assets.h"

namespace qv::gtk {

class Shell;

namespace test_hooks {

using Reply = std::function<void(CommandOutcome)>;

#ifdef QV_TEST_HOOKS
// Whether this run asked for the hooks (QUORVANE_TEST_HOOKS=1).
bool requested();
// The page's assets with the test page's merged in.
const EmbeddedAssetSet& served_assets();
// Where the windows' pages load from: the test page unless the run keeps the real one.
std::string page_base(const Shell& shell, std::string base);
// Whether `cmd` names a hook operation (the shell answers it, never the command table).
bool is_hook_command(const std::string& cmd);
// Answers a hook operation and returns true; false when the hooks are off or know no `cmd`.
bool run_command(Shell& shell, const std::string& label, const std::string& cmd, const json& args, const Reply& reply);
// Prints each command a window invokes while the real page runs under the hooks.
void note_invoke(const Shell& shell, const std::string& label, const std::string& cmd);
// The console echo, between the shell's script and the bridge's.
void add_page_scripts(const Shell& shell, WebKitUserContentManager* ucm);
// WebKit's own console lines (script errors among them) go to stderr.
void configure_view(const Shell& shell, WebKitSettings* settings);
void note_shortcut(const Shell& shell, bool pressed);
#else
inline bool requested() { return false; }
inline const EmbeddedAssetSet& served_assets() { return embedded_assets(); }
inline std::string page_base(const Shell&, std::string base) { return base; }
inline bool is_hook_command(const std::string&) { return false; }
inline bool run_command(Shell&, const std::string&, const std::string&, const json&, const Reply&) { return false; }
inline void note_invoke(const Shell&, const std::string&, const std::string&) {}
inline void add_page_scripts(const Shell&, WebKitUserContentManager*) {}
inline void configure_view(const Shell&, WebKitSettings*) {}
inline void note_shortcut(const Shell&, bool) {}
#endif

}  // namespace test_hooks
}  // namespace qv::gtk
