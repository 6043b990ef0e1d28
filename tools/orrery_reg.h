// orrery-reg: reads and changes the registry store from the command line, in the syntax of the
// Windows reg tool:
//   orrery-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]
//   orrery-reg query KEY [/v NAME | /ve]
//   orrery-reg delete KEY [/v NAME | /ve] /f
// KEY is ROOT\PATH with ROOT one of HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER. Every argument
// is checked before the store is touched, so a bad command line changes nothing.
#pragma once

#include <string>
#include <vector>

// Runs one command line (the arguments after the program name, UTF-8). What the command prints goes
// to out; a failure puts one line into err. Returns the exit status: 0 on success, else 1.
int RunOrreryReg(const std::vector<std::string>& args, std::string& out, std::string& err);
