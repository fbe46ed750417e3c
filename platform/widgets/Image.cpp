/*
 * Loads a picture for the control's current size, keeps a copy stretched to that size, and paints
 * from the copy until a load or a resize makes it stale. Loading, showing and hiding also announce
 * a changed accessible name, since that name depends on both the picture and the hidden state.
 */
#include "platform/widgets/Image.h"

#include <QAccessible>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include "platform/widgets/Accessible.h"
#include "platform/widgets/ListedNames.h"
#include "platform/widgets/Picture.h"

namespace {

void tellNameChanged(QObject* control) {
  QAccessibleEvent event(control, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

}  // namespace

TImage::TImage(QWidget* parent) : QWidget(parent), picture_(std::make_unique<TPicture>()) {
  widgets::UseOurAccessibleInterfaces();
  ScreenHasFewColours();  // the screen as it is at start-up decides how JPEG pictures decode
}

TImage::~TImage() = default;

void TImage::loadFromFile(const std::string& name) {
  // Comes first because it may throw: the name and the stretched copy must go on matching the old
  // picture.
  picture_->LoadFromFile(name, size());
  pictureName_ = widgets::ListedName(name);
  stretchedValid_ = false;
  stretched_ = QImage();
  update();
  tellNameChanged(this);
}

QString TImage::AccessibleName() const {
  if (isHidden() || !hasPicture()) return QStringLiteral("No picture");
  return pictureName_;
}

void TImage::setVisible(bool visible) {
  // Compared before the base call: the two are equal only when the request flips the state, so a
  // repeated show announces nothing.
  const bool changed = visible == isHidden();
  QWidget::setVisible(visible);
  if (changed) tellNameChanged(this);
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
    // Set after a failure too, so later repaints at this size do not stretch again.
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
