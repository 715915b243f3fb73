#pragma once
// What an FFmpeg run may read: the one file it is named, through a reader (demuxer) of the media
// the program means to read. Left to choose by content, FFmpeg would also take a playlist, a
// concat script or a numbered picture sequence, each of which opens other files of the user's
// (any video they can read would end up in an output). So a probe lets FFmpeg choose only among
// the allowed readers, and every later run of that file names the reader the probe found (-f);
// the protocols are file and pipe alone, so nothing reaches another file or the network.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Which readers a run may choose from: the containers of the video extensions and the sound
// formats the formats table lists, or the pictures the image routes hand FFmpeg.
enum class InputKind { Video, Image };

// The readers FFmpeg may choose for a file of `kind`, comma-separated as -format_whitelist takes them.
std::string_view allowed_readers(InputKind kind);

// Whether `reader` (one of FFmpeg's names for a demuxer, "mov") may read a file of `kind`: one of
// those, or for a picture the pipe reader (image2pipe), which only a run names.
bool reader_allowed(InputKind kind, std::string_view reader);

// The reader a second run names where FFmpeg refused `refused` for a picture: the pipe reader where
// FFmpeg chose its pattern reader (image2, which takes numbered sequences and patterns of names) by
// the name's extension alone; empty for every other reader, which stays refused.
std::string_view second_reader(InputKind kind, std::string_view refused);

// The options that stand right before "-i" of the input: the protocols file and pipe only, and the
// reader a probe named (-f) when it is allowed, else FFmpeg's own choice held to the allowed ones.
std::vector<std::string> input_reader_options(InputKind kind, std::string_view reader = {});

// "-i" and `input`, those options ahead of them.
std::vector<std::string> guarded_input(InputKind kind, const std::string& input, std::string_view reader = {});

// The same options put before the first "-i" that names `input` in an argument list built elsewhere;
// a list that has none is left as it is.
void guard_input_in(std::vector<std::string>& args, const std::string& input, InputKind kind,
                    std::string_view reader = {});

// From FFmpeg's stderr: the reader it opened the first input with, by the first of its names
// ("Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '...'" gives "mov"); empty when it opened none.
std::string opened_reader(std::string_view stderr_text);

// The reader FFmpeg chose for the content and refused as not allowed
// ("[hls @ 0x55d0] Format not on whitelist '...'" gives "hls"); empty when none.
std::string refused_reader(std::string_view stderr_text);

// The user's line for a file whose content only a refused reader takes:
// "The file is not a video this program reads (it is a playlist)."
std::string not_media_text(InputKind kind, std::string_view reader);

// Whether `text` is, or ends with, such a line.
bool says_not_media(std::string_view text);

}  // namespace qv
