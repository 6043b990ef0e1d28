// The programs' entry point. Each program defines ProgramMain instead of main; the platform's own
// entry (main on Linux, the Unicode wmain on Windows) calls it once with the command line's
// arguments as UTF-8, argv[0] the program's name as invoked and argv[argc] null, and ends the
// process with its result. On Windows the arguments are the system's UTF-16 ones, converted
// whole, so no name outside the local code page is lost.
#pragma once

int ProgramMain(int argc, char** argv);
