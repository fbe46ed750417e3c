#pragma once
// A form: a window of the application, built from a stored layout. To assistive technologies it
// is a frame named by its caption, as a desktop's other application windows are.

#include <QWidget>

class TForm : public QWidget {
  Q_OBJECT

 public:
  explicit TForm(QWidget* parent = nullptr);
};
