/*
 * Tests the parser and the help text with argument lists like those the program receives at start.
 * A helper puts a program name in front of each list, so the cases hold only the arguments that
 * matter. One test sets the options and then looks at the defaults, one pairs each refused line
 * with a fragment of its reason, and the last ties the help text to the server's error codes.
 */
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update_server {
namespace {

// Parsing starts at argv[1], so the list needs a program name at index 0. The list is taken by
// value, so the insertion changes only this copy, and it has no closing null pointer: argc alone
// marks its end.
bool Parse(std::vector<const char*> args, CommandLine* line, std::string* error) {
  args.insert(args.begin(), "orrery-server");
  return ParseCommandLine(static_cast<int>(args.size()), args.data(), line, error);
}

TEST(CommandLineTest, ReadsEveryOption) {
  CommandLine line;
  std::string error;
  ASSERT_TRUE(Parse({"--listen", "127.0.2.9", "--port", "0", "--secure-folder", "/srv/secure", "--key", "/k.pem",
                     "--log", "/var/log/o.log", "--idle-timeout", "5", "--max-connections", "10", "--threads", "2",
                     "--fault-drop-after", "3", "--fault-stall-after", "4", "--fault-delay", "250", "--fault-junk",
                     "2", "--fault-close-without-answer", "--fault-keep-open", "--fault-oversize-frame",
                     "--fault-error", "4294967295", "--fault-count", "1", "/srv/public"},
                    &line, &error))
      << error;
  const ServerOptions& o = line.options;
  EXPECT_EQ(o.listenAddress, "127.0.2.9");
  // 0 is an accepted port, and it differs from the default of 60003, so a value that was dropped
  // would show.
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.servedFolder, u"/srv/public");
  EXPECT_EQ(o.secureFolder, u"/srv/secure");
  EXPECT_EQ(o.privateKeyPath, u"/k.pem");
  EXPECT_EQ(o.logPath, u"/var/log/o.log");
  // The option is given in seconds and stored in milliseconds: 5 becomes 5000.
  EXPECT_EQ(o.idleTimeoutMs, 5000);
  EXPECT_EQ(o.maxConnections, 10);
  EXPECT_EQ(o.eventLoops, 2);
  EXPECT_EQ(o.faults.dropAfterChunks, 3);
  EXPECT_EQ(o.faults.stallAfterChunks, 4);
  EXPECT_EQ(o.faults.delayMs, 250);
  EXPECT_EQ(o.faults.junkMessages, 2);
  EXPECT_TRUE(o.faults.closeWithoutAnswer);
  EXPECT_TRUE(o.faults.keepOpenAfterStream);
  EXPECT_TRUE(o.faults.oversizeFrame);
  // The largest 32-bit value shows that the parser does not stop at the signed maximum,
  // 2147483647.
  EXPECT_EQ(o.faults.forceError, 0xFFFFFFFFu);
  EXPECT_EQ(o.faults.faultedRequests, 1);

  // A fresh object, so that values left by the long line above cannot pass for defaults.
  CommandLine defaults;
  ASSERT_TRUE(Parse({"/srv/public"}, &defaults, &error));
  EXPECT_EQ(defaults.options.port, 60003);
  EXPECT_EQ(defaults.options.idleTimeoutMs, 60000);
  EXPECT_EQ(defaults.options.faults.dropAfterChunks, -1);
  EXPECT_EQ(defaults.options.eventLoops, 0);
}

TEST(CommandLineTest, RefusesBadInputWithAReason) {
  struct Case {
    std::vector<const char*> args;
    const char* reason;
  };
  // 504 and 16392 are multiples of 8 just outside 512 to 16384, so only the range refuses them.
  // 1020 lies inside the range and fails as 127 * 8 + 4.
  const Case cases[] = {
      {{}, "no served folder"},
      {{"--port", "65536", "/srv"}, "--port needs a whole number from 0 to 65535"},
      {{"--port", "12x", "/srv"}, "not '12x'"},
      {{"--idle-timeout", "0", "/srv"}, "--idle-timeout"},
      {{"--fault-junk", "5000", "/srv"}, "--fault-junk"},
      {{"--threads", "0", "/srv"}, "--threads needs a whole number from 1 to 64"},
      {{"/srv", "--port"}, "--port needs a value"},
      {{"--verbose", "/srv"}, "unknown option --verbose"},
      {{"/a", "/b"}, "one too many"},
      {{"--make-exchange-key", "/keys", "--bits", "504"}, "--bits needs a whole number from 512 to 16384"},
      {{"--make-exchange-key", "/keys", "--bits", "16392"}, "--bits needs a whole number from 512 to 16384"},
      {{"--make-exchange-key", "/keys", "--bits", "1020"}, "--bits needs a multiple of 8, not 1020"},
      {{"--make-exchange-key", "/keys", "--bits", "2k"}, "not '2k'"},
      {{"--make-exchange-key", "/keys", "--bits"}, "--bits needs a value"},
      {{"--bits", "2048", "/srv"}, "needs it"},
  };
  for (const Case& c : cases) {
    CommandLine line;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &line, &error)) << c.reason;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  CommandLine line;
  std::string error;
  EXPECT_TRUE(Parse({"--help"}, &line, &error));
  EXPECT_TRUE(line.help);
  EXPECT_TRUE(Parse({"--make-exchange-key", "/keys"}, &line, &error));
  EXPECT_EQ(line.makeKeyFolder, u"/keys");
  // Without --bits the length stays 0, which the main program replaces with
  // kServerExchangeKeyBits.
  EXPECT_EQ(line.makeKeyBits, 0u);
  // Here --bits comes before --make-exchange-key, so the rule that one needs the other can be
  // applied only after the whole line is read.
  for (const std::uint32_t bits : {512u, 520u, 1024u, 2048u, 16384u}) {
    CommandLine sized;
    const std::string text = std::to_string(bits);
    EXPECT_TRUE(Parse({"--bits", text.c_str(), "--make-exchange-key", "/keys"}, &sized, &error)) << error;
    EXPECT_EQ(sized.makeKeyBits, bits);
  }
}

TEST(CommandLineTest, HelpDocumentsEveryErrorCode) {
  const std::string help = HelpText();
  // Counting up works only while the codes have no gaps; a code added after kServerErrTooLarge
  // needs a new upper bound here.
  for (std::uint32_t code = kServerOk; code <= kServerErrTooLarge; ++code) {
    // The spaces around the number keep code 1 from matching inside 11 or 21.
    EXPECT_NE(help.find("  " + std::to_string(code) + "  " + DescribeServerError(code)), std::string::npos) << code;
  }
  EXPECT_NE(help.find("--make-exchange-key"), std::string::npos);
  EXPECT_NE(help.find("--bits N"), std::string::npos);
  EXPECT_NE(help.find("default 1024, the most that clients using CryptoAPI's Base\n"), std::string::npos);
}

}  // namespace
}  // namespace update_server
