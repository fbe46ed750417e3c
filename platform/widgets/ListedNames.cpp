/*
 * Turns name bytes into display text, replacing control characters one for one so that the length
 * stays the same, and shows the wait pointer for a scope.
 */
#include "platform/widgets/ListedNames.h"

#include <QFile>
#include <QGuiApplication>

namespace widgets {

QString DisplayName(const std::string& name) {
  return QFile::decodeName(QByteArray(name.data(), static_cast<qsizetype>(name.size())));
}

QString ListedName(const std::string& name) {
  QString shown = DisplayName(name);
  for (QChar& c : shown) {
    const char16_t u = c.unicode();
    if (u < 0x20) {
      // The symbols stand in code order: a line feed, 0x0A, becomes 0x240A.
      c = QChar(char16_t(0x2400 + u));
    } else if (u == 0x7F) {
      c = QChar(char16_t(0x2421));
    } else if (u == 0x85 || u == 0x2028 || u == 0x2029) {
      c = QChar(char16_t(0x2424));
    } else if (u >= 0x80 && u < 0xA0) {
      c = QChar::ReplacementCharacter;
    }
  }
  return shown;
}

BusyCursor::BusyCursor() {
  // Qt stacks override cursors, so each push needs its own restore.
  QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}
BusyCursor::~BusyCursor() {
  QGuiApplication::restoreOverrideCursor();
}

}  // namespace widgets
