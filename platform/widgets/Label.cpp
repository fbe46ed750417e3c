/*
 * Keeps an auto-sized label's bounds equal to its measured caption, measuring again on a new text,
 * a font change or a change of the mode, and paints the caption through the style with its marked
 * letter underlined.
 */
#include "platform/widgets/Label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

namespace {
constexpr int captionFlags = Qt::TextSingleLine | Qt::TextShowMnemonic;
}

TLabel::TLabel(QWidget* parent) : QLabel(parent) {}

void TLabel::setAutoSize(bool on) {
  autoSize_ = on;
  adjustBounds();
}

void TLabel::setText(const QString& text) {
  QLabel::setText(text);
  // Read out as it is shown: a "&" marks the next letter, "&&" is one "&".
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Steps over the marker and keeps what follows: "&Open" gives "Open" and "A&&B" gives "A&B". A
    // "&" at the very end has nothing to mark and is kept.
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  setAccessibleName(shown);
  adjustBounds();
}

QSize TLabel::captionSize() const {
  QSize text = fontMetrics().size(captionFlags, QLabel::text());
  QMargins margins = contentsMargins();
  return {text.width() + margins.left() + margins.right(),
          text.height() + margins.top() + margins.bottom()};
}

void TLabel::adjustBounds() {
  if (autoSize_) resize(captionSize());
}

void TLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) adjustBounds();
}

void TLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(),
                        static_cast<int>(alignment()) | Qt::TextShowMnemonic, palette(),
                        isEnabled(), text(), foregroundRole());
}
