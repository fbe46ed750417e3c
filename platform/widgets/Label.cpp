#include "platform/widgets/Label.h"

#include <QPainter>
#include <QStyle>

TLabel::TLabel(QWidget* parent) : QLabel(parent) {}

void TLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()) | Qt::TextShowMnemonic,
                        palette(), isEnabled(), text(), foregroundRole());
}
