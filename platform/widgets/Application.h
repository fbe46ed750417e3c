#pragma once
// The application object and its event dispatch: an error that escapes one of our handlers
// ends that handler only and shows the error box; it never travels through Qt's own frames.

#include <QApplication>
#include <exception>
#include <utility>

namespace widgets {

// Shows the error box for an error that escaped a handler. Never throws.
void HandleException(const std::exception_ptr& error) noexcept;

// Runs one of our handlers from inside a Qt event or signal: what escapes it goes to the
// error box, and the event loop goes on.
template <typename Handler>
void Dispatch(Handler&& handler) noexcept {
  try {
    std::forward<Handler>(handler)();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

}  // namespace widgets

class Application : public QApplication {
  Q_OBJECT

 public:
  // Also maps the window's font family onto the installed face closest to it in width.
  Application(int& argc, char** argv);
  // The last line of defence: anything that still escapes an event shows the error box here.
  bool notify(QObject* receiver, QEvent* event) override;
};
