#include "platform/widgets/ScreenCentring.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace widgets {

ScreenCentring::ScreenCentring(QWidget* window, const QWidget* framedLike)
    : QObject(window), window_(window) {
  if (framedLike != nullptr && framedLike->isVisible()) {
    guessedMargins_ = framedLike->frameGeometry().size() - framedLike->size();
  }
  window->installEventFilter(this);
}

void ScreenCentring::centre() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  QSize frame = window_->frameGeometry().size();
  if (frame == window_->size()) frame += guessedMargins_;  // not framed yet
  target_ = QPoint(area.x() + std::max(0, (area.width() - frame.width()) / 2),
                   area.y() + std::max(0, (area.height() - frame.height()) / 2));
  window_->move(target_);
  centredWith_ = frame;
}

bool ScreenCentring::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  const QEvent::Type type = event->type();
  if (type == QEvent::Show && !shown_) {
    // Before the window is first mapped: the window manager puts the frame where we say.
    shown_ = true;
    centre();
  } else if (centredWith_ && (type == QEvent::Move || type == QEvent::WindowActivate)) {
    // Framed now: the frame's size may differ from the guess, and a window manager may have
    // taken the position for the client's rather than the frame's.
    if (window_->frameGeometry() != QRect(target_, *centredWith_)) {
      centre();
      centredWith_.reset();
    } else if (type == QEvent::WindowActivate) {
      centredWith_.reset();
    }
  }
  return false;
}

}  // namespace widgets
