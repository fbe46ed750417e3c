#include "conversion/ConvertFile.h"

#include "conversion/EncodeBmp.h"
#include "platform/sys/File.h"
#include "platform/sys/FileName.h"

namespace conversion {

void EncodeFile(const std::string& name, const std::string& target, int quality, EncodedFile& out,
                ReadAhead readAhead) {
  out.source.reset();
  out.prepared.drop();
  out.target = target;
  sys::InputFile source(name);
  out.source = source.identity();
  EncodeBmp(source, out.jpeg, readAhead, quality);
}  // the source is closed before the target is touched

void EncodeFile(const std::string& name, EncodedFile& out, ReadAhead readAhead) {
  EncodeFile(name, sys::ChangeFileExt(name, ".jpg"), 70, out, readAhead);
}

void PrepareTarget(EncodedFile& file) noexcept {
  file.prepared = sys::PrepareFile(file.target, file.jpeg.bytes());
}

void ReplaceTarget(EncodedFile& file) {
  sys::ReplaceFile(file.target, file.jpeg.bytes(), file.prepared);
}

void ConvertFile(const std::string& name, ReadAhead readAhead) {
  ConvertFile(name, sys::ChangeFileExt(name, ".jpg"), 70, readAhead);
}

void ConvertFile(const std::string& name, const std::string& target, int quality,
                 ReadAhead readAhead) {
  // One stream buffer per thread, kept from file to file.
  thread_local EncodedFile file;
  EncodeFile(name, target, quality, file, readAhead);
  ReplaceTarget(file);
}

bool StillLeadsTo(const std::string& name, const std::optional<sys::FileIdentity>& source) {
  return source && sys::IdentityOf(name) == source;
}

}  // namespace conversion
