// The embedded front end as the web view receives it: lookup by request path, media types and
// the content-security policy sent with every page. No GTK here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/embedded_file.h"

namespace velmora::content {

// The policy of the main window: only our own origin for scripts, styles, images and fonts;
// connections only to the command channel; no plugins, no frames.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src ipc: ipc://localhost; object-src 'none'; frame-src 'none'";

// The origin allowed to read command answers.
inline constexpr std::string_view kAllowedOrigin = "velmora://localhost";

// The media type served for a file name, by extension ("application/octet-stream" otherwise).
std::string_view media_type(std::string_view path);

// The embedded file for a request path ("/" is "/index.html"); std::nullopt when there is none.
// Paths with "..", "//" or a NUL never match, whatever the bundle holds.
std::optional<EmbeddedFile> find(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace velmora::content
