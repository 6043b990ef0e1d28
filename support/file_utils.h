// Path and file helpers shared by the launcher and the connection. Paths are UTF-16 texts of at
// most kMaxPathUnits units with the terminator. Failures are reported by the result only; a null
// path is a failure (or, for the path surgery, leaves its output empty or unchanged).
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/utf16.h"

// Size in bytes (the low 32 bits) of the file the path names; 0 when there is none, when it is a
// folder, or when it cannot be examined.
std::uint32_t FileSizeOf(const char16_t* path);

// 1 when the path names an existing file that is not a folder, else 0.
int FileExists(const char16_t* path);

// 1 when the path names an existing folder, else 0.
int DirectoryExists(const char16_t* path);

// Creates the one folder the path names; its parent must exist. Non-zero on success; 0 when it
// fails, also when the folder already exists.
int MakeDirectory(const char16_t* path);

// destination (kMaxPathUnits units) receives source up to its last separator, the separator not
// included. A source without one, or whose only separator is its first unit, gives an empty text.
void DirectoryOfPath(char16_t* destination, const char16_t* source);

// Replaces the extension of the last element of the path (a kMaxPathUnits buffer) with extension,
// adding the dot when extension has none; a path without an extension gains one. Either argument
// null, or a result that would not fit the buffer, leaves the path unchanged.
void ChangeExtension(char16_t* path, const char16_t* extension);

// Units of the buffer that AnsiToWide returns.
inline constexpr std::size_t kAnsiToWideUnits = 4096;

// Converts narrow text (UTF-8 on this system) into one process-wide buffer of kAnsiToWideUnits
// units, cut to kAnsiToWideUnits - 1 and terminated, and returns the buffer. The result is valid
// until the next call; for the user-interface thread only. A null text gives an empty text.
const char16_t* AnsiToWide(const char* text);

// Removes the file the path names. 1 on success, 0 on failure.
int DeleteFileAt(const char16_t* path);

// Renames from to to, replacing an existing file of that name in one step (a reader sees the old
// or the new file, never neither), durably: the new contents reach the disk before the rename and
// the rename after it, so that a power loss too leaves the old file or the whole new one. Both must
// be on the same volume. 1 on success; 0 on failure, nothing renamed when the new contents could not
// be synced (only when the folder could not be synced afterwards is the new file in place).
int RenameFileAt(const char16_t* from, const char16_t* to);
