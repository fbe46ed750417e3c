#pragma once
// File names are byte strings, exactly as the directory listing gives them.

#include <string>
#include <string_view>

namespace sys {

// The ASCII letters A to Z lower-cased; every other byte as it is (names are byte strings).
constexpr char AsciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The target name of a conversion: the text before the name's extension followed by `ext`.
// The extension is what follows the last "." that comes after the last "/"; a name without
// one gets `ext` appended (dir.v2/shot gives dir.v2/shot.jpg).
std::string ChangeFileExt(std::string_view name, std::string_view ext);

// True when the name ends in `ext` (given in lower case with its dot, like ".bmp") once the
// ASCII letters A-Z among its last characters are lower-cased; every other byte compares as
// it is, and a name shorter than the extension never has it.
bool HasExtension(std::string_view name, std::string_view ext);

// The application title: the executable's file name without its folder, cut at the first "."
// and with every character after the first lower-cased (TOOL.EXE gives Tool).
std::string ApplicationTitle(std::string_view executablePath);

// The bare name part of a path (after the last "/").
std::string_view BareName(std::string_view path);

}  // namespace sys
