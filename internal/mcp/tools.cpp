// The tool table and the texts the server gives agents.
#include "internal/mcp/tools.h"

namespace qm::mcp {

using nlohmann::json;

const json& ToolTable() {
  static const json table = [] {
    const json machine = {{"type", "string"},
                          {"description", "Machine name or address (list_machines). Leave out for this computer."}};
    const json reason = {{"type", "string"},
                         {"description",
                          "Why, in a sentence the person allowing it understands (e.g. \"Sync the clock: it's 9 hours "
                          "ahead\")."}};
    const json looking = {{"readOnlyHint", true}, {"openWorldHint", false}};
    const json changing = {{"readOnlyHint", false}, {"destructiveHint", true}, {"openWorldHint", false}};
    const json path = {{"type", "string"}, {"description", "Full path on that computer."}};
    auto tool = [](std::string name, std::string title, std::string description, json properties,
                   std::vector<std::string> required, json annotations) {
      json schema = {{"type", "object"}, {"properties", std::move(properties)}};
      if (!required.empty()) schema["required"] = required;
      return json{{"name", std::move(name)},
                  {"title", std::move(title)},
                  {"description", std::move(description)},
                  {"inputSchema", std::move(schema)},
                  {"annotations", std::move(annotations)}};
    };
    json t = json::array();
    t.push_back(tool("list_machines", "Your machines",
                     "This computer and its owner's other computers, with their addresses and whether they're online, "
                     "and what the workspace lets agents do.",
                     json::object(), {}, looking));
    t.push_back(tool("machine_info", "Machine details",
                     "What a computer is, read from it: OS and build, model, uptime, memory, disks and free space, its "
                     "clock and time zone, who's signed in, recent updates. Runs without asking.",
                     {{"machine", machine}}, {}, looking));
    t.push_back(tool(
        "run_command", "Run a command",
        "Runs a command on a computer as its Quillmere service: administrator in PowerShell on Windows, root in sh on "
        "macOS and Linux. Waits until an owner or admin allows it in the dashboard, then returns the output. Prefer "
        "commands that finish on their own; nothing interactive.",
        {{"machine", machine},
         {"command", {{"type", "string"}, {"description", "The command: PowerShell on Windows, sh on macOS/Linux."}}},
         {"reason", reason},
         {"timeoutSeconds",
          {{"type", "integer"}, {"minimum", 1}, {"maximum", 600}, {"description", "Stop it after this long (default 60)."}}}},
        {"command", "reason"}, changing));
    t.push_back(tool("read_file", "Read a file",
                     "Reads a text file on a computer (up to 1 MB): a log, a config. Waits until the person allows it.",
                     {{"machine", machine}, {"path", path}, {"reason", reason}}, {"path", "reason"}, looking));
    t.push_back(tool("write_file", "Write a file",
                     "Replaces a file's contents on a computer (or creates it), up to 1 MB of text. Read it first and "
                     "change only what's needed. Waits until the person allows it; they see the new contents.",
                     {{"machine", machine},
                      {"path", path},
                      {"content", {{"type", "string"}, {"description", "The whole new contents."}}},
                      {"reason", reason}},
                     {"path", "content", "reason"}, changing));
    return t;
  }();
  return table;
}

const std::string_view kInstructions =
    "Quillmere connects this computer to its owner's other computers, privately. These tools work on those computers "
    "directly: their output never goes through a server.\n\nStart with list_machines. machine_info reads what a "
    "computer is (system, disks, memory, clock). run_command, read_file and write_file wait (up to 5 minutes) until "
    "an owner or admin allows each one in the Quillmere dashboard (Connect your agent, or the bell), so first tell "
    "them what you're about to do, why, and where to allow it, and give a clear reason. Check the result before "
    "saying it worked. If a request is denied, don't retry it unchanged.";

}  // namespace qm::mcp
