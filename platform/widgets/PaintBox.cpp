#include "platform/widgets/PaintBox.h"

#include <QPaintEvent>

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TPaintBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  TCanvas canvas(painter);
  if (OnPaint) OnPaint(canvas);
}

void TCanvas::LineTo(int x, int y) {
  // Placeholder: the preview's own implementation replaces this.
  painter_.drawLine(pen_, QPoint(x, y));
  pen_ = QPoint(x, y);
}
