# Writes OUT: a C++ source with one byte array per file of FILES (paths
# relative to ROOT) and the table qm::desktop::detail::kAssets.
cmake_minimum_required(VERSION 3.25)
list(SORT FILES)
set(arrays "")
set(rows "")
set(i 0)
foreach(f ${FILES})
  file(RELATIVE_PATH rel ${ROOT} ${f})
  get_filename_component(ext ${f} LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(mime "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  else()
    set(mime "application/octet-stream")
  endif()
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char file${i}[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"${rel}\", \"${mime}\", {file${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from desktop/frontend by desktop/assets/embed.cmake; do not edit.
#include \"desktop/assets/assets.h\"

namespace qm::desktop::detail {
namespace {
${arrays}}  // namespace

extern const Asset kAssets[] = {
${rows}};
extern const std::size_t kAssetCount = ${i};

}  // namespace qm::desktop::detail
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
