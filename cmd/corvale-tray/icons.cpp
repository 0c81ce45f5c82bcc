#include "cmd/corvale-tray/icons.h"

#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/files/fd.h"
#include "internal/files/files.h"

namespace qm::tray {

namespace {

constexpr int kSize = 64;

// The shield of the header's mark, in its 24-unit drawing box.
void shield(cairo_t* cr) {
  cairo_move_to(cr, 12, 3);
  cairo_line_to(cr, 19, 7);
  cairo_line_to(cr, 19, 12);
  cairo_curve_to(cr, 19, 16.4, 16, 20, 12, 21);
  cairo_curve_to(cr, 8, 20, 5, 16.4, 5, 12);
  cairo_line_to(cr, 5, 7);
  cairo_close_path(cr);
}

cairo_status_t appendPNG(void* out, const unsigned char* data, unsigned int n) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

errors::Expected<std::string> MarkPNG(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(s);
  // The header's mark: an 18-unit square with corners of 5, the shield
  // 12 units wide in its middle.
  const double unit = kSize / 18.0;
  const double radius = 5 * unit;
  cairo_new_sub_path(cr);
  cairo_arc(cr, kSize - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, kSize - radius, kSize - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, kSize - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
  cairo_fill(cr);
  cairo_save(cr);
  cairo_translate(cr, 3 * unit, 3 * unit);
  cairo_scale(cr, 12 * unit / 24, 12 * unit / 24);
  shield(cr);
  cairo_restore(cr);
  cairo_set_line_width(cr, 2 * 12 * unit / 24);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_status_t st = cairo_surface_write_to_png_stream(s, appendPNG, &png);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return errors::Fail("draw the tray icon: {}", cairo_status_to_string(st));
  return png;
}

errors::Expected<std::string> MakeIconDir(const std::string& base) {
  std::string dir = base + "/corvale-tray-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return errors::FailErrno(errno, "make a folder for the tray's icons in " + base);
  if (auto ok = files::CheckOwnedDir(dir, S_IWGRP | S_IWOTH); !ok) {
    ::rmdir(dir.c_str());
    return std::unexpected(ok.error());
  }
  return dir;
}

errors::Expected<void> WriteIcon(const std::string& dir, const std::string& name, const std::string& bytes) {
  files::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return errors::FailErrno(errno, "open " + dir);
  files::Fd f(::openat(d.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return errors::FailErrno(errno, "create " + dir + "/" + name);
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(f.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::FailErrno(errno, "write " + dir + "/" + name);
    off += static_cast<std::size_t>(n);
  }
  return {};
}

void RemoveIconDir(const std::string& dir) {
  files::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return;
  if (DIR* list = ::fdopendir(::dup(d.get()))) {
    while (dirent* e = ::readdir(list)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") ::unlinkat(d.get(), n.c_str(), 0);
    }
    ::closedir(list);
  }
  ::rmdir(dir.c_str());
}

}  // namespace qm::tray
