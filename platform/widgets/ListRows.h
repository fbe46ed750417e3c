#pragma once
// Draws the rows of our lists at a fixed height, each indented by the number of steps held in
// its IndentRole.

#include <QStyledItemDelegate>

namespace widgets {

// Item data roles of our lists.
inline constexpr int NameRole = Qt::UserRole;        // the name's bytes (QByteArray)
inline constexpr int IndentRole = Qt::UserRole + 1;  // indentation steps (int)
inline constexpr int KindRole = Qt::UserRole + 2;    // the entry's kind (int)

class FixedRowDelegate : public QStyledItemDelegate {
 public:
  FixedRowDelegate(int rowHeight, int indentStep, QObject* parent)
      : QStyledItemDelegate(parent), rowHeight_(rowHeight), indentStep_(indentStep) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    return {size.width() + indentStep_ * index.data(IndentRole).toInt(), rowHeight_};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem shifted(option);
    shifted.rect.adjust(indentStep_ * index.data(IndentRole).toInt(), 0, 0, 0);
    QStyledItemDelegate::paint(painter, shifted, index);
  }

 private:
  int rowHeight_;
  int indentStep_;
};

}  // namespace widgets
