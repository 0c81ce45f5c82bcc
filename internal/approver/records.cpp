#include "internal/approver/records.h"

namespace qm::approver {

Key MakeKey(jsonx::Bytes publicKey, std::string format) { return Key{std::move(publicKey), std::move(format)}; }

}  // namespace qm::approver
