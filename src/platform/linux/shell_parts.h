#pragma once
// What the shell's own files share: the window (web_window.cpp), the page transport
// (shell_transport.cpp), drag and drop (drag_drop.cpp) and the shell itself (shell.cpp).
#include <webkit2/webkit2.h>

#include <string>

#include "core/result.h"

namespace qv::gtk {

class Shell;
class WebWindow;

// Whether `uri` lies under one of the origins whose top frame may invoke commands.
bool own_origin(const Shell& shell, const char* uri);
// Opens `uri` in the system's handler for it (GIO; thread-safe, may wait on the disk or D-Bus).
Status launch_uri(const std::string& uri);

// Main thread: the page's scripts and the invoke handler, into a window's new content manager.
void install_page_transport(WebWindow& window, WebKitUserContentManager* ucm);
// Main thread: files dragged from the desktop onto the window's view reach its page.
void connect_drag_drop(WebWindow& window);

}  // namespace qv::gtk
