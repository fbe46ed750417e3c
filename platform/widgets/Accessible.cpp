#include "platform/widgets/Accessible.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QComboBox>

#include "platform/widgets/DriveComboBox.h"
#include "platform/widgets/Form.h"
#include "platform/widgets/Image.h"
#include "platform/widgets/PaintBox.h"
#include "platform/widgets/Panel.h"

namespace widgets {

namespace {

// The picture the pane shows, named after its file. The pane is there whether or not the control
// draws a picture, so the image is too: hidden, or before any load, it says that it shows none.
class ImageInterface : public QAccessibleWidget, public QAccessibleImageInterface {
 public:
  explicit ImageInterface(TImage* image) : QAccessibleWidget(image, QAccessible::Graphic) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ImageInterface) return static_cast<QAccessibleImageInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return image()->AccessibleName();
    return QAccessibleWidget::text(t);
  }
  // A hidden control leaves the pane showing no picture: the image is still there, saying so, for
  // as long as the panel it lies on is shown.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (image()->isHidden() && image()->parentWidget() != nullptr)
      s.invisible = !image()->parentWidget()->isVisible();
    return s;
  }

  QString imageDescription() const override { return image()->AccessibleName(); }
  QSize imageSize() const override { return image()->size(); }
  QPoint imagePosition() const override { return rect().topLeft(); }

 private:
  TImage* image() const { return static_cast<TImage*>(widget()); }
};

// Qt's combo box is named by the entry it shows, leaving its label to a relation; this one is
// named by its label (its buddy) too, and keeps the entry shown as its value.
class DriveSelectorInterface : public QAccessibleWidget {
 public:
  explicit DriveSelectorInterface(TDriveComboBox* box)
      : QAccessibleWidget(box, QAccessible::ComboBox) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return box()->currentText();
    return QAccessibleWidget::text(t);  // the name: the buddy's caption without its "&"
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.expandable = true;
    s.expanded = box()->view()->isVisible();
    return s;
  }
  // The list of entries, as Qt's own combo box has it.
  int childCount() const override { return 1; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child != nullptr && child->object() == box()->view() ? 0 : -1;
  }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  QString localizedActionDescription(const QString& action) const override {
    if (action == showMenuAction() || action == pressAction())
      return QComboBox::tr("Open the combo box selection popup");
    return {};
  }
  void doAction(const QString& action) override {
    if (action != showMenuAction() && action != pressAction()) return;
    if (box()->view()->isVisible()) {
      box()->hidePopup();
    } else {
      box()->showPopup();
    }
  }

 private:
  TDriveComboBox* box() const { return static_cast<TDriveComboBox*>(widget()); }
};

// A paint box only draws over other controls what its owner draws (the preview's frame): it
// says nothing that they do not, so it is never shown to assistive technologies.
class PaintBoxInterface : public QAccessibleWidget {
 public:
  explicit PaintBoxInterface(TPaintBox* box) : QAccessibleWidget(box, QAccessible::Canvas) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    return s;
  }
};

QAccessibleInterface* interfaceFor(const QString& className, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  if (className == QLatin1String("TForm"))
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
  if (className == QLatin1String("TPanel"))
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Pane);
  if (className == QLatin1String("TImage")) return new ImageInterface(static_cast<TImage*>(object));
  if (className == QLatin1String("TDriveComboBox"))
    return new DriveSelectorInterface(static_cast<TDriveComboBox*>(object));
  if (className == QLatin1String("TPaintBox"))
    return new PaintBoxInterface(static_cast<TPaintBox*>(object));
  return nullptr;
}

}  // namespace

void UseOurAccessibleInterfaces() {
  static const bool installed = [] {
    QAccessible::installFactory(interfaceFor);
    return true;
  }();
  (void)installed;
}

}  // namespace widgets
