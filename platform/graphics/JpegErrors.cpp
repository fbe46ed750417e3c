#include <cstdio>
#include <iterator>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegErrors.h"

namespace graphics {

namespace {

void errorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorExit*>(cinfo->err)->jump, 1);
}
void emitMessage(j_common_ptr, int) {}
void outputMessage(j_common_ptr) {}

// Our own messages, numbered from kJpegTooManyScans, so that the library formats them as it
// formats its own.
const char* const kOwnMessages[] = {"Progressive JPEG file has more than %d scans"};

}  // namespace

void UseJpegErrorExit(j_common_ptr cinfo, JpegErrorExit& errors) {
  cinfo->err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = errorExit;
  errors.mgr.emit_message = emitMessage;
  errors.mgr.output_message = outputMessage;
  errors.mgr.addon_message_table = kOwnMessages;
  errors.mgr.first_addon_message = kJpegTooManyScans;
  errors.mgr.last_addon_message = kJpegTooManyScans + static_cast<int>(std::size(kOwnMessages)) - 1;
}

}  // namespace graphics
