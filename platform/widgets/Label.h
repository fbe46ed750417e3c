#pragma once
// A label that shows its caption's "&" as an underlined letter without taking a shortcut of its
// own: the hint line names the button's accelerator, which must stay the button's alone.

#include <QLabel>

class TLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TLabel(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
