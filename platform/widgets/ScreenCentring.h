#pragma once
// Keeps a top-level window centred on the primary screen as it first appears: left =
// (screen width - window width) / 2, top = (screen height - window height) / 2, neither below
// 0, counting the window manager's frame. The frame's size is only known once the window manager
// has framed the window, which on a busy machine may come after the window is mapped, moved
// and even activated: the frame is guessed first (from another framed window, or none), and the
// window is watched until it stands centred with its real frame. From then on a move is the
// user's.

#include <QObject>
#include <QPoint>
#include <QSize>
#include <QTimer>
#include <QWidget>

namespace widgets {

class ScreenCentring : public QObject {
 public:
  // Watches `window` (which owns this object); `framedLike` lends its frame margins as the
  // first guess.
  explicit ScreenCentring(QWidget* window, const QWidget* framedLike = nullptr);
  // Centres now with the best frame size known.
  void centre();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Once framed: done if the frame stands where it belongs, else centred again (a few times
  // at most, in case a window manager will not have it there).
  void settle();

  QWidget* window_;
  QSize guessedMargins_;
  bool shown_ = false, settled_ = false;
  int corrections_ = 0;
  QTimer watch_;  // looks again while the frame is not yet known
};

}  // namespace widgets
