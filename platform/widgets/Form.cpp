/*
 * Constructing a form installs the accessibility factory that describes it.
 */
#include "platform/widgets/Form.h"

#include "platform/widgets/Accessible.h"

TForm::TForm(QWidget* parent) : QWidget(parent) {
  widgets::UseOurAccessibleInterfaces();
}
