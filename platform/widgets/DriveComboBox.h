#pragma once
// The drive selector: the mounted volumes a user browses (see sys::OfferedVolumes), each shown
// with its glyph and its mount point. Picking one makes its mount point current, unless the
// folder list already shows a folder on it. The wheel picks too, but only while the selector
// has the focus, which a turn of the wheel never gives it.

#include <QComboBox>
#include <string>
#include <vector>

#include "platform/sys/Volumes.h"

class TDirectoryListBox;

class TDriveComboBox : public QComboBox {
  Q_OBJECT

 public:
  // Lists the mounted volumes and selects the one of the process's current directory.
  explicit TDriveComboBox(QWidget* parent = nullptr);

  // Replaces the volumes offered (those sys::ClassifyVolume rejects are left out), sorted by
  // mount point, and selects the one of the process's current directory.
  void setVolumes(const std::vector<sys::Volume>& volumes);

  void setDirList(TDirectoryListBox* dirList) { dirList_ = dirList; }
  // The mount point of the selected volume, or empty when none is.
  const std::string& Drive() const { return drive_; }
  int VolumeCount() const { return static_cast<int>(volumes_.size()); }
  const std::string& MountPointAt(int index) const {
    return volumes_.at(static_cast<std::size_t>(index)).volume.mountPoint;
  }

  // The user picked entry `index`. On a failure to make it current a sys::InOutError goes up;
  // the selector keeps showing the picked volume while the lists stay where they were.
  void Pick(int index);

 protected:
  // The wheel turns through the volumes only while the selector has the focus: a stray turn over
  // it while the user works elsewhere must not take the window to another volume.
  void wheelEvent(QWheelEvent* event) override;

 private:
  std::vector<sys::OfferedVolume> volumes_;
  std::string drive_;
  TDirectoryListBox* dirList_ = nullptr;
};
