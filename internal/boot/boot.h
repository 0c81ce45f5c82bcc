// Boot entries: restarting into another installed system once. This
// platform cannot choose what it starts next, so both operations refuse.
#pragma once

#include <string_view>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/errors/errors.h"

namespace qm::boot {

using Entry = client::Entry;

// No entries: "this machine doesn't let us choose what it starts next (it
// needs UEFI, on Windows or Linux)".
errors::Expected<std::vector<Entry>> List();

// "%q isn't a boot entry" unless the id is four hexadecimal digits; then the
// refusal of List.
errors::Expected<void> SetNext(std::string_view id);

}  // namespace qm::boot
