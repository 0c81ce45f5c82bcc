#include "internal/boot/boot.h"

#include <gtest/gtest.h>

namespace qm::boot {
namespace {

TEST(BootTest, EntriesRefuse) {
  const std::string uefi = "this machine doesn't let us choose what it starts next (it needs UEFI, on Windows or Linux)";
  EXPECT_EQ(List().error().message(), uefi);
  struct Case {
    std::string id, want;
  };
  for (const auto& c : {Case{"12345", R"("12345" isn't a boot entry)"}, Case{"00aF", uefi},
                        Case{"0x1", R"("0x1" isn't a boot entry)"}, Case{"a\"b\n", R"("a\"b\n" isn't a boot entry)"}}) {
    EXPECT_EQ(SetNext(c.id).error().message(), c.want) << c.id;
  }
}

}  // namespace
}  // namespace qm::boot
