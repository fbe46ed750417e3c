#pragma once
// The file list: the regular, non-hidden files of `Directory` matched by `Mask`, sorted
// ignoring case, read only when first filled and when Directory or Mask change.
//
// Events: a click on an entry (the selected one included) or a keyboard move of the selection
// raises OnClick; once that handler has returned, OnChange follows when ItemIndex differs from
// the last reported index. An OnClick that throws stops there: no OnChange, the last reported
// index stays. A read raises OnChange once with nothing selected, and never OnClick.

#include <functional>
#include <string>
#include <vector>

#include "platform/widgets/ListBox.h"

class TFileListBox : public widgets::ListBox {
  Q_OBJECT
  // So that the stored layout can hold the mask.
  Q_PROPERTY(QString Mask READ maskText WRITE setMaskText)

 public:
  // Takes the process's current directory; the list is read by ReadFileNames or when first
  // shown.
  explicit TFileListBox(QWidget* parent = nullptr);

  const std::string& Directory() const { return directory_; }
  // A path equal to the stored one does nothing. Otherwise it is made current (on failure a
  // sys::InOutError goes up and nothing changes), becomes the system's report of the current
  // directory, and the list is read.
  void setDirectory(const std::string& path);

  const std::string& Mask() const { return mask_; }
  // A text equal to the stored one (case-sensitive) does nothing; another is stored and the
  // list is read again.
  void setMask(const std::string& mask);
  QString maskText() const { return QString::fromStdString(mask_); }
  void setMaskText(const QString& mask) { setMask(mask.toStdString()); }

  // The listed names, exactly as the file system gives their bytes.
  std::vector<std::string> Items() const;
  std::string Item(int index) const;

  // The selected entry, or -1. Setting it raises no event.
  int ItemIndex() const;
  void setItemIndex(int index);
  int LastReportedIndex() const { return lastReported_; }

  // Makes Directory current and reads the list. On a failure to make it current a
  // sys::InOutError goes up and list, selection and last reported index stay as they were.
  void ReadFileNames();

  std::function<void(QObject* sender)> OnClick;
  std::function<void(QObject* sender)> OnChange;

 protected:
  void showEvent(QShowEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // OnClick, then OnChange when the selection differs from the one last reported.
  void Click();

  std::string directory_;
  std::vector<std::string> names_;  // the listed names' bytes, in the order of the rows
  std::string mask_ = "*.*";
  int lastReported_ = -1;
  bool read_ = false;
};
