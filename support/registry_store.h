// Named values under one base key per registry root. Callers name a root index, a sub-key below the
// root's base key and a value name; every call opens the store, does its one operation and lets go,
// so nothing stays open between calls.
//
// The store is the platform's registry (platform/registry.h): one text file per root on Linux, in
// the folder ORRERY_REGISTRY_DIR when that is set; the system's registry on Windows. Key names
// compare without regard to ASCII case.
//
// Roots other than RegRootMachine and RegRootUser are refused: reads answer 0, writes and deletes do
// nothing. The key path of an operation is "<base path>\<sub-key>" in a buffer of kMaxPathUnits
// units; a key path that would not fit fails the operation the same way.
#pragma once

#include <cstdint>

enum { RegRootMachine = 0, RegRootUser = 1 };

// Copies path as the root's base path, cut to kMaxPathUnits - 1 units. Called once at start-up,
// before any thread other than the caller's uses the store.
void SetRegBasePath(int root, const char16_t* path);

// Reads a REG_SZ value into out, cut to outChars - 1 units and terminated. A text of more than 1024
// bytes (terminator included) fails, and so does an outChars of 0, which cannot hold the terminator.
// Returns 1 on success, else 0 and out is untouched. A null name names the key's default value, as
// it does for every function here; a null sub-key is an empty one.
int ReadRegString(int root, const char16_t* subKey, const char16_t* name, char16_t* out,
                  std::uint32_t outChars);

// Reads a REG_DWORD value. Returns 1 on success, else 0 and *out is untouched.
int ReadRegDword(int root, const char16_t* subKey, const char16_t* name, std::uint32_t* out);

// Reads a REG_BINARY value into out, which holds *size bytes. Whenever the value exists (of any
// type), *size becomes its length in bytes. Returns 1 with the bytes copied when the value is of type
// REG_BINARY and fits; else 0 and out is untouched.
int ReadRegBinary(int root, const char16_t* subKey, const char16_t* name, void* out, std::uint32_t* size);

// Writes create the key when it is missing. Failures are silent.
void WriteRegString(int root, const char16_t* subKey, const char16_t* name, const char16_t* text);
void WriteRegDword(int root, const char16_t* subKey, const char16_t* name, std::uint32_t value);
void WriteRegBinary(int root, const char16_t* subKey, const char16_t* name, const void* bytes,
                    std::uint32_t count);

// Removes one value; silent when the key or value is missing.
void DeleteRegValue(int root, const char16_t* subKey, const char16_t* name);

// Removes the key subKey directly below the root's base key. Returns 1 if it was deleted; 0 when it
// is missing, has sub-keys of its own, or the base key is missing.
int DeleteRegSubKey(int root, const char16_t* subKey);

// u"HKEY_LOCAL_MACHINE" for 0, u"HKEY_CURRENT_USER" for 1, u"ERROR" for any other number.
const char16_t* RegRootName(int root);
