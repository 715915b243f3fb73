#pragma once
// How WebKit draws the page. It composites the page's layers through GL; where no GPU can be
// reached, Mesa's software GL does that on the processor for the whole window, frame after
// frame: an idle page with one running animation keeps about five cores busy, and the frame that
// brings a new layer (a dialog, the progress overlay) takes hundreds of milliseconds. Drawn
// without compositing, the same page is idle when nothing changes.
#include <string>

namespace qv {

// True when `dri_dir` holds a DRM render node this process may open for reading and writing:
// without one, Mesa renders in software.
bool gpu_reachable(const std::string& dri_dir);

// Whether the page's windows composite their layers through GL: only when a GPU can be
// reached. Decided on the first call, which logs the choice when it is no.
bool web_compositing_wanted();

}  // namespace qv
