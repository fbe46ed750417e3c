#pragma once
// A panel: a framed area that holds other controls. To assistive technologies it is a panel,
// where a plain Qt frame would be a second window frame inside the window's own.

#include <QFrame>

class TPanel : public QFrame {
  Q_OBJECT

 public:
  explicit TPanel(QWidget* parent = nullptr);
};
