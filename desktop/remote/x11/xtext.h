// Text conversions for X properties: STRING is Latin-1, the rest UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace qm::remote {

std::string Latin1ToUTF8(std::string_view s);
// Characters outside Latin-1 become '?'.
std::string UTF8ToLatin1(std::string_view s);

}  // namespace qm::remote
