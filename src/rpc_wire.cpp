// The wire form of messages: field readers, the encoder Vorn's peers agree on byte for byte, and
// the lenient line decoder. Pure functions, no locks.
#include "rpc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vorn {

namespace {

// The pointer reaches into m and is good only while m lives unchanged. A value that isn't an
// object reads like a missing key, so the readers built on this give their defaults instead of
// throwing.
const json* field(const json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  // Plain char may be signed, which would turn bytes from 0x80 up negative and break the range
  // checks.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // These bound the second byte only; later bytes have the full 0x80 to 0xBF. The narrowed cases
  // refuse overlong forms and code points above U+10FFFF: E0 80 80 fails because 0x80 is below
  // 0xA0.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is checked before any later byte is read, so a sequence cut off by the end of s
  // gives 0 without reading past it.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

// The output is valid UTF-8 whatever s holds. Non-ASCII text is otherwise copied as it is, not
// escaped.
void writeText(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control characters, and the HTML-special ones so a line can be embedded safely.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // Only one byte is given up, so decoding picks up again at the next: E2 followed by 'A'
      // gives one replacement and then the 'A'.
      out += replacement;
      i++;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older JavaScript takes for line ends
    // inside a string. The test n == 3 comes first, as it proves that the two later bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

namespace {

void writeFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {   // not representable; nothing sends such values
    out += "null";
    return;
  }
  // Fixed form is used only for zero and from 1e-6 to below 1e21, which bounds its length to well
  // under 64 characters; widening that range means checking this size again.
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out of the small-number test, or it would be written with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, r.ptr - buf);
  if (exp) {
    // e-07 -> e-7, as the peer writes it
    size_t e = t.find('e');
    // to_chars puts a sign after the 'e', so e + 2 keeps both: 1e21 stays 1e+21. The loop that
    // strips zeros leaves at least one digit.
    out.append(t.substr(0, e + 2));
    std::string_view digits = t.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(t);
  }
}

// Valid text comes back byte for byte, which decodeLine relies on to see whether anything changed.
// Each bad byte becomes three, so the result can outgrow the reserved size.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += replacement;
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

// A missing key, a value of another type and a real empty string all read the same to the caller.
std::string str(const json& m, std::string_view key) {
  const json* v = field(m, key);
  return v && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

double num(const json& m, std::string_view key) {
  const json* v = field(m, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

// Only a JSON true counts; 1 and "true" read as false.
bool boolean(const json& m, std::string_view key) {
  const json* v = field(m, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Elements keep their positions, since one that isn't a string becomes an empty string: ["a", 5,
// "b"] gives "a", "", "b".
std::vector<std::string> strs(const json& m, std::string_view key) {
  std::vector<std::string> out;
  const json* v = field(m, key);
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (const json& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

json list(const json& m, std::string_view key) {
  const json* v = field(m, key);
  return v && v->is_array() ? *v : json::array();
}

json object(const json& m, std::string_view key) {
  const json* v = field(m, key);
  return v && v->is_object() ? *v : json::object();
}

// Appends to out and calls itself for nested values, so the stack grows with the depth of j.
// Integers have their own cases because going through double would lose digits above 2^53.
void encodeInto(std::string& out, const json& j) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      break;
    case json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      break;
    case json::value_t::number_float:
      writeFloat(out, j.get<double>());
      break;
    case json::value_t::string:
      writeText(out, j.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& e : j) {
        if (!first) out += ',';
        first = false;
        encodeInto(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // std::map orders keys by unsigned bytes already.
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        writeText(out, it.key());
        out += ':';
        encodeInto(out, it.value());
      }
      out += '}';
      break;
    }
    case json::value_t::binary:
      out += "null";
      break;
  }
}

bool isUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string encode(const json& j) {
  std::string out;
  encodeInto(out, j);
  return out;
}

// Only counts opening brackets against closing ones, leaving it to the parser to judge whether
// they match. With a limit of 2, [[1]] passes and [[[1]]] fails at the third bracket.
bool shallow(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return true;
}

// The depth check runs before the parser sees the line. Failure is reported as a discarded value,
// never as a parse exception.
json decodeLine(std::string_view line) {
  if (!shallow(line)) return json(json::value_t::discarded);
  json j = json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) {
    // The parser refuses invalid UTF-8, so a failed line gets a second try with its bad bytes
    // replaced. If cleaning changed nothing, the same text would fail again and isn't parsed
    // twice.
    std::string clean = sanitizeUtf8(line);
    if (clean.size() != line.size() || clean != line) j = json::parse(clean, nullptr, false);
  }
  // A bare array or number is valid JSON but is refused too, so callers can look up keys in
  // whatever isn't discarded.
  if (!j.is_object()) return json(json::value_t::discarded);
  return j;
}

}  // namespace vorn
