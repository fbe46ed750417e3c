#include "platform/widgets/Image.h"

#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include "platform/widgets/Picture.h"

TImage::TImage(QWidget* parent) : QWidget(parent), picture_(std::make_unique<TPicture>()) {
  ScreenHasFewColours();  // the screen as it is at start-up decides how JPEG pictures decode
}

TImage::~TImage() = default;

void TImage::loadFromFile(const std::string& name) {
  picture_->LoadFromFile(name, size());
  stretchedValid_ = false;
  stretched_ = QImage();
  update();
}

bool TImage::hasPicture() const {
  return picture_->Graphic() != nullptr;
}

void TImage::paintEvent(QPaintEvent*) {
  TGraphic* graphic = picture_->Graphic();
  if (graphic == nullptr) return;  // the parent's background shows
  if (!stretchedValid_ || stretchedSize_ != size()) {
    std::exception_ptr failure;
    stretched_ = graphic->stretched(size(), failure);
    stretchedSize_ = size();
    stretchedValid_ = true;
    if (failure) {
      // No modal box inside a paint event: the error is reported once the paint is over.
      QTimer::singleShot(0, this, [this, failure] {
        if (onPaintError) onPaintError(failure);
      });
    }
  }
  if (stretched_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, stretched_);
}
