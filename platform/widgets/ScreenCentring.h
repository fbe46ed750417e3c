#pragma once
// Keeps a top-level window centred on the primary screen as it first appears: left =
// (screen width - window width) / 2, top = (screen height - window height) / 2, neither below
// 0, counting the window manager's frame. The frame's size is only known once the window manager
// has framed the window, so it is guessed first (from another framed window, or none) and the
// window is centred once more when the real frame is known; after that a move is the user's.

#include <QObject>
#include <QPoint>
#include <QSize>
#include <QWidget>
#include <optional>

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
  QWidget* window_;
  QSize guessedMargins_;
  bool shown_ = false;
  QPoint target_;  // where the frame's top-left corner belongs
  std::optional<QSize> centredWith_;
};

}  // namespace widgets
