#include "platform/widgets/DriveComboBox.h"

#include <QApplication>
#include <QFile>
#include <QStorageInfo>
#include <QStyle>
#include <algorithm>
#include <array>

#include "platform/widgets/Application.h"
#include "platform/widgets/CurrentDirectory.h"
#include "platform/widgets/DirectoryListBox.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// `path` is `folder` or lies inside it.
bool isInside(std::string_view path, std::string_view folder) {
  if (folder == "/") return startsWith(path, "/");
  return startsWith(path, folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool isNetworkType(std::string_view type) {
  return isOneOf(type, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "9p", "ceph",
                        "glusterfs", "fuse.glusterfs", "afs", "davfs", "fuse.davfs2", "fuse.rclone",
                        "fuse.s3fs"});
}

// Top-level folders that hold the system, not the user's files: mounts in them are not offered.
bool isSystemPlace(std::string_view mountPoint) {
  std::string_view rest = mountPoint.substr(1);
  std::string_view top = rest.substr(0, rest.find('/'));
  return isOneOf(top, {"bin", "boot", "dev", "efi", "etc", "lib", "lib32", "lib64", "libx32", "opt",
                       "proc", "root", "run", "sbin", "snap", "sys", "tmp", "usr", "var"});
}

QIcon glyphFor(TDriveComboBox::DriveType type) {
  QStyle* style = QApplication::style();
  switch (type) {
    case TDriveComboBox::DriveType::Removable: return style->standardIcon(QStyle::SP_DriveFDIcon);
    case TDriveComboBox::DriveType::Remote: return style->standardIcon(QStyle::SP_DriveNetIcon);
    case TDriveComboBox::DriveType::CdRom: return style->standardIcon(QStyle::SP_DriveCDIcon);
    case TDriveComboBox::DriveType::Fixed:
    case TDriveComboBox::DriveType::Ram: break;
  }
  return style->standardIcon(QStyle::SP_DriveHDIcon);
}

std::vector<TDriveComboBox::Volume> mountedVolumes() {
  std::vector<TDriveComboBox::Volume> volumes;
  for (const QStorageInfo& info : QStorageInfo::mountedVolumes()) {
    if (!info.isValid()) continue;
    volumes.push_back({QFile::encodeName(info.rootPath()).toStdString(), info.fileSystemType().toStdString(),
                       info.device().toStdString(), info.name().toStdString()});
  }
  return volumes;
}

}  // namespace

std::optional<TDriveComboBox::DriveType> TDriveComboBox::Classify(const Volume& volume) {
  const std::string& at = volume.mountPoint;
  const std::string& type = volume.fsType;
  if (at.empty() || at[0] != '/') return std::nullopt;
  if (at == "/") return DriveType::Fixed;  // whatever it is (overlay in a container, too)
  bool removablePlace = isInside(at, "/media") || isInside(at, "/run/media");
  bool userPlace = removablePlace || isInside(at, "/mnt") || !isSystemPlace(at);
  if (isNetworkType(type)) return isInside(at, "/proc") || isInside(at, "/sys") ? std::nullopt : std::optional(DriveType::Remote);
  if (type == "tmpfs" || type == "ramfs") {
    return at == "/tmp" || (userPlace && at != "/dev/shm") ? std::optional(DriveType::Ram) : std::nullopt;
  }
  if (!userPlace) return std::nullopt;
  if (type == "iso9660" || type == "udf") return DriveType::CdRom;
  // Internal and virtual file systems: snap and image loops, overlays, kernel interfaces.
  if (isOneOf(type, {"squashfs", "overlay", "proc", "sysfs", "cgroup", "cgroup2", "devtmpfs", "devpts",
                     "mqueue", "debugfs", "tracefs", "securityfs", "pstore", "efivarfs", "bpf",
                     "configfs", "fusectl", "hugetlbfs", "autofs", "binfmt_misc", "nsfs",
                     "rpc_pipefs", "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse", "nfsd"})) {
    return std::nullopt;
  }
  if (removablePlace) return DriveType::Removable;
  return DriveType::Fixed;
}

std::string TDriveComboBox::EntryText(DriveType type, const Volume& volume) {
  if (type == DriveType::Remote && !volume.device.empty()) return volume.mountPoint + ": " + volume.device;
  // A removable medium's mount point already carries its label (/media/anna/STICK).
  if (type == DriveType::Removable || volume.label.empty()) return volume.mountPoint;
  return volume.mountPoint + " [" + volume.label + "]";
}

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
  setVolumes(mountedVolumes());
  connect(this, &QComboBox::activated, this, [this](int index) { widgets::Dispatch([&] { Pick(index); }); });
}

void TDriveComboBox::setVolumes(const std::vector<Volume>& volumes) {
  std::vector<std::pair<Volume, DriveType>> offered;
  for (const Volume& volume : volumes) {
    if (auto type = Classify(volume)) offered.emplace_back(volume, *type);
  }
  std::sort(offered.begin(), offered.end(),
            [](const auto& a, const auto& b) { return a.first.mountPoint < b.first.mountPoint; });
  // A mount point mounted over again shows its top mount only.
  offered.erase(std::unique(offered.begin(), offered.end(),
                            [](const auto& a, const auto& b) { return a.first.mountPoint == b.first.mountPoint; }),
                offered.end());
  clear();
  volumes_.clear();
  types_.clear();
  for (const auto& [volume, type] : offered) {
    addItem(glyphFor(type), widgets::DisplayName(EntryText(type, volume)));
    volumes_.push_back(volume);
    types_.push_back(type);
  }
  int index = volumeOf(widgets::GetCurrentDir());
  drive_ = index >= 0 ? volumes_[static_cast<std::size_t>(index)].mountPoint : std::string();
  setCurrentIndex(index);
}

int TDriveComboBox::volumeOf(const std::string& path) const {
  int best = -1;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < volumes_.size(); ++i) {
    const std::string& at = volumes_[i].mountPoint;
    if (isInside(path, at) && (best < 0 || at.size() > bestLength)) {
      best = static_cast<int>(i);
      bestLength = at.size();
    }
  }
  return best;
}

void TDriveComboBox::Pick(int index) {
  if (index < 0 || index >= VolumeCount()) return;
  const std::string& picked = volumes_[static_cast<std::size_t>(index)].mountPoint;
  if (!drive_.empty() && picked == drive_) return;
  drive_ = picked;
  setCurrentIndex(index);
  if (dirList_ == nullptr || volumeOf(dirList_->Directory()) == index) return;
  // The volume's folder to open is its mount point.
  dirList_->ChangeTo(picked);
}
