#include "conversion/ConvertFile.h"

#include "conversion/EncodeBmp.h"
#include "platform/sys/FileName.h"

namespace conversion {

namespace {

// A stream's bytes written beside its target as they become final, into an unnamed file begun
// with the first of them, while the stripes after them are still encoded: the write is then
// no longer all left for the end. What cannot be written so is written by ReplaceTarget.
class WrittenAhead final : public graphics::JpegFinalBytes {
 public:
  explicit WrittenAhead(EncodedFile& file) : file_(file) {}
  void take(std::span<const std::uint8_t> bytes) noexcept override {
    if (!begun_) file_.prepared = sys::BeginFile(file_.target);
    begun_ = true;
    file_.prepared.append(bytes);
  }
  void withdraw() noexcept override { file_.prepared.drop(); }

 private:
  EncodedFile& file_;
  bool begun_ = false;
};

}  // namespace

EncodePath EncodeFile(const std::string& name, const std::string& target,
                      const EncodeOptions& options, EncodedFile& out, unsigned threads) {
  out.source.reset();
  out.prepared.drop();
  out.target = target;
  sys::InputFile source(name);
  out.source = source.identity();
  WrittenAhead ahead(out);
  try {
    return EncodeBmp(source, out.jpeg, options, threads, &ahead);
  } catch (...) {
    out.prepared.drop();
    throw;
  }
}  // the source is closed before the target is touched

void EncodeFile(const std::string& name, const std::string& target, int quality, EncodedFile& out,
                unsigned threads) {
  EncodeFile(name, target, EncodeOptions{.jpeg = {.quality = quality}}, out, threads);
}

void EncodeFile(const std::string& name, EncodedFile& out, unsigned threads) {
  EncodeFile(name, sys::ChangeFileExt(name, ".jpg"), graphics::kJpegQuality, out, threads);
}

void PrepareTarget(EncodedFile& file) noexcept {
  sys::PrepareFile(file.target, file.jpeg.bytes(), file.prepared);
}

void ReplaceTarget(EncodedFile& file, sys::DurabilityLedger& ledger) {
  sys::ReplaceFile(file.target, file.jpeg.bytes(), file.prepared, ledger);
}

void ConvertFile(const std::string& name, unsigned threads) {
  sys::DurabilityLedger ledger;
  ConvertFile(name, ledger, threads);
  ledger.syncOrThrow();
}

namespace {

// One stream buffer per thread, kept from file to file.
EncodedFile& filesOfThisThread() {
  // The next conversion on this thread overwrites it, so its stream must be written out before
  // then.
  thread_local EncodedFile file;
  return file;
}

}  // namespace

EncodePath ConvertFile(const std::string& name, const std::string& target,
                       const EncodeOptions& options, unsigned threads) {
  EncodedFile& file = filesOfThisThread();
  const EncodePath path = EncodeFile(name, target, options, file, threads);
  sys::DurabilityLedger ledger;
  ReplaceTarget(file, ledger);
  ledger.syncOrThrow();
  return path;
}

void ConvertFile(const std::string& name, sys::DurabilityLedger& ledger, unsigned threads) {
  EncodedFile& file = filesOfThisThread();
  EncodeFile(name, file, threads);
  ReplaceTarget(file, ledger);
}

bool StillLeadsTo(const std::string& name, const std::optional<sys::FileIdentity>& source) {
  // An empty source, as a failed open leaves it, gives false before the name is looked up.
  return source && sys::IdentityOf(name) == source;
}

}  // namespace conversion
