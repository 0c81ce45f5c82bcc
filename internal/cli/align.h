// Column alignment of tab-separated cells: every cell that a tab ends is
// padded with blanks to the widest cell of its column plus the padding; the
// text after a line's last tab is written as it stands. A column runs over
// consecutive lines that have a cell in it, so a line with fewer cells (a
// blank line, a note) ends the columns it lacks.
#pragma once

#include <string>
#include <string_view>

namespace qm::cli {

// The text with its tab-separated cells aligned; widths count characters
// (UTF-8), not bytes.
std::string AlignColumns(std::string_view text, std::size_t padding = 2);

}  // namespace qm::cli
