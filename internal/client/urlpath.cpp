#include "internal/client/urlpath.h"

#include <cctype>

#include <fmt/format.h>

namespace qm::client {

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters that stand for themselves inside one path segment besides the
// unreserved ones (RFC 3986 pchar without "%").
bool segmentChar(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@':
      return true;
    default:
      return unreserved(c);
  }
}

}  // namespace

std::string pathSegment(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (segmentChar(c)) out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string queryValue(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) out += ch;
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace qm::client
