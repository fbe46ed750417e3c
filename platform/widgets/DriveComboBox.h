#pragma once
// The drive selector. Linux has no drive letters: the "drives" are the mounted volumes a user
// browses (the root file system, /home and other data volumes, removable media, network
// mounts), each shown by its mount point. Picking one makes its mount point current, unless
// the folder list already shows a folder on it.

#include <QComboBox>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TDirectoryListBox;

class TDriveComboBox : public QComboBox {
  Q_OBJECT

 public:
  enum class DriveType { Removable, Fixed, Remote, CdRom, Ram };

  struct Volume {
    std::string mountPoint;  // bytes, as the system gives them
    std::string fsType;
    std::string device;      // for a network mount, its remote source ("server:/export")
    std::string label;       // the file system's label, maybe empty
  };

  // Whether a mount is offered, and as what; nothing for system and internal mounts.
  static std::optional<DriveType> Classify(const Volume& volume);
  // "/ [ROOT]", "/home", "/media/anna/STICK", "/mnt/share: server:/export".
  static std::string EntryText(DriveType type, const Volume& volume);

  // Lists the mounted volumes and selects the one of the process's current directory.
  explicit TDriveComboBox(QWidget* parent = nullptr);

  // Replaces the volumes offered (those Classify rejects are left out), sorted by mount point,
  // and selects the one of the process's current directory.
  void setVolumes(const std::vector<Volume>& volumes);

  void setDirList(TDirectoryListBox* dirList) { dirList_ = dirList; }
  // The mount point of the selected volume, or empty when none is.
  const std::string& Drive() const { return drive_; }
  int VolumeCount() const { return static_cast<int>(volumes_.size()); }
  const std::string& MountPointAt(int index) const { return volumes_.at(static_cast<std::size_t>(index)).mountPoint; }
  DriveType TypeAt(int index) const { return types_.at(static_cast<std::size_t>(index)); }

  // The user picked entry `index`. On a failure to make it current a sys::InOutError goes up;
  // the selector keeps showing the picked volume while the lists stay where they were.
  void Pick(int index);

 private:
  // The entry whose mount point holds `path` most closely, or -1.
  int volumeOf(const std::string& path) const;

  std::vector<Volume> volumes_;
  std::vector<DriveType> types_;
  std::string drive_;
  TDirectoryListBox* dirList_ = nullptr;
};
