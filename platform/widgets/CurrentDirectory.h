#pragma once
// The process's current directory, which the drive, folder and file lists keep equal to the
// folder shown, and the pieces the three lists share.

#include <QCursor>
#include <QString>
#include <string>
#include <vector>

namespace widgets {

// The system's report of the current directory. Throws sys::InOutError when it has none.
std::string GetCurrentDir();

// Makes `path` the current directory, or throws sys::InOutError with the errno mapped onto the
// classic I/O error table ("File not found", "File access denied", "I/O error 21", ...).
void SetCurrentDir(const std::string& path);

// A file or folder name as shown: the bytes decoded for display only.
QString DisplayName(const std::string& name);

// Sorts byte names alphabetically ignoring case in the user's locale; names equal under that
// order keep a fixed order by their bytes, so the result never depends on the listing order.
void SortIgnoringCase(std::vector<std::string>& names);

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
