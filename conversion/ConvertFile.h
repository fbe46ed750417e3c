#pragma once

#include <string>

#include "conversion/EncodeBmp.h"

namespace conversion {

// Turns the BMP file `name` (resolved against the current directory) into a baseline JFIF file
// at quality 70 beside it, named by ChangeFileExt(name, ".jpg"), replacing a file of that name.
// The target is written only once the whole stream is encoded, and replaced in one piece.
// Throws a sys::Error with the user's message on any failure; the source is never changed.
// With ReadAhead::On the file may be read on a second thread while it is encoded.
void ConvertFile(const std::string& name, ReadAhead readAhead = ReadAhead::Off);

// The same into the target `target` (any path) at the JPEG quality `quality` (1..100).
void ConvertFile(const std::string& name, const std::string& target, int quality,
                 ReadAhead readAhead = ReadAhead::Off);

}  // namespace conversion
