#pragma once
// Names as the drive, folder and file lists show them, and the pointer while a folder is read.

#include <QCursor>
#include <QString>
#include <string>
#include <vector>

namespace widgets {

// A file or folder name as shown: the bytes decoded for display only.
QString DisplayName(const std::string& name);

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
