#include "internal/cli/align.h"

#include <algorithm>
#include <vector>

#include "internal/text/text.h"

namespace qm::cli {
namespace {

struct Cell {
  std::string_view text;
  std::size_t width = 0;
};

using Line = std::vector<Cell>;

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct Formatter {
  const std::vector<Line>& lines;
  bool lastLineOpen;  // the text did not end with a line break
  std::size_t padding;
  std::vector<std::size_t> widths;
  std::string out;

  void writeLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const Line& line = lines[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        out += line[j].text;
        if (j < widths.size() && widths[j] > line[j].width) out.append(widths[j] - line[j].width, ' ');
      }
      if (i + 1 < lines.size() || !lastLineOpen) out += '\n';
    }
  }

  // Lays out the lines [line0, line1) for the column widths.size(): each
  // run of lines that have a cell ended by a tab in that column is one block
  // with one width.
  void format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths.size();
    for (std::size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines[cur].size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      std::size_t width = 0;
      for (; cur < line1; ++cur) {
        if (column + 1 >= lines[cur].size()) break;
        width = std::max(width, lines[cur][column].width + padding);
      }
      widths.push_back(width);
      format(line0, cur);
      widths.pop_back();
      line0 = cur;  // lines[cur], if any, has no cell here: skipping it is safe
    }
    writeLines(line0, line1);
  }
};

}  // namespace

std::string AlignColumns(std::string_view text, std::size_t padding) {
  std::vector<Line> lines;
  bool lastLineOpen = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    lastLineOpen = end == std::string_view::npos;
    if (lastLineOpen) end = text.size();
    std::string_view row = text.substr(pos, end - pos);
    Line line;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = row.find('\t', start);
      std::string_view cell = row.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
      line.push_back({cell, runeCount(cell)});
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  Formatter f{lines, lastLineOpen, padding, {}, {}};
  f.format(0, lines.size());
  return std::move(f.out);
}

Table::Table(std::size_t columns, std::size_t rows) : widths_(columns, 0) {
  cells_.reserve(rows * columns * 12);
  ends_.reserve(rows * columns);
}

void Table::Cell(std::string_view cell) {
  std::size_t start = cells_.size();
  cells_ += text::Escape(cell);
  std::size_t width = runeCount(std::string_view(cells_).substr(start));
  std::size_t& widest = widths_[ends_.size() % widths_.size()];
  widest = std::max(widest, width);
  ends_.push_back({cells_.size(), width});
}

void Table::AppendTo(std::string& out) const {
  const std::size_t columns = widths_.size();
  out.reserve(out.size() + cells_.size() + ends_.size() / columns * (1 + 2 * columns));
  std::size_t start = 0;
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    out.append(cells_, start, ends_[i].end - start);
    start = ends_[i].end;
    const std::size_t column = i % columns;
    if (column + 1 < columns) out.append(widths_[column] + 2 - ends_[i].width, ' ');
    else out += '\n';
  }
}

std::string Row(std::initializer_list<std::string_view> cells) {
  std::string out;
  for (std::string_view cell : cells) {
    if (!out.empty()) out += '\t';
    out += text::Escape(cell);
  }
  out += '\n';
  return out;
}

}  // namespace qm::cli
