#pragma once
// The page's own origin (the embedded asset set) and the `media` scheme.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "startup/assets.h"

namespace qv::gtk {

inline constexpr const char* kAppScheme = "quorvane";
inline constexpr const char* kAppOrigin = "quorvane://app";
inline constexpr const char* kMediaScheme = "media";

// Registers both schemes on the context (before any view loads). `is_ours`
// tells whether a request's web view is one of the program's windows.
void register_schemes(WebKitWebContext* context, const EmbeddedAssetSet* assets,
                      std::function<bool(WebKitWebView*)> is_ours);

}  // namespace qv::gtk
