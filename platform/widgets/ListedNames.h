#pragma once
// Names as the drive, folder and file lists show them, and the pointer while a folder is read.

#include <QCursor>
#include <QString>
#include <string>
#include <vector>

namespace widgets {

// A text as shown: the bytes decoded for display only.
QString DisplayName(const std::string& name);

// A file, folder or volume name as a list shows it on its one line: decoded, with every control
// character made visible, so that "new\nfile.bmp" reads "new␊file.bmp" rather than being
// cut at the break, and two names that differ only there look different. C0 controls and DEL
// show their symbols from Unicode's Control Pictures; the other line breaks (NEL and the line
// and paragraph separators) show the newline symbol, and the remaining C1 controls the
// replacement character that bytes which do not decode show already. Only the text shown
// changes: the names themselves stay bytes.
QString ListedName(const std::string& name);

// The busy pointer for the lifetime of the object; the previous pointer comes back also when
// the work in between throws.
class BusyCursor {
 public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace widgets
