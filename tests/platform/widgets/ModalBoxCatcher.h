#pragma once
// Closes every modal message box that comes up while the object lives and records what it
// showed, so that tests can run code that shows the report box or the error box.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <vector>

namespace testsupport {

struct SeenBox {
  QString objectName;
  QString caption;
  QString text;
  QMessageBox::Icon icon;
  qsizetype buttons;
};

class ModalBoxCatcher {
 public:
  ModalBoxCatcher() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }

  std::vector<SeenBox> boxes;

  QStringList texts() const {
    QStringList all;
    for (const SeenBox& box : boxes) all << box.text;
    return all;
  }

 private:
  void poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    boxes.push_back(
        {box->objectName(), box->windowTitle(), box->text(), box->icon(), box->buttons().size()});
    box->buttons().first()->click();
  }

  QTimer timer_;
};

}  // namespace testsupport
