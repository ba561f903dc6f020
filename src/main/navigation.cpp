#include "main/navigation.h"

#include <algorithm>
#include <cctype>

namespace velmora::navigation {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse(std::string_view text) {
  Url url;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment and query are cut off first: neither may hold an authority or a path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (const auto sep = userinfo.find(':'); sep != std::string_view::npos) {
        url.user = std::string(userinfo.substr(0, sep));
        url.password = std::string(userinfo.substr(sep + 1));
      } else {
        url.user = std::string(userinfo);
      }
    }
    std::string_view host = authority;
    // A bracketed IPv6 host may contain colons; the port follows the closing bracket.
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
      host = authority.substr(0, port_colon);
      const std::string_view digits = authority.substr(port_colon + 1);
      if (!digits.empty()) {
        if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
          return std::nullopt;
        const int port = std::stoi(std::string(digits));
        if (port > 65535) return std::nullopt;
        url.port = port;
      }
    }
    url.host = lower(host);
  }
  url.path = std::string(rest);
  return url;
}

bool same_origin(const Url& a, const Url& b) {
  if (a.scheme != b.scheme) return false;
  if (a.host != b.host) return false;
  const auto port_a = a.port ? a.port : default_port(a.scheme);
  const auto port_b = b.port ? b.port : default_port(b.scheme);
  return port_a == port_b;
}

bool allowed(std::string_view text, const Url& origin, const std::optional<Url>& second) {
  const auto url = parse(text);
  if (!url) return false;
  if (!url->user.empty() || url->password) return false;
  if (url->path != "" && url->path != "/" && url->path != "/index.html") return false;
  if (url->query) return false;
  if (same_origin(*url, origin)) return true;
  return second && same_origin(*url, *second);
}

}  // namespace velmora::navigation
