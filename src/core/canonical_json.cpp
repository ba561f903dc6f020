#include "core/canonical_json.h"

#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

namespace velmora {

bool nested_too_deep(std::string_view text) {
  // Brackets inside strings do not nest; a string ends at the first quotation mark that no
  // backslash escapes. Nothing else of the grammar matters for the depth.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates) {
  if (nested_too_deep(text)) return Error::message(kJsonTooDeep);
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            repeated.empty()) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = duplicates == DuplicateKeys::kRefuse ? Json::parse(text.begin(), text.end(), watch)
                                                      : Json::parse(text.begin(), text.end());
    if (!repeated.empty()) return Error::message("nome di membro duplicato: " + repeated);
    return value;
  } catch (const Json::exception& e) {
    return Error::message(e.what());
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  // std::to_chars gives the shortest digits that read back to the same double; only their
  // placement is ours. Digits d1..dn with the value d1.d2..dn × 10^e, placed as follows:
  // plain decimals for 1e-5 <= |v| < 1e16, an exponent otherwise.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) std::abort();  // 64 bytes always hold a double
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e_pos + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point: 10^(point-1) <= v < 10^point
  if (digits == "0") {
    out += "0.0";
  } else if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
}

namespace {

void append_scalar(std::string& out, const Json& value) {
  char buffer[32];
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>()).ptr);
      return;
    case Json::value_t::number_unsigned:
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>()).ptr);
      return;
    case Json::value_t::number_float:
      append_json_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    default:  // null; binary and discarded values never come out of the reader
      out += "null";
      return;
  }
}

}  // namespace

// Iterative on purpose: an accepted document may carry arbitrarily deep members that no rule
// reads, and a recursive writer would overflow the stack on them.
void append_canonical_json(std::string& out, const Json& value) {
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> stack;
  const auto begin = [&](const Json& item) {
    if (item.is_object()) {
      out.push_back('{');
      stack.push_back({&item, item.cbegin()});
    } else if (item.is_array()) {
      out.push_back('[');
      stack.push_back({&item, item.cbegin()});
    } else {
      append_scalar(out, item);
    }
  };
  begin(value);
  while (!stack.empty()) {
    Open& top = stack.back();
    const Json& container = *top.container;
    if (top.next == container.cend()) {
      out.push_back(container.is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (top.next != container.cbegin()) out.push_back(',');
    // Object members come in ascending byte order of their keys (std::map).
    if (container.is_object()) {
      append_json_string(out, top.next.key());
      out.push_back(':');
    }
    const Json& item = *top.next;
    ++top.next;
    begin(item);  // may grow the stack: `top` is not used after this
  }
}

std::string canonical_json(const Json& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

}  // namespace velmora
