// The command line of orrery-server.
#pragma once

#include <cstdint>
#include <string>

#include "server/update_server.h"

namespace update_server {

struct CommandLine {
  ServerOptions options;
  bool help = false;
  std::u16string makeKeyFolder;  // --make-exchange-key: make the key pair here and exit
  std::uint32_t makeKeyBits = 0;  // --bits; 0: the default length
};

// Reads argv[1..argc-1]. False, with a reason, for an unknown option, a missing or bad value, --bits
// without --make-exchange-key, or no served folder (unless --help or --make-exchange-key is given).
bool ParseCommandLine(int argc, const char* const* argv, CommandLine* line, std::string* error);

// The --help text, error codes included.
std::string HelpText();

}  // namespace update_server
