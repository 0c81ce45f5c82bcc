#include "cmd/corvale-tray/icons.h"

#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "internal/files/tempdir.h"

namespace qm::tray {
namespace {

namespace fs = std::filesystem;

struct Pixels {
  cairo_surface_t* s = nullptr;
  explicit Pixels(const std::string& png) {
    struct Reader {
      const std::string* png;
      std::size_t at = 0;
    } r{&png};
    s = cairo_image_surface_create_from_png_stream(
        [](void* c, unsigned char* out, unsigned int n) {
          auto* rd = static_cast<Reader*>(c);
          if (rd->png->size() - rd->at < n) return CAIRO_STATUS_READ_ERROR;
          std::memcpy(out, rd->png->data() + rd->at, n);
          rd->at += n;
          return CAIRO_STATUS_SUCCESS;
        },
        &r);
  }
  ~Pixels() { cairo_surface_destroy(s); }
  // {r, g, b, a} of an opaque or clear pixel (cairo keeps them premultiplied).
  std::array<int, 4> at(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    std::uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return {int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff), int(v >> 24)};
  }
};

TEST(TrayIcons, TheMarkInTheBrandColourAndTheSameShapeInGrey) {
  auto colour = MarkPNG(kBrand[0], kBrand[1], kBrand[2]);
  auto grey = MarkPNG(kGrey[0], kGrey[1], kGrey[2]);
  ASSERT_TRUE(colour && grey);
  Pixels c(*colour), g(*grey);
  ASSERT_EQ(cairo_surface_status(c.s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(c.s), 64);
  EXPECT_EQ(cairo_image_surface_get_height(c.s), 64);
  using P = std::array<int, 4>;
  EXPECT_EQ(c.at(32, 6), (P{0xfd, 0x41, 0x01, 255})) << "the square above the shield";
  EXPECT_EQ(c.at(32, 36), (P{0xfd, 0x41, 0x01, 255})) << "inside the shield";
  EXPECT_EQ(c.at(1, 1), (P{0, 0, 0, 0})) << "a rounded corner";
  EXPECT_EQ(c.at(32, 16)[3], 0) << "the shield's outline is cut out";
  EXPECT_EQ(g.at(32, 36), (P{138, 136, 134, 255}));
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) ASSERT_EQ(c.at(x, y)[3], g.at(x, y)[3]) << x << "," << y;
}

TEST(TrayIcons, FolderIsFreshAndPrivateWhateverWasPlantedBeside) {
  files::TempDir base, elsewhere;
  // What another user of a shared /tmp could leave under a name of ours.
  std::string planted = base / ("corvale-tray-" + std::to_string(::getuid()));
  fs::create_directory_symlink(elsewhere.path(), planted);
  auto dir = MakeIconDir(base.path());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_NE(*dir, planted);
  EXPECT_EQ(fs::path(*dir).parent_path(), fs::path(base.path()));
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_TRUE(WriteIcon(*dir, "corvale-tray-grey.png", "png"));
  EXPECT_EQ(files::ReadFile(*dir + "/corvale-tray-grey.png").value_or(std::nullopt), "png");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // A link swapped in for an icon is not written through.
  fs::create_symlink(elsewhere / "x", *dir + "/corvale-tray-colour.png");
  EXPECT_FALSE(WriteIcon(*dir, "corvale-tray-colour.png", "png"));
  EXPECT_FALSE(fs::exists(elsewhere / "x"));

  RemoveIconDir(*dir);
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_TRUE(fs::exists(elsewhere.path()));

  EXPECT_FALSE(MakeIconDir(base / "missing"));
}

}  // namespace
}  // namespace qm::tray
