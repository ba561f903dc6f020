// Links the user opens outside the window (Ctrl+click in a text): only web pages and mail
// addresses, each read by GLib's URI parser, never a file, a program or another scheme handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The link as the desktop should get it when `text` is an http or https address with a host, or
// a mailto address with a recipient; nothing otherwise (other schemes, relative or malformed
// addresses, control characters, over 4096 bytes).
std::optional<std::string> external_link(std::string_view text);

}  // namespace velmora::platform
