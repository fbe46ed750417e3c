/*
 * Creates a framed panel and requests our own accessible interfaces.
 */
#include "platform/widgets/Panel.h"

#include "platform/widgets/Accessible.h"

TPanel::TPanel(QWidget* parent) : QFrame(parent) {
  widgets::UseOurAccessibleInterfaces();
}
