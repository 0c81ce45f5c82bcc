// Secrets that guard a loopback route ("?token=..."): made from the secure
// random source and compared in constant time.
#pragma once

#include <string>
#include <string_view>

namespace qm::netio {

// 32 lower-case hex digits from 16 random bytes; "" when the random source
// fails.
std::string NewToken();

// Whether a presented token equals the expected one, in time that does not
// depend on where they differ; an empty expected token matches nothing.
bool SameToken(std::string_view presented, std::string_view expected);

}  // namespace qm::netio
