#include "platform/widgets/ListBox.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace widgets {

namespace {

// Rows of a fixed height, each indented by its IndentRole steps. The style's own focus mark is
// left out: the list draws its focus rectangle itself, the same under every style.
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
    shifted.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, shifted, index);
  }

 private:
  int rowHeight_;
  int indentStep_;
};

bool isLeftButton(const QMouseEvent* event) {
  return event->button() == Qt::LeftButton;
}

}  // namespace

ListBox::ListBox(int rowHeight, int indentStep, QWidget* parent)
    : QListWidget(parent), rowHeight_(rowHeight), indentStep_(indentStep) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
  setItemDelegate(new FixedRowDelegate(rowHeight, indentStep, this));
}

QRect ListBox::FocusRect() const {
  QModelIndex current = currentIndex();
  QRect row = current.isValid() ? visualRect(current)
              : count() > 0     ? visualItemRect(item(0))
                                : QRect(0, 0, viewport()->width(), rowHeight_);
  int indent = current.isValid() ? indentStep_ * current.data(IndentRole).toInt() : 0;
  return {indent, row.top(), viewport()->width() - indent, row.height()};
}

void ListBox::mousePressEvent(QMouseEvent* event) {
  if (isLeftButton(event)) QListWidget::mousePressEvent(event);
}

void ListBox::mouseReleaseEvent(QMouseEvent* event) {
  if (isLeftButton(event)) QListWidget::mouseReleaseEvent(event);
}

void ListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  if (isLeftButton(event)) QListWidget::mouseDoubleClickEvent(event);
}

void ListBox::mouseMoveEvent(QMouseEvent* event) {
  if (event->buttons() == Qt::NoButton || (event->buttons() & Qt::LeftButton))
    QListWidget::mouseMoveEvent(event);
}

void ListBox::paintEvent(QPaintEvent* event) {
  QListWidget::paintEvent(event);
  if (!hasFocus()) return;
  // Dotted, every other pixel, in the colour of the row's text.
  QPainter painter(viewport());
  QModelIndex current = currentIndex();
  bool highlighted = current.isValid() && selectionModel()->isSelected(current);
  QPen pen(palette().color(highlighted ? QPalette::HighlightedText : QPalette::Text));
  pen.setCosmetic(true);
  pen.setDashPattern({1, 1});
  painter.setPen(pen);
  painter.drawRect(FocusRect().adjusted(0, 0, -1, -1));
}

// The focus rectangle follows the focus and the current row; with no current row it stands on
// the first one, which the view's own updates do not cover.
void ListBox::focusInEvent(QFocusEvent* event) {
  QListWidget::focusInEvent(event);
  viewport()->update();
}

void ListBox::focusOutEvent(QFocusEvent* event) {
  QListWidget::focusOutEvent(event);
  viewport()->update();
}

void ListBox::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QListWidget::currentChanged(current, previous);
  viewport()->update();
}

QItemSelectionModel::SelectionFlags ListBox::selectionCommand(const QModelIndex& index,
                                                              const QEvent* event) const {
  // Once a row is highlighted one always is: Ctrl+click must not clear it, and a release never
  // selects what its press did not.
  if (!index.isValid()) return QItemSelectionModel::NoUpdate;
  if (event != nullptr && event->type() == QEvent::MouseButtonRelease)
    return QItemSelectionModel::NoUpdate;
  return QItemSelectionModel::ClearAndSelect;
}

}  // namespace widgets
