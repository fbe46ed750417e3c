#include <cstdio>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/graphics/JpegErrors.h"

namespace graphics {

namespace {

void errorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorExit*>(cinfo->err)->jump, 1);
}
void emitMessage(j_common_ptr, int) {}
void outputMessage(j_common_ptr) {}

}  // namespace

void UseJpegErrorExit(j_common_ptr cinfo, JpegErrorExit& errors) {
  cinfo->err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = errorExit;
  errors.mgr.emit_message = emitMessage;
  errors.mgr.output_message = outputMessage;
}

}  // namespace graphics
