// Escaping of values put into a coordination URL: ids go in as one path
// segment, query values as form values, so that no id can add segments or
// parameters of its own.
#pragma once

#include <string>
#include <string_view>

namespace qm::client {

// Every byte but the unreserved characters and the sub-delimiters a path
// segment allows is percent-encoded, "/" and "?" included.
std::string pathSegment(std::string_view s);
// A query value: blanks become "+", every byte but the unreserved
// characters is percent-encoded.
std::string queryValue(std::string_view s);

}  // namespace qm::client
