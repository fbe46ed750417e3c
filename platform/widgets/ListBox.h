#pragma once
// What the folder list and the file list share: one highlighted row at a time, rows of a fixed
// height indented by the steps their IndentRole holds, only the left button (and the keys)
// moving the highlight, and a dotted focus rectangle on the current row while the list has the
// keyboard focus.

#include <QListWidget>

namespace widgets {

// Item data roles of our lists.
inline constexpr int NameRole = Qt::UserRole;        // the name's bytes (QByteArray)
inline constexpr int IndentRole = Qt::UserRole + 1;  // indentation steps (int)
inline constexpr int KindRole = Qt::UserRole + 2;    // the entry's kind (int)

class ListBox : public QListWidget {
  Q_OBJECT

 public:
  // Where the focus rectangle is drawn while the list has the focus: around the current row
  // from its indentation on, as far as its highlight reaches, or, with no current row, where
  // the first row is (or would be, in an empty list).
  QRect FocusRect() const;

 protected:
  ListBox(int rowHeight, int indentStep, QWidget* parent);

  // Presses, releases and double-clicks of any button but the left one are taken and dropped:
  // they neither highlight a row nor move the current one.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // A drag with other buttons only is dropped too; hovering and left drags go on as usual.
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override;

 private:
  int rowHeight_;
  int indentStep_;
};

}  // namespace widgets
