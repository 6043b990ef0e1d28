// The sample portal library. The launcher loads it from its data folder and calls BeginOrrery once,
// on its user-interface thread; the portal's run ends when the function returns.
#include <chrono>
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
#ifdef BRINDLE_PORTAL_TIMED
  // The start-up benchmark's edition tells when it was called, in microseconds of the wall clock.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("BeginOrrery called at %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
#endif
  std::fputs("Brindle portal edition " BRINDLE_STRING(BRINDLE_PORTAL_EDITION) ": the portal runs\n", stdout);
  std::fflush(stdout);
}
