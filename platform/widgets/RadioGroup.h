#pragma once
// A group box of radio buttons with one selected entry. OnClick is raised only when the user
// selects another entry (mouse or arrow keys), after ItemIndex already holds it. Only the
// selected button takes the focus by Tab.

#include <QGroupBox>
#include <functional>

class QRadioButton;

class TRadioGroup : public QGroupBox {
  Q_OBJECT

 public:
  explicit TRadioGroup(QWidget* parent = nullptr);

  // The index of the checked button among the group's buttons in creation order, or -1.
  int ItemIndex() const;
  void setItemIndex(int index);

  std::function<void(QObject* sender)> OnClick;

 protected:
  bool event(QEvent* event) override;

 private:
  QList<QRadioButton*> buttons() const;
  void buttonClicked();
  void fixTabStops();

  int reported_ = -2;  // the index last seen; -2 until the buttons are known
};
