#pragma once
// A paint box: a transparent area that asks its owner to draw on it through a canvas.

#include <QColor>
#include <QPainter>
#include <QPoint>
#include <QWidget>
#include <functional>

// The pen operations the owner draws with: a one-pixel solid black pen by default.
class TCanvas {
 public:
  explicit TCanvas(QPainter& painter) : painter_(painter) {}
  // Moves the pen without drawing.
  void MoveTo(int x, int y) { pen_ = QPoint(x, y); }
  // Draws from the pen up to (x, y), leaving out the pixel at (x, y); the pen ends at (x, y).
  void LineTo(int x, int y);

 private:
  QPainter& painter_;
  QPoint pen_{0, 0};
  // The default pen: one pixel wide, solid, black, copied onto the surface.
  QColor penColour_{Qt::black};
};

class TPaintBox : public QWidget {
  Q_OBJECT

 public:
  explicit TPaintBox(QWidget* parent = nullptr);
  // OnPaint: called on every paint with a canvas whose pen starts at (0, 0).
  std::function<void(TCanvas&)> OnPaint;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
