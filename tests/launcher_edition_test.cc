// The cases of both editions, run with this build's launcher.
#include "tests/end_to_end.h"
#include "tests/launcher_edition_cases.h"

namespace end_to_end {

// Outside an anonymous namespace: CTest names each case after it.
class LinuxLauncher : public LauncherTest {
 protected:
  std::string edition1_ = ReadFile(BuiltProgram("Brindle.dll"));
  std::string edition2_ = ReadFile(PortalVariant("Brindle-edition2.dll"));
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, LauncherEditionTest, LinuxLauncher);

}  // namespace end_to_end
