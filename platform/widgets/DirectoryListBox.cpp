#include "platform/widgets/DirectoryListBox.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include "platform/sys/CurrentDirectory.h"
#include "platform/sys/Folder.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/FileListBox.h"
#include "platform/widgets/ListedNames.h"

namespace {

constexpr int kIndentStep = 8;

// Small folder glyphs of our own, so they look the same under every style and icon theme.
QIcon drawFolderGlyph(TDirectoryListBox::Kind kind) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  const QColor outline(128, 96, 0), body(240, 200, 80), front(255, 232, 140);
  p.setPen(outline);
  p.setBrush(body);
  p.drawRect(1, 3, 5, 2);   // the tab
  p.drawRect(1, 4, 13, 9);  // the back
  if (kind != TDirectoryListBox::Kind::Closed) {
    if (kind == TDirectoryListBox::Kind::Current) {
      p.setBrush(Qt::white);  // a sheet in the folder that is open now
      p.drawRect(4, 2, 8, 6);
    }
    p.setBrush(front);
    const QPoint flap[] = {{1, 13}, {4, 7}, {15, 7}, {13, 13}};
    p.drawPolygon(flap, 4);
  }
  return QIcon(pixmap);
}

// Drawn once per kind: a folder of thousands of subfolders shares three pictures.
const QIcon& folderGlyph(TDirectoryListBox::Kind kind) {
  static const QIcon open = drawFolderGlyph(TDirectoryListBox::Kind::Open);
  static const QIcon current = drawFolderGlyph(TDirectoryListBox::Kind::Current);
  static const QIcon closed = drawFolderGlyph(TDirectoryListBox::Kind::Closed);
  switch (kind) {
    case TDirectoryListBox::Kind::Open:
      return open;
    case TDirectoryListBox::Kind::Current:
      return current;
    default:
      return closed;
  }
}

// "/a/b/c" gives "a", "b", "c"; the root gives nothing.
std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : widgets::ListBox(16, kIndentStep, parent), directory_(sys::GetCurrentDir()) {
  setIconSize(QSize(16, 16));
}

void TDirectoryListBox::addEntry(const std::string& name, Kind kind, int indent) {
  auto* entry = new QListWidgetItem(folderGlyph(kind), widgets::ListedName(name));
  entry->setData(widgets::NameRole, QByteArray(name.data(), static_cast<qsizetype>(name.size())));
  entry->setData(widgets::KindRole, static_cast<int>(kind));
  entry->setData(widgets::IndentRole, indent);
  addItem(entry);
}

void TDirectoryListBox::BuildList() {
  built_ = true;
  clear();
  std::vector<std::string> parts = componentsOf(directory_);
  // The root is the first entry; at the root it is the current one.
  addEntry("/", parts.empty() ? Kind::Current : Kind::Open, 0);
  int indent = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    addEntry(parts[i], i + 1 == parts.size() ? Kind::Current : Kind::Open, ++indent);
  }
  int current = count() - 1;
  // Directory is the current directory (it was made current to be shown), and "." reaches it
  // however deep it lies, where its whole path may be longer than the system takes.
  std::vector<std::string> subfolders = sys::ListSubfolders(".");
  sys::SortFileNames(subfolders);
  // On a case-sensitive file system "Raw" and "raw" are two folders: both are listed.
  for (const std::string& name : subfolders) addEntry(name, Kind::Closed, indent + 1);
  setCurrentRow(current, QItemSelectionModel::ClearAndSelect);
}

std::string TDirectoryListBox::EntryName(int index) const {
  QListWidgetItem* entry = item(index);
  return entry ? entry->data(widgets::NameRole).toByteArray().toStdString() : std::string();
}

TDirectoryListBox::Kind TDirectoryListBox::EntryKind(int index) const {
  QListWidgetItem* entry = item(index);
  return entry ? static_cast<Kind>(entry->data(widgets::KindRole).toInt()) : Kind::Closed;
}

int TDirectoryListBox::EntryIndent(int index) const {
  QListWidgetItem* entry = item(index);
  return entry ? entry->data(widgets::IndentRole).toInt() : 0;
}

std::string TDirectoryListBox::TargetOf(int index) const {
  if (index <= 0) return "/";
  switch (EntryKind(index)) {
    case Kind::Current:
      return directory_;
    case Kind::Closed: {
      std::string target = directory_;
      if (target.empty() || target.back() != '/') target += '/';
      return target + EntryName(index);
    }
    case Kind::Open:
      break;
  }
  // Open entry i: Directory up to, not including, its (i + 1)-th separator.
  std::size_t pos = 0;
  for (int seen = 0; pos < directory_.size(); ++pos) {
    if (directory_[pos] == '/' && ++seen == index + 1) break;
  }
  return directory_.substr(0, pos);
}

void TDirectoryListBox::OpenEntry(int index) {
  if (index < 0 || index >= count()) return;
  std::string target = TargetOf(index);
  if (target == directory_) return;  // Linux names are case-sensitive
  ChangeTo(target);
}

void TDirectoryListBox::ChangeTo(const std::string& path) {
  sys::SetCurrentDir(path);
  directory_ = sys::GetCurrentDir();
  BuildList();
  if (fileList_ != nullptr) fileList_->setDirectory(directory_);
}

void TDirectoryListBox::showEvent(QShowEvent* event) {
  widgets::ListBox::showEvent(event);
  if (!built_) widgets::Dispatch([&] { BuildList(); });
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    widgets::Dispatch([&] { OpenEntry(currentRow()); });
    return;
  }
  widgets::ListBox::keyPressEvent(event);
}

void TDirectoryListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  widgets::ListBox::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) {
    QListWidgetItem* entry = itemAt(event->position().toPoint());
    if (entry != nullptr) widgets::Dispatch([&] { OpenEntry(row(entry)); });
  }
}
