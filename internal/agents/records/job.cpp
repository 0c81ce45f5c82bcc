#include "internal/agents/records/job.h"

#include <algorithm>

namespace qm::agents {

bool ValidKind(std::string_view kind) { return std::find(Kinds.begin(), Kinds.end(), kind) != Kinds.end(); }

std::chrono::seconds Job::TimeLimit() const {
  if (timeoutSeconds <= 0) return std::chrono::seconds(60);
  return std::chrono::seconds(std::min(timeoutSeconds, 600));
}

}  // namespace qm::agents
