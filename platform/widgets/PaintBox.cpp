#include "platform/widgets/PaintBox.h"

#include <QPaintEvent>
#include <cstdlib>

#include "platform/widgets/Accessible.h"

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  widgets::UseOurAccessibleInterfaces();
}

void TPaintBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, false);
  TCanvas canvas(painter);
  if (OnPaint) OnPaint(canvas);
}

void TCanvas::LineTo(int x, int y) {
  // Bresenham from the pen to (x, y), without the end pixel: consecutive lines then meet
  // without drawing their shared point twice. Pixels are filled one by one rather than left to
  // QPainter's line drawing, whose end-point rule depends on pen and paint engine.
  int cx = pen_.x();
  int cy = pen_.y();
  const long long dx = std::llabs(static_cast<long long>(x) - cx);
  const long long dy = -std::llabs(static_cast<long long>(y) - cy);
  const int sx = cx < x ? 1 : -1;
  const int sy = cy < y ? 1 : -1;
  long long err = dx + dy;
  while (cx != x || cy != y) {
    painter_.fillRect(cx, cy, 1, 1, penColour_);
    const long long e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      cx += sx;
    }
    if (e2 <= dx) {
      err += dx;
      cy += sy;
    }
  }
  pen_ = QPoint(x, y);
}
