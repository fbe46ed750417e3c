#pragma once
// The error manager that every libjpeg struct of ours gets: a fatal error longjmps back to the
// setjmp of the small function that made the library call (which holds no object with a
// destructor, so nothing is skipped); warnings and trace messages are dropped. Include after
// jpeglib.h.

#include <csetjmp>

namespace graphics {

struct JpegErrorExit {
  jpeg_error_mgr mgr;  // first: the library's pointer to it is a pointer to this
  std::jmp_buf jump;
};

// Makes `errors` the error manager of `cinfo`; call before jpeg_create_compress or
// jpeg_create_decompress, which can fail already.
void UseJpegErrorExit(j_common_ptr cinfo, JpegErrorExit& errors);

// The message code of the fatal error that ended the last call.
inline int JpegFailureCode(const JpegErrorExit& errors) noexcept {
  return errors.mgr.msg_code;
}

}  // namespace graphics
