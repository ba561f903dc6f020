/*
 * Decides whether a link may leave the window and in which spelling. Cheap checks on length and
 * characters come first, then GLib parses the text, and the scheme rules run on the parsed parts.
 */
#include "platform/external_link.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace velmora::platform {
namespace {

constexpr std::size_t kMostBytes = 4096;

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct TextFree {
  void operator()(char* text) const { g_free(text); }
};

}  // namespace

std::optional<std::string> external_link(std::string_view text) {
  if (text.empty() || text.size() > kMostBytes) return std::nullopt;
  // Spaces and control characters have no place in an address; letting the parser guess at them
  // is how one link turns into another.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  // GLib reads up to a NUL; one inside the text was refused above, so the copy is parsed whole.
  const std::string owned(text);
  if (!g_utf8_validate(owned.c_str(), static_cast<gssize>(owned.size()), nullptr)) return std::nullopt;
  // The encoded flag keeps percent escapes as written, so "caf%C3%A8" comes back unchanged.
  std::unique_ptr<GUri, UriFree> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  const bool web = g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0;
  const bool mail = g_ascii_strcasecmp(scheme, "mailto") == 0;
  if (web && (host == nullptr || *host == '\0')) return std::nullopt;
  // In a mailto address the recipient is the path.
  if (mail && *g_uri_get_path(uri.get()) == '\0') return std::nullopt;
  if (!web && !mail) return std::nullopt;
  std::unique_ptr<char, TextFree> written(g_uri_to_string(uri.get()));
  return std::string(written.get());
}

}  // namespace velmora::platform
