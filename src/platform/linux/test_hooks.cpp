#include "platform/linux/test_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "platform/linux/schemes.h"
#include "platform/linux/shell.h"
#include "platform/linux/shell_parts.h"
#include "test_hook_scripts.h"

namespace qv {
// The GUI test's page (tests/gui/page under /__test__/), generated into the test build only.
const EmbeddedAssetSet& test_page_assets();
}  // namespace qv

namespace qv::gtk::test_hooks {

namespace {

// QUORVANE_TEST_PAGE=app keeps the real page under the test hooks and logs each command
// name a window invokes, so a smoke test can see the page talk to us.
bool real_page_under_test() {
  static const bool on = [] {
    const char* v = std::getenv("QUORVANE_TEST_PAGE");
    return v && std::string(v) == "app";
  }();
  return on;
}

}  // namespace

bool requested() {
  const char* hooks = std::getenv("QUORVANE_TEST_HOOKS");
  return hooks && std::string(hooks) == "1";
}

// The page's table with the test page's files (all under /__test__/) merged in, in path order.
const EmbeddedAssetSet& served_assets() {
  static const std::vector<EmbeddedFile> files = [] {
    const EmbeddedAssetSet& page = embedded_assets();
    const EmbeddedAssetSet& test = test_page_assets();
    std::vector<EmbeddedFile> all(page.files, page.files + page.count);
    all.insert(all.end(), test.files, test.files + test.count);
    std::sort(all.begin(), all.end(),
              [](const EmbeddedFile& a, const EmbeddedFile& b) { return std::string_view(a.path) < b.path; });
    return all;
  }();
  static const EmbeddedAssetSet set{files.data(), files.size(), embedded_assets().placeholder};
  return set;
}

std::string page_base(const Shell& shell, std::string base) {
  if (!shell.test_hooks() || real_page_under_test()) return base;
  // Two strings joined: GCC 12 warns of an overflow that cannot happen when a literal is appended here.
  return std::string(kAppOrigin) + std::string("/__test__/");
}

bool is_hook_command(const std::string& cmd) { return cmd.starts_with("__test:"); }

bool run_command(Shell& shell, const std::string& label, const std::string& cmd, const json& args, const Reply& reply) {
  if (!shell.test_hooks()) return false;
  if (cmd == "__test:emit") {
    shell.emit(args.value("event", std::string("qv-test")), args.contains("payload") ? args["payload"] : json());
    reply(json(true));
    return true;
  }
  if (cmd == "__test:console") {
    std::string line = "CONSOLE " + args.value("level", std::string("log")) + " " + args.value("text", std::string());
    std::fprintf(stdout, "%s\n", sanitize_utf8(line).c_str());
    std::fflush(stdout);
    reply(json(nullptr));
    return true;
  }
  if (cmd == "__test:info") {
    reply(json{{"home", home_dir_or_dot().string()}, {"label", label}});
    return true;
  }
  return false;
}

void note_invoke(const Shell& shell, const std::string& label, const std::string& cmd) {
  if (shell.test_hooks() && real_page_under_test() && !is_hook_command(cmd)) {
    std::fprintf(stdout, "INVOKE %s %s\n", label.c_str(), sanitize_utf8(cmd).c_str());
    std::fflush(stdout);
  }
}

void add_page_scripts(const Shell& shell, WebKitUserContentManager* ucm) {
  if (!shell.test_hooks()) return;
  const std::string echo_js(kConsoleEchoScript);
  WebKitUserScript* echo = webkit_user_script_new(echo_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, echo);
  webkit_user_script_unref(echo);
}

void configure_view(const Shell& shell, WebKitSettings* settings) {
  if (shell.test_hooks()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
}

void note_shortcut(const Shell& shell, bool pressed) {
  if (shell.test_hooks() && pressed) log_line("test hook: global shortcut pressed");
}

}  // namespace qv::gtk::test_hooks
