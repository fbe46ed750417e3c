/*
 * Raises OnClick when a click leaves a different button checked than reported_ remembers; code
 * that sets the index or adds buttons refreshes reported_ and the tab stops without raising it.
 */
#include "platform/widgets/RadioGroup.h"

#include <QChildEvent>
#include <QRadioButton>

#include "platform/widgets/Application.h"

TRadioGroup::TRadioGroup(QWidget* parent) : QGroupBox(parent) {}

QList<QRadioButton*> TRadioGroup::buttons() const {
  return findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly);
}

int TRadioGroup::ItemIndex() const {
  QList<QRadioButton*> all = buttons();
  for (qsizetype i = 0; i < all.size(); ++i) {
    if (all[i]->isChecked()) return static_cast<int>(i);
  }
  return -1;
}

void TRadioGroup::setItemIndex(int index) {
  QList<QRadioButton*> all = buttons();
  if (index >= 0 && index < all.size()) all[index]->setChecked(true);
  // Read back, not copied from index: an index out of range, -1 included, leaves the selection as
  // it was.
  reported_ = ItemIndex();
  fixTabStops();
}

bool TRadioGroup::event(QEvent* event) {
  // The form builds the buttons after the group, so they are hooked up as they get polished.
  if (event->type() == QEvent::ChildPolished) {
    if (auto* button = qobject_cast<QRadioButton*>(static_cast<QChildEvent*>(event)->child())) {
      // A button polished again must not be connected twice, hence the unique connection.
      connect(button, &QRadioButton::clicked, this, &TRadioGroup::buttonClicked,
              Qt::UniqueConnection);
      reported_ = ItemIndex();
      fixTabStops();
    }
  }
  return QGroupBox::event(event);
}

void TRadioGroup::buttonClicked() {
  int index = ItemIndex();
  if (index == reported_) return;  // the selected entry again
  // Stored before OnClick runs, so a setItemIndex call in the handler has the last word.
  reported_ = index;
  fixTabStops();
  widgets::Dispatch([&] {
    if (OnClick) OnClick(this);
  });
}

void TRadioGroup::fixTabStops() {
  for (QRadioButton* button : buttons()) {
    button->setFocusPolicy(button->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
  }
}
