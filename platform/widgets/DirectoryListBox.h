#pragma once
// The folder list: the path of `Directory` from the root down (kind open), the folder itself
// (kind current, highlighted) and its subfolders (kind closed, not hidden, sorted ignoring case
// in the user's locale). A double-click or Enter opens the highlighted entry; a single click
// only moves the highlight. Every change makes the new folder current and passes it on to the
// file list.

#include <string>

#include "platform/widgets/ListBox.h"

class TFileListBox;

class TDirectoryListBox : public widgets::ListBox {
  Q_OBJECT

 public:
  enum class Kind { Open, Current, Closed };

  // Takes the process's current directory; the list is built by BuildList or when first shown.
  explicit TDirectoryListBox(QWidget* parent = nullptr);

  void setFileList(TFileListBox* fileList) { fileList_ = fileList; }
  const std::string& Directory() const { return directory_; }

  // Makes `path` current (on failure a sys::InOutError goes up and nothing changes), takes the
  // system's report of it as Directory, rebuilds the list and sets the file list's Directory.
  void ChangeTo(const std::string& path);

  // Opens entry `index` as a double-click would: nothing when its folder is Directory itself.
  void OpenEntry(int index);
  // The folder entry `index` stands for.
  std::string TargetOf(int index) const;

  // Empties and fills the list for Directory, the current entry highlighted.
  void BuildList();

  std::string EntryName(int index) const;
  Kind EntryKind(int index) const;
  int EntryIndent(int index) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void addEntry(const std::string& name, Kind kind, int indent);

  std::string directory_;
  TFileListBox* fileList_ = nullptr;
  bool built_ = false;
};
