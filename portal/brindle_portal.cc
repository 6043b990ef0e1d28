// The sample portal library. The launcher loads it from its data folder and calls BeginOrrery once,
// on its user-interface thread; the portal's run ends when the function returns.
#include <cstdio>

#ifndef BRINDLE_PORTAL_EDITION
#define BRINDLE_PORTAL_EDITION 1
#endif

// The entry's name is configurable only so that a test build can leave the expected export out.
#ifndef BRINDLE_PORTAL_ENTRY
#define BRINDLE_PORTAL_ENTRY BeginOrrery
#endif

#define BRINDLE_TEXT(x) #x
#define BRINDLE_STRING(x) BRINDLE_TEXT(x)

extern "C" void BRINDLE_PORTAL_ENTRY() {
  std::fputs("Brindle portal edition " BRINDLE_STRING(BRINDLE_PORTAL_EDITION) ": the portal runs\n", stdout);
  std::fflush(stdout);
}
