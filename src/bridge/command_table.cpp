// The program's command table: every command the page can call, its argument
// keys and types, and its body. Entries whose body is not built yet answer
// `pending`; app-config/commands.json is the machine-readable copy.
#include "bridge/bridge.h"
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
#include "commands/video/probe.h"
#include "commands/video/thumbnail.h"
#include "commands/video/transcode.h"
#include "commands/video/trim.h"
#include "commands/windows/dropzone.h"
#include "commands/windows/main_window.h"

namespace qv {

const std::vector<CommandDef>& command_table() {
  using A = ArgType;
  static const std::vector<CommandDef> table = {
      {"compress_images",
       {{"filesArray", A::JsonList}, {"outputFolder", A::Text, true}, {"compressionOptions", A::Json}},
       cmd::compress_images},
      {"cancel_compression", {}, cmd::cancel_compression},
      {"scan_dropped_paths",
       {{"paths", A::TextList, true}, {"includeSubfolders", A::OptBool}},
       cmd::scan_dropped_paths},
      {"select_images", {}, cmd::select_images},
      {"select_folders", {{"includeSubfolders", A::OptBool}}, cmd::select_folders},
      {"select_output_folder", {}, cmd::select_output_folder},
      {"create_output_folder", {{"basePath", A::Text, true}, {"folderName", A::Text, true}}, cmd::create_output_folder},
      {"delete_file", {{"filePath", A::Text, true}}, cmd::delete_file},
      {"open_file", {{"filePath", A::Text, true}}, cmd::open_file},
      {"open_output_folder", {{"folderPath", A::Text, true}}, cmd::open_output_folder},
      {"copy_file_to_clipboard", {{"filePath", A::Text, true}}, cmd::copy_file_to_clipboard},
      {"get_image_base64", {{"filePath", A::Text, true}}, cmd::get_image_base64},
      {"get_image_dimensions", {{"filePath", A::Text, true}}, cmd::get_image_dimensions},
      {"get_file_size", {{"filePath", A::Text, true}}, cmd::get_file_size},
      {"check_directory_exists", {{"folderPath", A::Text, true}}, cmd::check_directory_exists},
      {"check_cloud_files", {{"filePaths", A::TextList, true}}, cmd::check_cloud_files},
      {"hydrate_cloud_file", {{"filePath", A::Text, true}}, cmd::hydrate_cloud_file},
      {"cleanup_temp_file", {{"tempPath", A::Text, true}}, cmd::cleanup_temp_file},
      {"show_main_window", {}, cmd::show_main_window},
      {"show_floating_dropzone", {}, cmd::show_floating_dropzone},
      {"hide_floating_dropzone", {}, cmd::hide_floating_dropzone},
      {"toggle_floating_dropzone", {{"forceState", A::OptBool}}, cmd::toggle_floating_dropzone},
      {"set_popover_pinned", {{"pinned", A::Bool}}, cmd::set_popover_pinned},
      {"get_floating_dropzone_status", {}, cmd::get_floating_dropzone_status},
      {"compress_video",
       {{"inputPath", A::Text, true}, {"outputFolder", A::Text, true}, {"options", A::Json}},
       cmd::compress_video},
      {"cancel_video_compression", {{"jobId", A::OptText}}, cmd::cancel_video_compression},
      {"trim_video", {{"options", A::Json}}, cmd::trim_video},
      {"get_video_metadata", {{"filePath", A::Text, true}}, cmd::get_video_metadata},
      {"generate_thumbnail", {{"filePath", A::Text, true}}, cmd::generate_thumbnail},
      {"download_ffmpeg", {}, cmd::download_ffmpeg},
      {"check_ffmpeg", {}, cmd::check_ffmpeg},
      {"send_otp", {{"email", A::Text}}, cmd::send_otp},
      {"verify_otp", {{"email", A::Text}, {"otp", A::Text}}, cmd::verify_otp},
      {"check_login_status", {}, cmd::check_login_status},
      {"get_user_info", {}, cmd::get_user_info},
      {"logout", {}, cmd::logout},
      {"get_machine_info", {}, cmd::get_machine_info, true},
      {"get_platform", {}, cmd::get_platform},
      {"get_app_version", {}, cmd::get_app_version},
      {"is_store_build", {}, cmd::is_store_build},
      {"check_for_updates", {}, cmd::check_for_updates},
      {"download_update", {}, cmd::download_update},
      {"install_update", {}, cmd::install_update},
      {"show_notification", {{"options", A::Json}}, cmd::show_notification},
      {"open_external_url", {{"url", A::Text}}, cmd::open_external_url},
      {"submit_review", {{"reviewData", A::Json}}, cmd::submit_review},
      {"log_error", {{"errorData", A::Json}}, cmd::log_error},
      {"sync_errors", {}, cmd::sync_errors},
      {"get_insomnia_status", {}, cmd::get_insomnia_status},
      {"set_insomnia_enabled", {{"enabled", A::Bool}}, cmd::set_insomnia_enabled},
      {"get_proxy", {}, cmd::get_proxy},
      {"set_proxy", {{"proxyUrl", A::Text}}, cmd::set_proxy},
      {"get_compression_stats", {{"userId", A::OptText}}, cmd::get_compression_stats},
      {"get_compression_history", {{"userId", A::OptText}}, cmd::get_compression_history},
      {"get_batch_compression_history", {{"userId", A::OptText}}, cmd::get_batch_compression_history},
      {"rate_batch_compression",
       {{"batchId", A::Text}, {"rating", A::SmallNumber}, {"feedbackTag", A::OptText}, {"feedbackText", A::OptText}},
       cmd::rate_batch_compression},
      {"claim_anonymous_batches", {{"userId", A::Text}}, cmd::claim_anonymous_batches},
      {"sync_compression_analytics", {}, cmd::sync_compression_analytics},
      {"start_folder_watch", {{"config", A::Json}}, cmd::start_folder_watch},
      {"toggle_folder_watch", {{"watcherId", A::Text}, {"enabled", A::Bool}}, cmd::toggle_folder_watch},
      {"stop_folder_watch", {{"watcherId", A::Text}}, cmd::stop_folder_watch},
      {"list_folder_watchers", {}, cmd::list_folder_watchers},
      {"get_watcher_stats", {{"watcherId", A::Text}}, cmd::get_watcher_stats},
      {"get_clipboard_settings", {}, cmd::get_clipboard_settings},
      {"update_clipboard_settings", {{"settings", A::Json}}, cmd::update_clipboard_settings},
      {"check_clipboard_contents", {}, cmd::check_clipboard_contents},
      {"compress_clipboard_image", {{"options", A::Json}}, cmd::compress_clipboard_image},
  };
  return table;
}

}  // namespace qv
