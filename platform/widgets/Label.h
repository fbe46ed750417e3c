#pragma once
// A label that shows its caption's "&" as an underlined letter without taking a shortcut of its
// own: the hint line names the button's accelerator, which must stay the button's alone.
//
// With AutoSize on, the label keeps its top-left corner and takes the size of its caption in
// its font, whenever the caption or the font changes; the stored width is only where it starts.
// Text drawn in a face wider than the one the layout was made with is then never cut off.

#include <QLabel>

class TLabel : public QLabel {
  Q_OBJECT
  // So that the stored layout can switch it on.
  Q_PROPERTY(bool AutoSize READ AutoSize WRITE setAutoSize)

 public:
  explicit TLabel(QWidget* parent = nullptr);

  bool AutoSize() const { return autoSize_; }
  void setAutoSize(bool on);

  // Hides QLabel::setText so that a new caption resizes an auto-sized label, and names the label
  // to assistive technologies by its caption as shown, without the "&".
  void setText(const QString& text);

  // The size of the caption in the label's font: one line, the "&" not counted.
  QSize captionSize() const;
  QSize sizeHint() const override { return captionSize(); }
  QSize minimumSizeHint() const override { return captionSize(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void adjustBounds();

  bool autoSize_ = false;
};
