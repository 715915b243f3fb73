/*
 * Decodes an image file, converts it to RGBA8 and puts the pixels on the clipboard.
 */
#include "commands/clipboard/copy_file.h"

#include <sys/stat.h>
#include <utility>

#include "command_arg_readers.h"
#include "engine/codecs/codecs.h"

namespace qv::cmd {

CommandOutcome copy_file_to_clipboard(const CommandRequest& req) {
  const std::string path = cmd_args::CopyFileToClipboard::from(req).file_path;
  // Failures are returned as an ordinary JSON answer, so the caller has to look at `success`.
  auto fail = [](const std::string& text) { return json{{"error", text}, {"success", false}}; };
  struct stat st {};
  // stat only tests that the path exists; a folder passes here and is left to the decoder.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return fail("File does not exist");
  auto decoded = decode_image_file(path);
  if (!decoded) return fail(decoded.error());
  if (decoded->empty()) return fail("The image has no pixels");
  DecodedImage rgba = to_rgba8(*decoded);
  RgbaImage8 image;
  image.width = rgba.width;
  image.height = rgba.height;
  image.pixels.assign(rgba.data.begin(), rgba.data.end());
  if (!req.app) return fail("The clipboard is not available");
  Status s = req.app->clipboard_write_image(std::move(image));
  if (!s) return fail(s.error());
  return json{{"success", true}};
}

}  // namespace qv::cmd
