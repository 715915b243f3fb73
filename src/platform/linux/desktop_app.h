#pragma once

namespace qv {
// Builds and runs the desktop shell; returns the exit code when the event loop ends.
int run_desktop_app(int argc, char** argv);
}  // namespace qv
