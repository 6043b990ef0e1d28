// A downloaded library replaces the local one only when the publisher's signature over it checks
// out; every other case keeps the old library and says why in the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/startup_settings.h"
#include "tests/end_to_end.h"

namespace end_to_end {
namespace {

// Offers edition 2 to the launcher and breaks the signature check at one point per case: the key
// in the store, the signature file, or the bytes it covers. Cases with edition 1 installed prepare
// the served folder and the store, then hand the expected log reason to ExpectRefused. The last
// case has no old library to keep, so it starts the server and the launcher itself and checks the
// outcome directly.
class PublisherSignatureTest : public LauncherTest {
 protected:
  // Edition 1 installed and edition 2 offered: the update must be refused for the reason given.
  void ExpectRefused(const std::string& reason) { ExpectUpdateRefused(edition1_, edition2_, reason); }

  std::string edition1_ = ReadFile(BuiltProgram("Brindle.dll"));
  std::string edition2_ = ReadFile(PortalVariant("Brindle-edition2.dll"));
};

TEST_F(PublisherSignatureTest, WithoutAPublisherKeyNoLibraryIsTrusted) {
  // The store is left without a key, which means no key at all only if the launcher has none built
  // in.
  if (BuiltInPublisherKey()) GTEST_SKIP() << "this launcher was built with a publisher key";
  Serve(edition2_);
  ExpectRefused("no publisher key");
}

TEST_F(PublisherSignatureTest, AKeyOfTheWrongLengthCountsAsNoKey) {
  Serve(edition2_);
  WriteStoreBinary(u"PublisherKey", publisher_->PublicKey().substr(0, 64));
  ExpectRefused("no publisher key");
}

TEST_F(PublisherSignatureTest, ALibraryWithoutASignatureFileIsRefused) {
  Serve(edition2_, false);
  TrustPublisher();
  ExpectRefused("no signature file");
}

TEST_F(PublisherSignatureTest, ASignatureOfOtherBytesIsRefused) {
  Serve(edition1_);
  // Serve has to come first: this overwrite then swaps the library alone and leaves the signature
  // that no longer fits.
  ASSERT_TRUE(WriteFile(ServedLibraryPath(), edition2_));  // edition 1's signature beside edition 2
  TrustPublisher();
  ExpectRefused("bad signature");
}

TEST_F(PublisherSignatureTest, ASignatureByAnotherKeyIsRefused) {
  Serve(edition2_);
  root_.Folder(u"other-publisher");
  const Publisher other(root_.PathUtf8(u"other-publisher"));
  ASSERT_TRUE(other.Ready());
  // The signature stays valid under publisher_'s key; the store just names another publisher's.
  WriteStoreBinary(u"PublisherKey", other.PublicKey());
  ExpectRefused("bad signature");
}

TEST_F(PublisherSignatureTest, ASignatureWithBytesAfterItsDerIsRefused) {
  Serve(edition2_);
  const std::string signature = ReadFile(ServedLibraryPath() + ".sig");
  // 0x30 is the tag that opens a DER SEQUENCE, so the newline added below is the only flaw in the
  // file.
  ASSERT_EQ(signature.substr(0, 1), "\x30");
  ASSERT_TRUE(WriteFile(ServedLibraryPath() + ".sig", signature + "\n"));
  TrustPublisher();
  ExpectRefused("bad signature");
}

TEST_F(PublisherSignatureTest, AFreshInstallOfAnUnsignedLibraryEndsWithoutALibrary) {
  Serve(edition2_, false);
  TrustPublisher();
  ServerProcess& server = StartServer();
  const RunResult run = RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  // With no old library to fall back on, the refused download leads on to a failed load, hence two
  // boxes.
  EXPECT_EQ(Boxes(run.err), (std::vector<std::string>{"Error downloading Brindle files", "Failed to load Brindle.DLL"}));
  EXPECT_FALSE(FileExists(LocalLibrary()));
  EXPECT_TRUE(InOrder(LogMessages(), {"Signature check failed (" + kServed + "): no signature file",
                                      "Download error (" + kServed + ")", "Failed to load DLL. Client ended"}));
}

}  // namespace
}  // namespace end_to_end
