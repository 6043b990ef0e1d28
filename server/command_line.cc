/*
 * Turns the program's arguments into a filled CommandLine and produces the text that --help shows.
 * One pass over argv matches each argument against the known options, and an option that takes a
 * value pulls the following argument through one of two small helpers, so the loop index moves
 * inside them. Numbers are range-checked before they are narrowed to the option's type. Rules that
 * link several arguments are tested after the pass, which lets options and the folder come in any
 * order. The first problem ends parsing with a message for the user.
 */
#include "server/command_line.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "platform/crypto_provider.h"
#include "platform/text_encoding.h"

namespace update_server {
namespace {

// Accepts text only if the whole of it is a decimal number within low and high, both included.
// std::from_chars skips no blanks and takes no plus sign, so " 5" and "+5" fail, as does empty
// text. On failure *value keeps what it held.
bool ParseInt(std::string_view text, long long low, long long high, long long* value) {
  long long parsed = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The end test refuses trailing characters: for "60s" from_chars succeeds with 60 but stops at
  // the "s". A number too big for long long is caught by status, before the range is looked at.
  if (status != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

// Returns false with *error set at the first problem; by then *line may already hold the options
// read before it, so a caller must not use it. When an option is repeated, the last value wins.
// argv[0], the program's name, is skipped.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine* line, std::string* error) {
  ServerOptions& o = line->options;
  FaultOptions& f = o.faults;
  std::u16string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the value and advances i, so the loop does not read it again as
    // an option. Whatever follows is taken, even if it starts with a dash: a negative number thus
    // reaches the range check instead of being reported as an unknown option.
    const auto value = [&](std::string_view* out) {
      if (i + 1 >= argc) {
        *error = std::string(arg) + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    // arg was set before value() moved i, so the messages still name the option and not its value.
    // *out is written only on success.
    const auto number = [&](long long low, long long high, long long* out) {
      std::string_view text;
      if (!value(&text)) return false;
      if (!ParseInt(text, low, high, out)) {
        *error = std::string(arg) + " needs a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", not '" + std::string(text) + "'";
        return false;
      }
      return true;
    };
    std::string_view text;
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a bad argument later on the line still makes the call fail.
      line->help = true;
    } else if (arg == "--listen") {
      if (!value(&text)) return false;
      o.listenAddress = std::string(text);
    } else if (arg == "--port") {
      if (!number(0, 65535, &n)) return false;
      // The range above keeps this cast lossless; a wider range would let ports wrap silently.
      o.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--secure-folder") {
      if (!value(&text)) return false;
      o.secureFolder = platform::FromUtf8(text);
    } else if (arg == "--key") {
      if (!value(&text)) return false;
      o.privateKeyPath = platform::FromUtf8(text);
    } else if (arg == "--log") {
      if (!value(&text)) return false;
      o.logPath = platform::FromUtf8(text);
    } else if (arg == "--idle-timeout") {
      if (!number(1, 86400, &n)) return false;
      // The upper limit of a day gives 86400 * 1000 = 86,400,000 ms, which fits a 32-bit int.
      // Raising the limit much past 2,147,483 seconds would overflow it.
      o.idleTimeoutMs = static_cast<int>(n * 1000);
    } else if (arg == "--max-connections") {
      if (!number(1, 1000000, &n)) return false;
      o.maxConnections = static_cast<int>(n);
    } else if (arg == "--threads") {
      if (!number(1, 64, &n)) return false;
      o.eventLoops = static_cast<int>(n);
    } else if (arg == "--make-exchange-key") {
      if (!value(&text)) return false;
      line->makeKeyFolder = platform::FromUtf8(text);
    } else if (arg == "--bits") {
      if (!number(platform::kMinRsaKeyBits, platform::kMaxRsaKeyBits, &n)) return false;
      // 1024 passes, while 1028 leaves a remainder of 4 and is refused.
      if (n % 8 != 0) {
        *error = "--bits needs a multiple of 8, not " + std::to_string(n);
        return false;
      }
      line->makeKeyBits = static_cast<std::uint32_t>(n);
    } else if (arg == "--fault-drop-after") {
      if (!number(0, 1000000000, &n)) return false;
      f.dropAfterChunks = static_cast<int>(n);
    } else if (arg == "--fault-stall-after") {
      if (!number(0, 1000000000, &n)) return false;
      f.stallAfterChunks = static_cast<int>(n);
    } else if (arg == "--fault-delay") {
      if (!number(0, 3600000, &n)) return false;
      f.delayMs = static_cast<int>(n);
    } else if (arg == "--fault-junk") {
      if (!number(0, kMaxJunkMessages, &n)) return false;
      f.junkMessages = static_cast<int>(n);
    } else if (arg == "--fault-close-without-answer") {
      f.closeWithoutAnswer = true;
    } else if (arg == "--fault-keep-open") {
      f.keepOpenAfterStream = true;
    } else if (arg == "--fault-oversize-frame") {
      f.oversizeFrame = true;
    } else if (arg == "--fault-error") {
      if (!number(1, 0xFFFFFFFFll, &n)) return false;
      // The limit 0xFFFFFFFF is the largest 32-bit unsigned value, so the cast keeps every
      // accepted code. Codes need not be among those the help text lists.
      f.forceError = static_cast<std::uint32_t>(n);
    } else if (arg == "--fault-count") {
      if (!number(0, 1000000000, &n)) return false;
      f.faultedRequests = static_cast<int>(n);
    } else if (!arg.empty() && arg.front() == '-') {
      *error = "unknown option " + std::string(arg) + " (see --help)";
      return false;
    } else if (folder.empty()) {
      // An argument gets here only if it matches no option and does not start with a dash, so a
      // folder named "-data" has to be written "./-data". A non-empty folder also serves as the
      // mark that one was already given.
      folder = platform::FromUtf8(arg);
    } else {
      *error = "only one served folder may be given; '" + std::string(arg) + "' is one too many";
      return false;
    }
  }
  o.servedFolder = folder;
  // Zero means that --bits was not given. The test waits until the loop is done because --bits may
  // stand before --make-exchange-key.
  if (line->makeKeyBits != 0 && line->makeKeyFolder.empty()) {
    *error = "--bits sets the length of a key made with --make-exchange-key, and needs it";
    return false;
  }
  // Showing the help or making a key serves no files, so only a normal run must name a folder.
  if (!line->help && line->makeKeyFolder.empty() && folder.empty()) {
    *error = "no served folder given (see --help)";
    return false;
  }
  return true;
}

// Defaults and limits are written out here as plain text, so a changed range in ParseCommandLine
// or a changed default must be carried over by hand. Only the error codes are generated.
std::string HelpText() {
  std::string text =
      "Usage: orrery-server [options] FOLDER\n"
      "       orrery-server --make-exchange-key DIR [--bits N]\n"
      "\n"
      "Serves the files under FOLDER to Orrery launchers over TCP: pings, CRC-32 queries, message-based\n"
      "and streamed downloads, and (with --secure-folder and --key) encrypted secure downloads.\n"
      "A requested name such as Brindle\\Brindle.dll maps to FOLDER/Brindle/Brindle.dll. Names that\n"
      "would leave the folder (\"..\", absolute names, drive letters, NUL characters, symbolic links\n"
      "pointing outside, names over 259 characters, invalid UTF-16) are refused with an error and a\n"
      "log line. Names are matched case-sensitively; symbolic links inside FOLDER are followed only\n"
      "while they stay inside it. Keep the secure folder outside FOLDER. One log line per request goes\n"
      "to standard error, or to the --log file; the line \"listening on ADDRESS:PORT\" opens each run.\n"
      "\n"
      "Options:\n"
      "  --listen ADDRESS         IPv4 address to listen on (default 0.0.0.0, every interface)\n"
      "  --port N                 TCP port (default 60003; 0 lets the system pick one, see the log)\n"
      "  --secure-folder DIR      serve secure downloads (kind 3 names) from DIR; needs --key\n"
      "  --key FILE               the key-exchange private key (as made by --make-exchange-key)\n"
      "  --log FILE               append the log to FILE instead of standard error\n"
      "  --idle-timeout SECONDS   close a connection that makes no progress this long (default 60)\n"
      "  --max-connections N      serve at most N connections at once; more wait (default 4096)\n"
      "  --threads N              event-loop threads that share the connections (default: one per\n"
      "                           core, at most 4)\n"
      "  --make-exchange-key DIR  write a new key pair: DIR/ServerExchangeKey.pem (private, mode 0600)\n"
      "                           and DIR/ServerExchangeKey.blob (the public key for clients), print\n"
      "                           the orrery-reg command that installs it on a client, and exit\n"
      "  --bits N                 the length of that key in bits: 512 to 16384, a multiple of 8\n"
      "                           (default 1024, the most that clients using CryptoAPI's Base\n"
      "                           provider can import; a longer key is made with a warning)\n"
      "  --help                   this text\n"
      "\n"
      "Fault injection, for testing clients (they apply to every request unless --fault-count):\n"
      "  --fault-drop-after N         close the connection after N file chunks of 4084 bytes\n"
      "  --fault-stall-after N        stop sending after N chunks, but keep the connection open\n"
      "  --fault-delay MS             wait MS milliseconds before each answer\n"
      "  --fault-junk N               send N messages of an unknown type (99) before each answer\n"
      "  --fault-close-without-answer read the request, then close without answering\n"
      "  --fault-keep-open            keep the connection open after the last byte of a stream\n"
      "  --fault-oversize-frame       send a frame longer than 4092 payload bytes before each answer\n"
      "  --fault-error CODE           answer every file request with error CODE\n"
      "  --fault-count N              apply the faults to the first N requests only\n"
      "\n"
      "Error codes in download answers (message types 4 and 25):\n";
  // Runs from kServerOk to kServerErrTooLarge inclusive, and so relies on the codes being
  // consecutive with that one last; a code numbered above it would be left out of the list.
  for (std::uint32_t code = kServerOk; code <= kServerErrTooLarge; ++code) {
    text += "  " + std::to_string(code) + "  " + DescribeServerError(code) + "\n";
  }
  text +=
      "A CRC query for a missing, unreadable or refused name is answered with 0.\n"
      "\n"
      "Stop the server with Ctrl-C or SIGTERM.\n";
  return text;
}

}  // namespace update_server
