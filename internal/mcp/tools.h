// The tools the server offers, in the order tools/list gives them, and its
// instructions for agents.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::mcp {

const nlohmann::json& ToolTable();
extern const std::string_view kInstructions;

}  // namespace qm::mcp
