#include "platform/sys/FileName.h"

namespace sys {

std::string ChangeFileExt(std::string_view name, std::string_view ext) {
  // Search backwards for the first "." or path separator; only a "." marks an extension.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '.') return std::string(name.substr(0, i)).append(ext);
    if (name[i] == '/') break;
  }
  return std::string(name).append(ext);
}

bool HasExtension(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size()) return false;
  std::string_view tail = name.substr(name.size() - ext.size());
  for (std::size_t i = 0; i < ext.size(); ++i) {
    if (AsciiLower(tail[i]) != ext[i]) return false;
  }
  return true;
}

std::string_view BareName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ApplicationTitle(std::string_view executablePath) {
  std::string_view base = BareName(executablePath);
  base = base.substr(0, base.find('.'));
  std::string title(base);
  // Lower-cases ASCII only: a UTF-8 name keeps its other characters as they are.
  for (std::size_t i = 1; i < title.size(); ++i) title[i] = AsciiLower(title[i]);
  return title;
}

}  // namespace sys
