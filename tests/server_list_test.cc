// The further update servers listed in the machine store, and the choice of the fastest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace end_to_end {
namespace {

std::uint32_t Dotted(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                 static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

class ServerListTest : public LauncherTest {
 protected:
  std::string edition1_ = ReadFile(BuiltProgram("Brindle.dll"));
  std::string edition2_ = ReadFile(PortalVariant("Brindle-edition2.dll"));
};

// The default server is unreachable; the store's second entry is a live server that offers
// edition 2. Edition 2 runs exactly when the launcher took that entry from the list.
TEST_F(ServerListTest, TakesWholeEntriesOfAListWithinItsCountOnly) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& live = StartServer();
  const std::string entries = StoreServerEntry(Dotted(kOtherDeadAddress), 60003) +
                              StoreServerEntry(live.AddressNetworkOrder(), 60003) +
                              StoreServerEntry(Dotted(kOtherDeadAddress), 1);
  const struct {
    std::uint32_t count;
    std::size_t bytes;
    bool liveListed;
  } cases[] = {
      {3, 16, true},                              // two whole entries
      {3, 20, true},                              // two entries and four bytes that are ignored
      {2, 24, false},                             // the value is longer than the list it announces
      {1, 16, false},                             // the live server is beyond the count
      {0, 16, false}, {256, 16, false}, {0xFFFFFFFFu, 16, false},  // counts out of range
  };
  for (const auto& c : cases) {
    InstallLocal(edition1_);
    WriteStoreDword(u"NumServers", c.count);
    WriteStoreBinary(u"Servers", entries.substr(0, c.bytes));
    const RunResult run = RunLauncher(kDeadAddress);
    EXPECT_EQ(run.exitStatus, 0) << c.count << "/" << c.bytes << ": " << run.err;
    EXPECT_EQ(run.out, c.liveListed ? kEdition2Ran : kEdition1Ran) << c.count << " entries in " << c.bytes << " bytes";
  }
}

TEST_F(ServerListTest, ADamagedStoreIsIgnoredAndTheDefaultServerServes) {
  InstallLocal(edition1_);
  Serve(edition2_);
  ServerProcess& server = StartServer();
  const std::string key = "\"PublisherKey\"=hex:" + [this] {
    std::string hex;
    char byte[4];
    for (unsigned char b : publisher_->PublicKey()) {
      std::snprintf(byte, sizeof byte, "%02x,", b);
      hex += byte;
    }
    hex.pop_back();
    return hex;
  }();
  // The list's value is cut in the middle of a line; the key above it still reads.
  ASSERT_TRUE(WriteFile(registry_ + "/HKEY_LOCAL_MACHINE.reg",
                        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery]\n" +
                            key + "\n\"NumServers\"=dword:00000002\n\"Servers\"=hex:7f,00,04,fa,63,ea,00,00,7f,0"));
  const RunResult run = RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition2Ran);
}

TEST_F(ServerListTest, AFasterDefaultServerKeepsItsPlace) {
  InstallLocal(edition1_);
  const std::string slowFolder = root_.PathUtf8(u"slow");
  root_.Folder(u"slow");
  root_.Folder(u"slow/Brindle");
  Serve(edition1_, true, slowFolder);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& fast = StartServer();
  ServerProcess& slow = StartServer({"--fault-delay", "400"}, slowFolder);
  WriteStoreDword(u"NumServers", 1);
  WriteStoreBinary(u"Servers", StoreServerEntry(slow.AddressNetworkOrder(), 60003));

  const RunResult run = RunLauncher(fast.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition2Ran);
  EXPECT_EQ(slow.Log().find("CRC "), std::string::npos) << slow.Log();
}

}  // namespace
}  // namespace end_to_end
