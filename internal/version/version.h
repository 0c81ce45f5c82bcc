// The program's name and version, held in one place.
#pragma once

#include <string_view>

namespace qm::version {

// The version sent to the coordination server and shown by `version`.
inline constexpr std::string_view kVersion = "0.8.23";
// The name the command line gives itself in every message and usage line.
inline constexpr std::string_view kProgramName = "quillmere";

}  // namespace qm::version
