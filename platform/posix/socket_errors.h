// The one translation of errno values into the Winsock codes that the logic names and prints.
#pragma once

namespace platform::posix {

// The Winsock code for an errno value of a socket call. A value without a Winsock counterpart
// gives 10107 (WSASYSCALLFAILURE), which no table of the logic names.
int WinsockCodeFromErrno(int error);

}  // namespace platform::posix
