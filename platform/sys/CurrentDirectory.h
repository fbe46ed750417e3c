#pragma once
// The process's current directory, which the drive, folder and file lists keep equal to the
// folder shown. Paths are bytes, and may be longer than the system's path limit: a folder that
// can be reached step by step can be made current and reported, however deep it lies.

#include <string>

namespace sys {

// The system's report of the current directory. Throws InOutError when it has none (removed,
// or out of reach of every ancestor).
std::string GetCurrentDir();

// Makes `path` the current directory, or throws InOutError with the errno mapped onto the
// classic I/O error table ("File not found", "File access denied", "I/O error 21", ...); on
// failure the current directory stays as it was.
void SetCurrentDir(const std::string& path);

// The same, giving the system's errno instead of throwing: 0 once `path` is current.
int ChangeCurrentDir(const std::string& path);

}  // namespace sys
