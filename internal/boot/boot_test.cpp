#include "internal/boot/boot.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "internal/files/tempdir.h"

namespace qm::boot {
namespace {

// efibootmgr 17 (Debian 12) lists names only; 18 adds a tab and the device
// path. Inactive entries have no star.
const std::string kV17 =
    "BootCurrent: 0001\n"
    "Timeout: 1 seconds\n"
    "BootOrder: 0001,0000,0003,0002\n"
    "Boot0000* Windows Boot Manager\n"
    "Boot0001* debian\n"
    "Boot0002  UEFI: PXE IPv4 Intel(R) Ethernet Connection I219-V\n"
    "Boot0003* ubuntu\n";
const std::string kV18 =
    "BootCurrent: 000A\n"
    "Timeout: 0 seconds\n"
    "BootOrder: 000A,0000\n"
    "Boot0000* Windows Boot Manager\tHD(1,GPT,c3a1a8e2-5c4c-4c8e-9d2a-0c3b1d7e2f10,0x800,0x82000)/"
    "File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)57494e444f5753000100\n"
    "Boot000a* Fedora Linux\tHD(1,GPT,0f0e...,0x800,0x100000)/File(\\EFI\\fedora\\shimx64.efi)\n"
    "BootNext: 0000\n";

TEST(BootTest, ParsesEfibootmgr) {
  EXPECT_EQ(ParseEfibootmgr(kV17), (std::vector<Entry>{{"0000", "Windows Boot Manager", false},
                                                       {"0001", "debian", true},
                                                       {"0002", "UEFI: PXE IPv4 Intel(R) Ethernet Connection I219-V", false},
                                                       {"0003", "ubuntu", false}}));
  EXPECT_EQ(ParseEfibootmgr(kV18), (std::vector<Entry>{{"0000", "Windows Boot Manager", false},
                                                       {"000A", "Fedora Linux", true}}));
  EXPECT_TRUE(ParseEfibootmgr("").empty());
}

struct FirmwareTest : ::testing::Test {
  files::TempDir root;
  std::shared_ptr<command::FakeRunner> runner = std::make_shared<command::FakeRunner>();
  Firmware fw{runner, root.path()};
  void uefi() { ASSERT_TRUE(files::MkdirAll(root / "sys/firmware/efi", 0755)); }
};

TEST_F(FirmwareTest, WithoutUEFIBothRefuseAndNothingRuns) {
  const std::string noUEFI = "this machine doesn't let us choose what it starts next (it doesn't start through UEFI)";
  EXPECT_EQ(fw.List().error().message(), noUEFI);
  struct Case {
    std::string id, want;
  };
  for (const auto& c : {Case{"12345", R"("12345" isn't a boot entry)"}, Case{"00aF", noUEFI},
                        Case{"0x1", R"("0x1" isn't a boot entry)"}, Case{"a\"b\n", R"("a\"b\n" isn't a boot entry)"}}) {
    EXPECT_EQ(fw.SetNext(c.id).error().message(), c.want) << c.id;
  }
  EXPECT_TRUE(runner->Calls().empty());
}

TEST_F(FirmwareTest, ListsAndChoosesTheNextBoot) {
  uefi();
  runner->On({"efibootmgr"}, {.out = kV17});
  auto entries = fw.List();
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(entries->size(), 4u);

  ASSERT_TRUE(fw.SetNext("0003"));
  EXPECT_EQ(runner->Lines().back(), "efibootmgr --bootnext 0003");
  runner->On({"efibootmgr"}, {.out = kV18});
  ASSERT_TRUE(fw.SetNext("000a"));
  EXPECT_EQ(runner->Lines().back(), "efibootmgr --bootnext 000A");

  runner->Reset();
  runner->On({"efibootmgr"}, {.out = kV17});
  EXPECT_EQ(fw.SetNext("0009").error().message(), R"("0009" isn't a boot entry)");
  EXPECT_EQ(runner->Lines(), std::vector<std::string>{"efibootmgr"}) << "nothing set";

  runner->OnPrefix({"efibootmgr", "--bootnext"}, {.err = "Could not set BootNext: Read-only file system", .exitCode = 1});
  auto r = fw.SetNext("0000");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("choose the next boot: ")) << r.error().message();
}

TEST_F(FirmwareTest, EfibootmgrMissingOrFailing) {
  uefi();
  runner->On({"efibootmgr"}, {.startError = "executable file not found"});
  EXPECT_EQ(fw.List().error().message(),
            "choosing what this machine starts next needs efibootmgr (`apt install efibootmgr`)");
  runner->On({"efibootmgr"}, {.err = "EFI variables are not supported on this system.", .exitCode = 2});
  EXPECT_TRUE(fw.List().error().message().starts_with("read the boot entries: ")) << fw.List().error().message();
}

}  // namespace
}  // namespace qm::boot
