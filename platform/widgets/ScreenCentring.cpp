#include "platform/widgets/ScreenCentring.h"

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace widgets {

namespace {

// How often, and for how long after the window first shows, the frame is looked at again.
constexpr int kWatchMilliseconds = 50;
constexpr int kWatchTicks = 60;
constexpr int kMostCorrections = 3;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The frame as the X server has it: the client's place on the root window, less the extents
// the window manager has put on it (_NET_FRAME_EXTENTS). Qt's own idea of the frame is read
// from the window manager's frame window when Qt happens to look, which can be while that
// window is still being made (1 x 1 pixels), and is then kept. Nothing when not on X11 or not
// framed yet. `margins` gets left, top, right, bottom.
std::optional<QRect> frameOnX11(const QWidget* window, QMargins& margins) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr || window->windowHandle() == nullptr) {
    return std::nullopt;
  }
  xcb_connection_t* c = x11->connection();
  const auto id = static_cast<xcb_window_t>(window->winId());
  static const xcb_atom_t extentsAtom = [c] {
    static const char name[] = "_NET_FRAME_EXTENTS";
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }();
  if (extentsAtom == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> extents(xcb_get_property_reply(
      c, xcb_get_property(c, 0, id, extentsAtom, XCB_ATOM_CARDINAL, 0, 4), nullptr));
  if (!extents || extents->format != 32 || xcb_get_property_value_length(extents.get()) != 16) {
    return std::nullopt;
  }
  const auto* e = static_cast<const std::uint32_t*>(xcb_get_property_value(extents.get()));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  Reply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr));
  if (!at) return std::nullopt;
  // X coordinates are device pixels.
  const qreal scale = window->devicePixelRatioF();
  auto logical = [scale](double v) { return static_cast<int>(v / scale + 0.5); };
  margins = QMargins(logical(e[0]), logical(e[2]), logical(e[1]), logical(e[3]));
  const QPoint client(logical(at->dst_x), logical(at->dst_y));
  return QRect(client - QPoint(margins.left(), margins.top()), window->size().grownBy(margins));
}

QPoint centredOn(const QRect& area, const QSize& frame) {
  return QPoint(area.x() + std::max(0, (area.width() - frame.width()) / 2),
                area.y() + std::max(0, (area.height() - frame.height()) / 2));
}

}  // namespace

ScreenCentring::ScreenCentring(QWidget* window, const QWidget* framedLike)
    : QObject(window), window_(window) {
  if (framedLike != nullptr && framedLike->isVisible()) {
    guessedMargins_ = framedLike->frameGeometry().size() - framedLike->size();
  }
  window->installEventFilter(this);
  watch_.setInterval(kWatchMilliseconds);
  QObject::connect(&watch_, &QTimer::timeout, this, [this, ticks = 0]() mutable {
    if (settled_ || ++ticks > kWatchTicks) {
      watch_.stop();
      return;
    }
    settle();
  });
}

void ScreenCentring::centre() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QSize frame = window_->frameGeometry().size();
  if (frame == window_->size()) frame += guessedMargins_;  // not framed yet
  window_->move(centredOn(screen->geometry(), frame));
}

void ScreenCentring::settle() {
  if (settled_ || !window_->isVisible()) return;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QMargins margins;
  std::optional<QRect> frame = frameOnX11(window_, margins);
  const bool onX11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>() != nullptr;
  if (!onX11) {
    // Elsewhere Qt's frame is all there is; it is not known while it does not hold the window.
    const QRect qtFrame = window_->frameGeometry();
    if (qtFrame.size() != window_->size() && qtFrame.width() >= window_->width() &&
        qtFrame.height() >= window_->height()) {
      frame = qtFrame;
    }
  }
  if (!frame) return;  // not framed yet
  const QPoint want = centredOn(screen->geometry(), frame->size());
  if (frame->topLeft() == want || corrections_ >= kMostCorrections) {
    settled_ = true;
    watch_.stop();
    return;
  }
  ++corrections_;
  if (onX11 && window_->windowHandle() != nullptr) {
    // Placed by the client's own corner, which needs no frame size from Qt.
    window_->windowHandle()->setPosition(want + QPoint(margins.left(), margins.top()));
  } else {
    window_->move(want);
  }
}

bool ScreenCentring::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || settled_) return false;
  const QEvent::Type type = event->type();
  if (type == QEvent::Show && !shown_) {
    // Before the window is first mapped: the window manager puts the frame where we say.
    shown_ = true;
    centre();
    watch_.start();
  } else if (shown_ && (type == QEvent::Move || type == QEvent::WindowActivate)) {
    settle();
  }
  return false;
}

}  // namespace widgets
