// What a screen reader meets in the window: the accessible roles, names, states and relations
// of the real widgets, as Qt hands them to AT-SPI.

#include <QAccessible>
#include <QtTest>
#include <memory>

#include "ModalBoxCatcher.h"
#include "platform/sys/FileName.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/DriveComboBox.h"
#include "platform/widgets/FileListBox.h"
#include "platform/widgets/Image.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/PaintBox.h"
#include "support/BmpBuilder.h"
#include "support/TempFolder.h"
#include "ui/uMain.h"

namespace {

// A window started in a folder of the given files (".bmp" names get real bitmaps).
struct Window {
  testsupport::TempFolder folder;
  std::unique_ptr<testsupport::CurrentFolder> current;
  std::unique_ptr<TfrmMain> form;

  explicit Window(const std::vector<std::string>& files = {}) {
    for (const std::string& name : files) {
      if (sys::HasExtension(name, ".bmp")) {
        testsupport::writeFile(folder / name,
                               testsupport::BmpBuilder::rgb24(1, 1, {1, 2, 3}).build());
      } else {
        testsupport::writeFile(folder / name, std::string("not a bitmap"));
      }
    }
    current = std::make_unique<testsupport::CurrentFolder>(folder.path());
    form = std::make_unique<TfrmMain>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }

  QAccessibleInterface* of(const char* name) const {
    QObject* object = name == QString("TfrmMain") ? form.get() : form->findChild<QObject*>(name);
    return object != nullptr ? QAccessible::queryAccessibleInterface(object) : nullptr;
  }
  // Selects the named entry as a click does; the preview follows.
  void select(const std::string& name) {
    const auto& items = form->ListFiles->Items();
    const auto at = std::find(items.begin(), items.end(), name);
    QVERIFY(at != items.end());
    QListWidgetItem* row = form->ListFiles->item(static_cast<int>(at - items.begin()));
    QTest::mouseClick(form->ListFiles->viewport(), Qt::LeftButton, {},
                      form->ListFiles->visualItemRect(row).center());
  }
  void showAllFiles() {
    QTest::mouseClick(form->findChild<QWidget*>("rbAllFiles"), Qt::LeftButton);
  }
  QString previewName() const { return of("ImgPrev")->text(QAccessible::Name); }
};

bool labelledBy(QAccessibleInterface* control, QAccessibleInterface* label) {
  for (const auto& [other, relation] : control->relations(QAccessible::Label)) {
    if (other != nullptr && other->object() == label->object()) return true;
  }
  return false;
}

}  // namespace

class AccessibilityTest : public QObject {
  Q_OBJECT

 private slots:
  // Roles and names as the window starts: AT-SPI makes a frame of a window, an image of a
  // graphic.
  void rolesAndNames_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    auto row = [](const char* control, QAccessible::Role role, const char* name) {
      QTest::newRow(control) << control << static_cast<int>(role) << QString(name);
    };
    row("TfrmMain", QAccessible::Window, "Quillon v1.02");
    row("Pn", QAccessible::Pane, "");
    row("Label5", QAccessible::StaticText,
        "Click \"Convert to JPG\" to convert all BMP files in the current directory to JPG files!");
    row("ImgPrev", QAccessible::Graphic, "No picture");
    row("ListDrive", QAccessible::ComboBox, "Drive:");
    row("Label1", QAccessible::StaticText, "Drive:");
    row("btnConvert", QAccessible::Button, "Convert to JPG");
  }
  void rolesAndNames() {
    QFETCH(QString, control);
    QFETCH(int, role);
    QFETCH(QString, name);
    Window w;
    QAccessibleInterface* iface = w.of(control.toUtf8().constData());
    QVERIFY(iface != nullptr);
    QCOMPARE(static_cast<int>(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QVERIFY(!iface->state().invisible);
  }

  // The drive selector is named by its label and keeps the volume it shows as its value, with
  // the list of volumes as its child, as a combo box does.
  void driveSelectorShowsItsVolumeAsItsValue() {
    Window w;
    QAccessibleInterface* drives = w.of("ListDrive");
    QCOMPARE(drives->text(QAccessible::Value), w.form->ListDrive->currentText());
    QVERIFY(!drives->text(QAccessible::Value).isEmpty());
    QCOMPARE(drives->childCount(), 1);
    QCOMPARE(drives->child(0)->object(), w.form->ListDrive->view());
    QCOMPARE(drives->indexOfChild(drives->child(0)), 0);
    QVERIFY(drives->state().expandable);
    QVERIFY(!drives->state().expanded);
    QVERIFY(drives->actionInterface() != nullptr);
    QVERIFY(drives->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::showMenuAction()));
  }

  // Each caption is tied to the control it names. The drive selector and the preview are tied
  // back to theirs; Qt's item views take no relations of their own, so the lists, named "Folder
  // list" and "File list", are tied from their captions only.
  void labelsAreTiedToTheirControls_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("tiedBack");
    QTest::newRow("Drive:") << "Label1"
                            << "ListDrive" << true;
    QTest::newRow("Directory:") << "Label2"
                                << "ListDir" << false;
    QTest::newRow("Files:") << "Label3"
                            << "ListFiles" << false;
    QTest::newRow("Preview:") << "Label4"
                              << "ImgPrev" << true;
  }
  void labelsAreTiedToTheirControls() {
    QFETCH(QString, label);
    QFETCH(QString, control);
    QFETCH(bool, tiedBack);
    Window w;
    QAccessibleInterface* caption = w.of(label.toUtf8().constData());
    QAccessibleInterface* target = w.of(control.toUtf8().constData());
    bool labels = false;
    for (const auto& [other, relation] : caption->relations(QAccessible::Labelled))
      labels = labels || (other != nullptr && other->object() == target->object());
    QVERIFY(labels);
    QCOMPARE(labelledBy(target, caption), tiedBack);
  }

  // The frame drawn over the preview says nothing of its own: it is left out.
  void previewFrameIsLeftOut() {
    Window w;
    QVERIFY(w.of("Pb")->state().invisible);
  }

  // The preview is an image named after the file whose picture it shows, or saying that it
  // shows none. (That a reader is told of each change shows over AT-SPI: the offscreen platform
  // has no accessibility to send events through.)
  void previewIsNamedAfterItsPicture() {
    Window w({"shot.bmp", "new\nshot.bmp", "bad.bmp", "notes.txt"});
    w.showAllFiles();
    QAccessibleInterface* image = w.of("ImgPrev");
    QCOMPARE(w.previewName(), QString("No picture"));

    w.select("shot.bmp");
    QCOMPARE(w.previewName(), QString("shot.bmp"));
    QCOMPARE(image->imageInterface()->imageDescription(), QString("shot.bmp"));
    QCOMPARE(image->imageInterface()->imageSize(), QSize(120, 100));

    w.select("new\nshot.bmp");  // as the file list shows it
    QCOMPARE(w.previewName(), QString::fromUtf16(u"new\u240ashot.bmp"));

    // A file that is not previewed hides the picture: the pane is still there and shows none.
    w.select("notes.txt");
    QCOMPARE(w.previewName(), QString("No picture"));
    QVERIFY(!image->state().invisible);

    // A failed load keeps the picture shown before, and its name.
    testsupport::writeFile(w.folder / "bad.bmp", std::string("not a bitmap"));
    w.select("shot.bmp");
    testsupport::ModalBoxCatcher catcher;
    w.select("bad.bmp");
    QCOMPARE(catcher.texts().size(), 1);
    QCOMPARE(w.previewName(), QString("shot.bmp"));
  }
};

int main(int argc, char** argv) {
  Application application(argc, argv);
  AccessibilityTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "AccessibilityTest.moc"
