// orrery-reg: the registry store tool (see tools/orrery_reg.h).
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/program_main.h"
#include "platform/text_encoding.h"
#include "tools/orrery_reg.h"

// The error line is converted to UTF-16 for WriteDebugOutput, and the program test expects to find
// it on standard error. Empty texts are not written at all.
int ProgramMain(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  const int status = RunOrreryReg(args, out, err);
  if (!out.empty()) platform::WriteStandardOutput(out);
  if (!err.empty()) platform::WriteDebugOutput(platform::FromUtf8(err));
  return status;
}
