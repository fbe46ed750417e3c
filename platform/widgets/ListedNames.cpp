#include "platform/widgets/ListedNames.h"

#include <QCollator>
#include <QFile>
#include <QGuiApplication>
#include <algorithm>

namespace widgets {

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
