// orrery-server --make-exchange-key as an operator runs it: the key's length, the warning for keys
// that Base-provider clients cannot import, and lengths that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text_encoding.h"
#include "support/scratch_folder_for_test.h"
#include "tests/end_to_end.h"

namespace end_to_end {
namespace {

TEST(ExchangeKeyCommandTest, MakesA1024BitKeyByDefaultAndWarnsOfLongerOnes) {
  const std::string warning =
      "orrery-server: warning: the key-exchange key has 2048 bits; clients using CryptoAPI's Base provider import "
      "at most 1024-bit keys and cannot make secure downloads with it\n";
  const struct {
    std::vector<std::string> options;
    int status;
    std::size_t blobBytes;  // 0: no key is made
    std::string err;        // what standard error holds
  } cases[] = {
      {{}, 0, 148, ""},
      {{"--bits", "1024"}, 0, 148, ""},
      {{"--bits", "2048"}, 0, 276, warning},
      {{"--bits", "1028"}, 2, 0, "orrery-server: --bits needs a multiple of 8, not 1028\n"},
      {{"--bits", "256"}, 2, 0, "orrery-server: --bits needs a whole number from 512 to 16384, not '256'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[1]);
    ScratchFolder scratch;
    ASSERT_TRUE(scratch.Ready());
    // Named here so that the folder removes what the server writes.
    const std::string blobPath = platform::ToUtf8(scratch.File(u"ServerExchangeKey.blob"));
    scratch.File(u"ServerExchangeKey.pem");
    std::vector<std::string> arguments = {"--make-exchange-key", scratch.RootUtf8()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    platform::ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(BuiltProgram("orrery-server"), arguments, {}, "", &error)) << error;
    EXPECT_EQ(server.Wait(120000), c.status);
    EXPECT_EQ(server.StandardError(), c.err);
    EXPECT_EQ(FileExists(blobPath), c.blobBytes != 0);
    if (c.blobBytes != 0) {
      EXPECT_EQ(ReadFile(blobPath).size(), c.blobBytes);
    }
    EXPECT_EQ(server.StandardOutput().find("ServerExchangeKey /t REG_BINARY") != std::string::npos, c.blobBytes != 0);
  }
}

}  // namespace
}  // namespace end_to_end
