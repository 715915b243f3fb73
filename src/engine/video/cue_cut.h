#pragma once
// Subtitle cues cut to one stretch of a video, as a trim writes them.
#include <string>

namespace qv {

// SubRip text cut to the cues that show between `start` and `start + duration`,
// each held within that stretch and moved so that the stretch starts at 0.
std::string cut_subrip(const std::string& srt, double start, double duration);
// ASS text cut the same way: the script's header and styles as they are, each event that shows
// in the stretch held within it and moved.
std::string cut_ass(const std::string& ass, double start, double duration);

}  // namespace qv
