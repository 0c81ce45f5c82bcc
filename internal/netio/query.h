// Members of a request target's query ("/path?a=1&b=x%20y").
#pragma once

#include <string>
#include <string_view>

namespace qm::netio {

// The first value of the query member `name`, percent-escapes and "+"
// decoded; "" when the member is absent, has no value, or the target does
// not parse.
std::string QueryValue(std::string_view target, std::string_view name);

}  // namespace qm::netio
