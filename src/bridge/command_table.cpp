// The program's command table: app-config/commands.json declares every command the page can call
// with its arguments (generated into command_args.h); here each name gets its body, and the build
// fails when one has none.
#include "bridge/bridge.h"
#include "command_args.h"
#include "commands/auth/login_status.h"
#include "commands/auth/sign_in.h"
#include "commands/clipboard/clipboard_compress.h"
#include "commands/clipboard/clipboard_settings.h"
#include "commands/clipboard/copy_file.h"
#include "commands/cloud/cloud.h"
#include "commands/compression/compress_images.h"
#include "commands/file_ops/file_actions.h"
#include "commands/file_ops/pick.h"
#include "commands/file_ops/preview.h"
#include "commands/file_ops/scan.h"
#include "commands/folder_watcher/watcher_commands.h"
#include "commands/history/analytics_sync.h"
#include "commands/history/history_queries.h"
#include "commands/history/ratings.h"
#include "commands/system/error_log.h"
#include "commands/system/external_url.h"
#include "commands/system/review.h"
#include "commands/system/system_commands.h"
#include "commands/updates/updates.h"
#include "commands/video/check_ffmpeg.h"
#include "commands/video/compress_video.h"
#include "commands/video/ffmpeg_download.h"
#include "commands/video/thumbnail.h"
#include "commands/video/trim.h"
#include "commands/video/video_commands.h"
#include "commands/windows/dropzone.h"
#include "commands/windows/main_window.h"

namespace qv {

namespace {

using Handler = CommandOutcome (*)(const CommandRequest&);

// Each row ties a command name to the function that carries it out. The order of the rows has no
// effect on the finished table, since command_table walks the declared commands and looks up each
// handler by name. The array is constexpr so that the check below can read it while compiling. To
// add a command, declare it in the JSON file and add a row with exactly the same spelling, because
// the names are what join the two lists.
constexpr NamedHandler<Handler, commands_json::commands> kHandlers[] = {
    {"compress_images", cmd::compress_images},
    {"cancel_compression", cmd::cancel_compression},
    {"scan_dropped_paths", cmd::scan_dropped_paths},
    {"select_images", cmd::select_images},
    {"select_folders", cmd::select_folders},
    {"select_output_folder", cmd::select_output_folder},
    {"create_output_folder", cmd::create_output_folder},
    {"delete_file", cmd::delete_file},
    {"open_file", cmd::open_file},
    {"open_output_folder", cmd::open_output_folder},
    {"copy_file_to_clipboard", cmd::copy_file_to_clipboard},
    {"get_image_base64", cmd::get_image_base64},
    {"get_image_dimensions", cmd::get_image_dimensions},
    {"get_file_size", cmd::get_file_size},
    {"check_directory_exists", cmd::check_directory_exists},
    {"check_cloud_files", cmd::check_cloud_files},
    {"hydrate_cloud_file", cmd::hydrate_cloud_file},
    {"cleanup_temp_file", cmd::cleanup_temp_file},
    {"show_main_window", cmd::show_main_window},
    {"show_floating_dropzone", cmd::show_floating_dropzone},
    {"hide_floating_dropzone", cmd::hide_floating_dropzone},
    {"toggle_floating_dropzone", cmd::toggle_floating_dropzone},
    {"set_popover_pinned", cmd::set_popover_pinned},
    {"get_floating_dropzone_status", cmd::get_floating_dropzone_status},
    {"compress_video", cmd::compress_video},
    {"cancel_video_compression", cmd::cancel_video_compression},
    {"trim_video", cmd::trim_video},
    {"get_video_metadata", cmd::get_video_metadata},
    {"generate_thumbnail", cmd::generate_thumbnail},
    {"download_ffmpeg", cmd::download_ffmpeg},
    {"check_ffmpeg", cmd::check_ffmpeg},
    {"send_otp", cmd::send_otp},
    {"verify_otp", cmd::verify_otp},
    {"check_login_status", cmd::check_login_status},
    {"get_user_info", cmd::get_user_info},
    {"logout", cmd::logout},
    {"get_machine_info", cmd::get_machine_info},
    {"get_platform", cmd::get_platform},
    {"get_app_version", cmd::get_app_version},
    {"is_store_build", cmd::is_store_build},
    {"check_for_updates", cmd::check_for_updates},
    {"download_update", cmd::download_update},
    {"install_update", cmd::install_update},
    {"show_notification", cmd::show_notification},
    {"open_external_url", cmd::open_external_url},
    {"submit_review", cmd::submit_review},
    {"log_error", cmd::log_error},
    {"sync_errors", cmd::sync_errors},
    {"get_insomnia_status", cmd::get_insomnia_status},
    {"set_insomnia_enabled", cmd::set_insomnia_enabled},
    {"get_proxy", cmd::get_proxy},
    {"set_proxy", cmd::set_proxy},
    {"get_compression_stats", cmd::get_compression_stats},
    {"get_compression_history", cmd::get_compression_history},
    {"get_batch_compression_history", cmd::get_batch_compression_history},
    {"rate_batch_compression", cmd::rate_batch_compression},
    {"claim_anonymous_batches", cmd::claim_anonymous_batches},
    {"sync_compression_analytics", cmd::sync_compression_analytics},
    {"start_folder_watch", cmd::start_folder_watch},
    {"toggle_folder_watch", cmd::toggle_folder_watch},
    {"stop_folder_watch", cmd::stop_folder_watch},
    {"list_folder_watchers", cmd::list_folder_watchers},
    {"get_watcher_stats", cmd::get_watcher_stats},
    {"get_clipboard_settings", cmd::get_clipboard_settings},
    {"update_clipboard_settings", cmd::update_clipboard_settings},
    {"check_clipboard_contents", cmd::check_clipboard_contents},
    {"compress_clipboard_image", cmd::compress_clipboard_image},
};
// Passing the array as a template argument makes this a compile-time check, so a mismatch between
// the declared commands and the rows stops the build instead of surfacing when the page calls the
// command.
static_assert(commands_json::every_command_has_one_handler<kHandlers>());

}  // namespace

// Joins the declared arguments with the handlers and returns the same vector on each call. Callers
// keep pointers to its elements: find_command returns one, and dispatch_command carries it into a
// task that may run after the caller has returned. The vector must therefore stay const and must
// not be rebuilt or grown.
const std::vector<CommandDef>& command_table() {
  // A function-local static is built on the first call, and the language makes concurrent first
  // calls wait for that one build. Later calls only read it, so they need no lock.
  static const std::vector<CommandDef> table = [] {
    std::vector<CommandDef> out;
    // Walking the declarations rather than the rows above gives the table the order of the JSON
    // file. For the declared name "logout", the steps below produce a definition named "logout"
    // whose handler is cmd::logout.
    for (const commands_json::Command& c : commands_json::commands) {
      // The argument list starts empty and is filled by the next loop. on_calling_thread is copied
      // from the declaration and decides whether dispatch_command answers before it returns or
      // starts a task.
      CommandDef def{std::string(c.name), {}, handler_of(kHandlers, c.name), c.on_calling_thread};
      // The path flag matters as much as the type: read_command_args uses it to refuse NUL bytes
      // and to remember the value as a name to keep out of the error log. The arguments keep their
      // declared order, which also decides which one is reported when several are bad.
      for (const commands_json::Arg& a : c.args) def.args.push_back({std::string(a.key), a.type, a.path});
      // The definition is moved, so its strings and argument list are not copied a second time.
      out.push_back(std::move(def));
    }
    return out;
  }();
  return table;
}

}  // namespace qv
