// Column alignment of tab-separated cells: every cell that a tab ends is
// padded with blanks to the widest cell of its column plus the padding; the
// text after a line's last tab is written as it stands. A column runs over
// consecutive lines that have a cell in it, so a line with fewer cells (a
// blank line, a note) ends the columns it lacks.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm::cli {

// The text with its tab-separated cells aligned; widths count characters
// (UTF-8), not bytes.
std::string AlignColumns(std::string_view text, std::size_t padding = 2);

// One line for AlignColumns: the cells escaped with text::Escape (a tab or
// line break inside a peer's name would otherwise start a cell or a line of
// its own), joined by tabs, and a line break.
std::string Row(std::initializer_list<std::string_view> cells);

// A table whose rows all have every column, laid out as AlignColumns lays
// out their Row lines (each cell escaped, every column but the last padded
// to its widest cell plus 2), for thousands of rows: the cells are kept in
// one text instead of a line and a cell list each.
class Table {
 public:
  Table(std::size_t columns, std::size_t rows);
  // The next cell, row after row.
  void Cell(std::string_view cell);
  void AppendTo(std::string& out) const;

 private:
  struct End {
    std::size_t end;    // in cells_
    std::size_t width;  // in characters
  };
  std::vector<std::size_t> widths_;
  std::string cells_;
  std::vector<End> ends_;
};

}  // namespace qm::cli
