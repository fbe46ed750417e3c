#include "conversion/ConvertFile.h"

#include "conversion/EncodeBmp.h"
#include "platform/sys/File.h"
#include "platform/sys/FileName.h"

namespace conversion {

void ConvertFile(const std::string& name, ReadAhead readAhead) {
  ConvertFile(name, sys::ChangeFileExt(name, ".jpg"), 70, readAhead);
}

void ConvertFile(const std::string& name, const std::string& target, int quality,
                 ReadAhead readAhead) {
  // One buffer per thread for the compressed stream, kept from file to file.
  thread_local graphics::JpegBuffer jpeg;
  {
    sys::InputFile source(name);
    EncodeBmp(source, jpeg, readAhead, quality);
  }  // the source is closed before the target is touched
  sys::ReplaceFile(target, jpeg.bytes());
}

}  // namespace conversion
