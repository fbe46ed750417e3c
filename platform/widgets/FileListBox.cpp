#include "platform/widgets/FileListBox.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include "platform/sys/CurrentDirectory.h"
#include "platform/sys/Folder.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/ListedNames.h"

TFileListBox::TFileListBox(QWidget* parent)
    : widgets::ListBox(13, 0, parent), directory_(sys::GetCurrentDir()) {}

void TFileListBox::setDirectory(const std::string& path) {
  // Linux names are case-sensitive: two paths that differ only in case are two folders.
  if (path == directory_) return;
  sys::SetCurrentDir(path);
  directory_ = sys::GetCurrentDir();
  ReadFileNames();
}

void TFileListBox::setMask(const std::string& mask) {
  if (mask == mask_) return;
  mask_ = mask;
  if (read_) ReadFileNames();
}

std::vector<std::string> TFileListBox::Items() const {
  return names_;
}

std::string TFileListBox::Item(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= names_.size()) return {};
  return names_[static_cast<std::size_t>(index)];
}

int TFileListBox::ItemIndex() const {
  QListWidgetItem* entry = currentItem();
  return entry != nullptr && entry->isSelected() ? row(entry) : -1;
}

void TFileListBox::setItemIndex(int index) {
  if (index >= 0 && index < count()) {
    setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
  } else {
    clearSelection();
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
  }
}

void TFileListBox::ReadFileNames() {
  sys::SetCurrentDir(directory_);
  std::vector<std::string> names;
  {
    widgets::BusyCursor busy;
    names = sys::ListFolderFiles(".", mask_);
    sys::SortFileNames(names);
  }
  read_ = true;
  clear();
  // The rows show the names decoded; the names themselves stay bytes, row for row.
  QStringList shown;
  shown.reserve(static_cast<qsizetype>(names.size()));
  for (const std::string& name : names) shown.push_back(widgets::ListedName(name));
  names_ = std::move(names);
  addItems(shown);
  setItemIndex(-1);
  lastReported_ = -1;
  if (OnChange) OnChange(this);
}

void TFileListBox::Click() {
  if (OnClick) OnClick(this);  // an error here goes up: no OnChange
  int index = ItemIndex();
  if (index != lastReported_) {
    lastReported_ = index;
    if (OnChange) OnChange(this);
  }
}

void TFileListBox::showEvent(QShowEvent* event) {
  widgets::ListBox::showEvent(event);
  if (!read_) widgets::Dispatch([&] { ReadFileNames(); });
}

void TFileListBox::focusInEvent(QFocusEvent* event) {
  widgets::ListBox::focusInEvent(event);
  // Qt puts the cursor on the first row when the list gets the focus; keep it off while nothing
  // is selected, so that the first arrow key selects the first entry.
  if (ItemIndex() < 0)
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void TFileListBox::mousePressEvent(QMouseEvent* event) {
  widgets::ListBox::mousePressEvent(event);
  if (event->button() == Qt::LeftButton && itemAt(event->position().toPoint()) != nullptr) {
    widgets::Dispatch([&] { Click(); });
  }
}

void TFileListBox::mouseMoveEvent(QMouseEvent* event) {
  int before = ItemIndex();
  widgets::ListBox::mouseMoveEvent(event);
  if ((event->buttons() & Qt::LeftButton) && ItemIndex() != before) {
    widgets::Dispatch([&] { Click(); });
  }
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
  int before = ItemIndex();
  widgets::ListBox::keyPressEvent(event);
  if (ItemIndex() != before) widgets::Dispatch([&] { Click(); });
}
