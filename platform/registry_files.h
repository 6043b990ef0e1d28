// The registry's Linux backend (platform/registry.h has the contract both backends keep). Each
// hive is one text file in the registry export format ("Windows Registry Editor Version 5.00"):
// HKEY_LOCAL_MACHINE.reg and HKEY_CURRENT_USER.reg, both in the folder that the
// environment setting ORRERY_REGISTRY_DIR names when it is set and not empty. Otherwise the machine
// hive lives in /var/lib/orrery/registry and the user hive in $XDG_CONFIG_HOME/orrery (when that is
// an absolute path) or else ~/.config/orrery. Missing folders are created by the first write.
//
// Files are written as UTF-8 with LF line ends; they are read also in the form the Windows registry
// editor exports (UTF-16LE with a byte-order mark, CRLF line ends, long hex values continued on the
// next line after a backslash), so an exported file can be used as it is.
//
// Reads take no lock and never write: a reader sees the whole file as it was before or after any
// one change. A line that cannot be read (garbage, a cut last line without its newline, a bad
// escape) is skipped, so its value reads as missing. Changes take an exclusive lock beside the
// file, read the file again, change it and replace it in one step (a temporary file in the same
// folder, flushed to the disk, renamed over the old one), so changes from several threads or
// processes at once are all kept. A change keeps every value that could be read; when the old file
// held lines that could not be read, it is first kept as "<file>.damaged". A file that cannot be
// read at all (no permission, over 64 MiB, not a regular file) is never replaced: changes fail.
#pragma once

#include <string>

#include "platform/registry.h"

namespace platform {

// The file that holds the hive, for messages; empty when no place can be determined.
std::u16string RegistryHiveFile(RegistryHive hive);

}  // namespace platform
