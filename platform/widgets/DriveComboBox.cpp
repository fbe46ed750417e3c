/*
 * Turns the system's mounts into combo box entries and a user's pick into a folder change. Mounts
 * are filtered and sorted into volumes_, whose order the rows follow, so one index serves both. A
 * pick reaches Pick through the activated signal and moves the folder list, which changes the
 * process's directory.
 */
#include "platform/widgets/DriveComboBox.h"

#include <QApplication>
#include <QFile>
#include <QStorageInfo>
#include <QStyle>
#include <QWheelEvent>

#include "platform/sys/CurrentDirectory.h"
#include "platform/widgets/Accessible.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/DirectoryListBox.h"
#include "platform/widgets/ListedNames.h"

namespace {

QIcon glyphFor(sys::DriveType type) {
  QStyle* style = QApplication::style();
  switch (type) {
    case sys::DriveType::Removable:
      return style->standardIcon(QStyle::SP_DriveFDIcon);
    case sys::DriveType::Remote:
      return style->standardIcon(QStyle::SP_DriveNetIcon);
    case sys::DriveType::CdRom:
      return style->standardIcon(QStyle::SP_DriveCDIcon);
    case sys::DriveType::Fixed:
    case sys::DriveType::Ram:
      break;
  }
  return style->standardIcon(QStyle::SP_DriveHDIcon);
}

std::vector<sys::Volume> mountedVolumes() {
  std::vector<sys::Volume> volumes;
  for (const QStorageInfo& info : QStorageInfo::mountedVolumes()) {
    if (!info.isValid()) continue;
    // The path goes back to the file system's bytes, the form in which it is compared and later
    // opened.
    volumes.push_back({QFile::encodeName(info.rootPath()).toStdString(),
                       info.fileSystemType().toStdString(), info.device().toStdString(),
                       info.name().toStdString()});
  }
  return volumes;
}

}  // namespace

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
  widgets::UseOurAccessibleInterfaces();
  setFocusPolicy(Qt::StrongFocus);  // not Qt's WheelFocus: a turn of the wheel gives no focus
  setVolumes(mountedVolumes());
  // activated fires only for user choices, so filling the list or calling setCurrentIndex never
  // runs Pick.
  connect(this, &QComboBox::activated, this,
          [this](int index) { widgets::Dispatch([&] { Pick(index); }); });
}

void TDriveComboBox::setVolumes(const std::vector<sys::Volume>& volumes) {
  clear();
  volumes_ = sys::OfferedVolumes(volumes);
  for (const auto& [volume, type] : volumes_) {
    addItem(glyphFor(type), widgets::ListedName(sys::DriveEntryText(type, volume)));
  }
  int index = sys::VolumeHolding(volumes_, sys::GetCurrentDir());
  drive_ = index >= 0 ? MountPointAt(index) : std::string();
  // Needed for -1 too: Qt selects the first entry added to an empty box.
  setCurrentIndex(index);
}

void TDriveComboBox::Pick(int index) {
  if (index < 0 || index >= VolumeCount()) return;
  const std::string& picked = MountPointAt(index);
  if (!drive_.empty() && picked == drive_) return;
  drive_ = picked;
  setCurrentIndex(index);
  // With "/" and "/home" offered and the folder list in /home/anna, picking "/home" keeps that
  // folder, while picking "/" moves to the root.
  if (dirList_ == nullptr || sys::VolumeHolding(volumes_, dirList_->Directory()) == index) return;
  // The volume's folder to open is its mount point.
  dirList_->ChangeTo(picked);
}

void TDriveComboBox::wheelEvent(QWheelEvent* event) {
  if (!hasFocus()) {
    event->ignore();  // on to the panel, which has no use for it
    return;
  }
  QComboBox::wheelEvent(event);
}
