#include "platform/widgets/CurrentDirectory.h"

#include <QCollator>
#include <QFile>
#include <QGuiApplication>
#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "platform/sys/Errors.h"

namespace widgets {

std::string GetCurrentDir() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) {
      throw sys::InOutError(sys::InOutError::codeForErrno(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
}

void SetCurrentDir(const std::string& path) {
  // chdir() on a FIFO or device fails with ENOTDIR at once; it never opens the node.
  if (::chdir(path.c_str()) != 0) throw sys::InOutError(sys::InOutError::codeForErrno(errno));
}

QString DisplayName(const std::string& name) {
  return QFile::decodeName(QByteArray(name.data(), static_cast<qsizetype>(name.size())));
}

void SortIgnoringCase(std::vector<std::string>& names) {
  QCollator collator;  // the user's locale
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // One sort key per name, made once: comparing keys is far cheaper than collating the names
  // at every comparison of a large folder's sort.
  std::vector<std::pair<QCollatorSortKey, std::string>> keyed;
  keyed.reserve(names.size());
  // Folded first: not every collation backend honours the case setting in its keys.
  for (auto& name : names) {
    keyed.emplace_back(collator.sortKey(DisplayName(name).toCaseFolded()), std::move(name));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    int order = a.first.compare(b.first);
    return order != 0 ? order < 0 : a.second < b.second;
  });
  names.clear();
  for (auto& entry : keyed) names.push_back(std::move(entry.second));
}

BusyCursor::BusyCursor() { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
BusyCursor::~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }

}  // namespace widgets
