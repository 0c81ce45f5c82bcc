// One segment of a URL path, percent-encoded: an id or a name placed in a
// request path or header, and read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::text {

// Letters, digits and "-._~!$&'()*+,;=:@" stay; every other byte becomes
// %XX (upper-case hexadecimal).
std::string EscapePathSegment(std::string_view s);
// The percent-decoding of one segment; none when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> UnescapePathSegment(std::string_view s);

}  // namespace qm::text
