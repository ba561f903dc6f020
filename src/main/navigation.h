// The navigation rule of the main window: which URLs the web view may load.
//
// Only the application's own page may be shown: its origin, with the root path or
// "/index.html", without credentials and without a query. Everything else is refused, so a
// link, a form or a script in the page can never take the window to other content.
// Thread rules: pure functions; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::navigation {

// The origin the embedded front end is served under.
inline constexpr std::string_view kApplicationOrigin = "velmora://localhost/";

// The parts of an absolute hierarchical URL ("scheme://authority/path?query#fragment") that
// the rule looks at. Absent parts are std::nullopt; present but empty parts are "".
struct Url {
  std::string scheme;  // lower-cased
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> host;  // lower-cased
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses `text`; std::nullopt when it is not an absolute URL with a scheme or its port is not
// a number in 0..65535.
std::optional<Url> parse(std::string_view text);

// The default port of a scheme with a well-known one (http, https, ws, wss, ftp), else none.
std::optional<int> default_port(std::string_view scheme);

// Scheme, host and port (absent ports replaced by the scheme's default) are equal.
bool same_origin(const Url& a, const Url& b);

// true when the window may navigate to `url`: no user name or password, path "", "/" or
// "/index.html", no query (even an empty one), and the same origin as `origin` or, when given,
// as `second`. A URL that does not parse is refused.
bool allowed(std::string_view url, const Url& origin, const std::optional<Url>& second = std::nullopt);

}  // namespace velmora::navigation
