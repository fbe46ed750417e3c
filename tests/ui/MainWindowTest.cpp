// The main window: its stored layout, keyboard and focus, the Convert command with its boxes,
// the Show choice and the preview's reaction to the file list.

#include <QRadioButton>
#include <QWheelEvent>
#include <QtTest>
#include <memory>

#include "ModalBoxCatcher.h"
#include "platform/sys/CurrentDirectory.h"
#include "platform/sys/Errors.h"
#include "platform/sys/FileName.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/DirectoryListBox.h"
#include "platform/widgets/DriveComboBox.h"
#include "platform/widgets/FileListBox.h"
#include "platform/widgets/Image.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/MessageBoxes.h"
#include "platform/widgets/PaintBox.h"
#include "platform/widgets/RadioGroup.h"
#include "support/BmpBuilder.h"
#include "support/DeepFolder.h"
#include "support/TempFolder.h"
#include "ui/uMain.h"

using testsupport::TempFolder;

namespace {

// Writes a 2 x 2 picture. Its twelve sample bytes are three for each of the four pixels.
void writeBmp(const std::string& path) {
  testsupport::writeFile(
      path, testsupport::BmpBuilder::rgb24(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).build());
}

// A window started in a folder of the given files (".bmp" names get real bitmaps).
struct Window {
  // The order of these members matters at the end: they are destroyed from the bottom up, so the
  // form goes first, then the process returns to its old folder, and only then is the temporary
  // folder deleted.
  TempFolder folder;
  std::unique_ptr<testsupport::CurrentFolder> current;
  std::unique_ptr<TfrmMain> form;
  // Counts the button's clicked signals, apart from what the click leads to. The connection holds
  // this object's address, so a Window has to stay where it was built.
  int clicks = 0;

  // The files are written and the folder made current before the form is built, because the form
  // reads the current folder while it is being constructed. A file added later is not listed until
  // something reads the folder again.
  explicit Window(const std::vector<std::string>& files = {}) {
    for (const std::string& name : files) {
      if (sys::HasExtension(name, ".bmp")) {
        writeBmp(folder / name);
      } else {
        testsupport::writeFile(folder / name, std::string("not a bitmap"));
      }
    }
    current = std::make_unique<testsupport::CurrentFolder>(folder.path());
    form = std::make_unique<TfrmMain>();
    QObject::connect(form->btnConvert, &QPushButton::clicked, [this] { ++clicks; });
    form->show();
    form->activateWindow();
    // A window that does not become active gives only a warning here. Tests that read
    // QApplication::focusWidget() then fail by themselves, since it is null while no window of the
    // program is active.
    if (!QTest::qWaitForWindowActive(form.get())) qWarning("window not active");
  }

  // Index 0 is "only .bmp files" and 1 is "all files", the order that window() checks. The index
  // is not tested against the number of buttons.
  QWidget* radio(int index) const { return form->rgListMode->findChildren<QRadioButton*>()[index]; }
  // The names are decoded as UTF-8, so a name with invalid bytes does not survive the trip. A test
  // with such a name counts rows instead of comparing this list.
  QStringList listed() const {
    QStringList names;
    for (const std::string& name : form->ListFiles->Items()) names << QString::fromStdString(name);
    return names;
  }
  // The click goes to the viewport, because visualItemRect() gives its rectangle in viewport
  // coordinates. The row must exist and be scrolled into view.
  void clickFile(int row) {
    QTest::mouseClick(form->ListFiles->viewport(), Qt::LeftButton, {},
                      form->ListFiles->visualItemRect(form->ListFiles->item(row)).center());
  }
};

}  // namespace

// Qt Test runs each private slot as a test, and runs a test once for each row that the slot of the
// same name ending in _data supplies. Every test makes its own folder and form. The current
// directory belongs to the whole process, so it is put back by a CurrentFolder object before the
// next test starts.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives one control by object name, with its rectangle relative to its parent. In rows
  // with autoSize set, only the top left corner of the rectangle is compared; the size is checked
  // against the font instead.
  void layout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("autoSize");
    auto row = [](const char* name, const char* cls, const char* parent, QRect rect, bool bold,
                  const char* text, bool autoSize = false) {
      QTest::newRow(name) << name << cls << parent << rect << bold << QString(text) << autoSize;
    };
    // QLabel::text() returns the caption as stored, so the ampersand that marks the shortcut
    // letter is part of the expected text.
    row("Label5", "TLabel", "TfrmMain", {0, 320, 513, 13}, true,
        "Click \"&Convert to JPG\" to convert all BMP files in the current directory to JPG "
        "files!");
    row("Pn", "TPanel", "TfrmMain", {0, 1, 513, 316}, false, "");
    // Labels 1 to 4 start at the stored width and then take their caption's.
    row("Label1", "TLabel", "Pn", {10, 5, 35, 13}, true, "Drive:", true);
    row("Label2", "TLabel", "Pn", {10, 23, 56, 13}, true, "Directory:", true);
    row("Label3", "TLabel", "Pn", {10, 119, 31, 13}, true, "Files:", true);
    row("ImgPrev", "TImage", "Pn", {385, 24, 120, 100}, false, "");
    row("Label4", "TLabel", "Pn", {386, 8, 50, 13}, true, "Preview:", true);
    // One pixel wider and higher than ImgPrev at the same corner: the image ends at column 385 +
    // 120 - 1 = 504, the paint box at 505.
    row("Pb", "TPaintBox", "Pn", {385, 24, 121, 101}, false, "");
    row("ListDrive", "TDriveComboBox", "Pn", {74, 2, 305, 19}, true, "");
    row("ListDir", "TDirectoryListBox", "Pn", {74, 21, 305, 97}, true, "");
    row("ListFiles", "TFileListBox", "Pn", {74, 118, 305, 189}, true, "");
    row("rgListMode", "TRadioGroup", "Pn", {386, 210, 119, 65}, true, " Show ");
    // The bottom edge, 282 + 25 = 307, is level with that of ListFiles, 118 + 189 = 307.
    row("btnConvert", "QPushButton", "Pn", {386, 282, 119, 25}, true, "&Convert to JPG");
  }
  void layout() {
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(bool, bold);
    QFETCH(QString, text);
    QFETCH(bool, autoSize);
    Window w;
    auto* control = w.form->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    // The meta-object gives the class the control was really created as, so a plain Qt widget in
    // place of one of the T classes fails here.
    QCOMPARE(QString(control->metaObject()->className()), className);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    if (auto* label = qobject_cast<TLabel*>(control)) QCOMPARE(label->AutoSize(), autoSize);
    if (autoSize) {
      // The width of a caption depends on the font installed, so it is measured rather than fixed.
      // With a measured width of 35, the label may be 35 or 36 pixels wide; the height has the
      // same one pixel of play.
      QFontMetrics metrics(control->font());
      QCOMPARE(control->pos(), geometry.topLeft());
      QVERIFY(control->width() >= metrics.horizontalAdvance(text));
      QVERIFY(control->width() <= metrics.horizontalAdvance(text) + 1);
      QVERIFY(control->height() >= metrics.height());
      QVERIFY(control->height() <= metrics.height() + 1);
    } else {
      QCOMPARE(control->geometry(), geometry);
    }
    QCOMPARE(control->font().bold(), bold);
    // font() repeats the family that was asked for, even where another face is used for drawing.
    // QFontInfo describes the face really used, so the size is checked there.
    QCOMPARE(control->font().family(), QString("MS Sans Serif"));
    QCOMPARE(QFontInfo(control->font()).pixelSize(), 11);
    // Each cast gives null for controls of another kind, so the text column counts only for
    // labels, buttons and group boxes. For the other controls its empty string is not compared
    // with anything.
    if (auto* label = qobject_cast<QLabel*>(control)) QCOMPARE(label->text(), text);
    if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);
    if (auto* group = qobject_cast<QGroupBox*>(control)) QCOMPARE(group->title(), text);
  }

  // In the face that stands in for the form font, every caption fits its control.
  void captionsFit_data() {
    QTest::addColumn<QString>("name");
    for (const char* name : {"Label1", "Label2", "Label3", "Label4", "Label5", "rbOnlyBmp",
                             "rbAllFiles", "btnConvert"}) {
      QTest::newRow(name) << name;
    }
  }
  void captionsFit() {
    QFETCH(QString, name);
    Window w;
    auto* control = w.form->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    // The size hint is the room the control wants for its caption in the current font. A larger
    // width would mean that the text is cut off.
    QVERIFY(control->sizeHint().width() <= control->width());
    QVERIFY(control->fontMetrics().height() <= control->height());
    // The labels do not reach into the lists beside them.
    if (name == "Label1" || name == "Label2" || name == "Label3") {
      // The selector and both lists start at x = 74 in the same parent, so one comparison serves
      // for all three. A label at x = 10 may be at most 64 pixels wide: 10 + 64 - 1 = 73.
      QVERIFY(control->geometry().right() < w.form->ListDrive->x());
    }
  }

  void window() {
    Window w;
    TfrmMain& f = *w.form;
    // The test creates the form itself and never assigns frmMain, so the global has to be set by
    // the form.
    QCOMPARE(frmMain, &f);
    QCOMPARE(f.windowTitle(), QString("Quillon v1.02"));
    QCOMPARE(f.windowIconText(), widgets::ApplicationTitle());  // the task bar's text
    QCOMPARE(f.windowIconText(), QString("ui_mainwindowtest"));
    // Equal minimum, maximum and current sizes are what keeps the window from being resized.
    QCOMPARE(f.size(), QSize(513, 335));
    QCOMPARE(f.minimumSize(), QSize(513, 335));
    QCOMPARE(f.maximumSize(), QSize(513, 335));
    QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(f.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(f.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(f.windowFlags() & Qt::WindowTitleHint);
    QVERIFY(f.windowFlags() & Qt::WindowSystemMenuHint);
    QCOMPARE(f.windowType(), Qt::Window);
    QCOMPARE(f.windowHandle()->minimumSize(), QSize(513, 335));  // what the window manager is told
    QCOMPARE(f.windowHandle()->maximumSize(), QSize(513, 335));
    QCOMPARE(f.palette().color(QPalette::Window), f.palette().color(QPalette::Button));
    // MAINICON as it is at 32 x 32, and the drawing at larger sizes rather than a blown-up 32.
    const QIcon icon = QApplication::windowIcon();
    // Brings both pictures to one pixel format, because QImage treats images of different formats
    // as unequal even when they look the same.
    const auto argb = [](const QPixmap& p) {
      return p.toImage().convertToFormat(QImage::Format_ARGB32);
    };
    QCOMPARE(argb(icon.pixmap(QSize(32, 32))),
             argb(QIcon(":/icons/mainicon.ico").pixmap(QSize(32, 32))));
    // QIcon does not enlarge a bitmap beyond its own size, so an icon holding only the 32 x 32
    // picture would return that size here.
    QCOMPARE(icon.pixmap(QSize(128, 128)).size(), QSize(128, 128));
    // Centred on the primary screen.
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The frame is centred with its borders included. On a screen 800 wide, a frame of 513 starts
    // at (800 - 513) / 2 = 143; on a screen narrower than the frame the position stops at 0.
    QCOMPARE(f.frameGeometry().left(),
             std::max(0, (screen.width() - f.frameGeometry().width()) / 2));
    QCOMPARE(f.frameGeometry().top(),
             std::max(0, (screen.height() - f.frameGeometry().height()) / 2));
    // The paint box lies over the image.
    QVERIFY(f.Pn->children().indexOf(f.Pb) > f.Pn->children().indexOf(f.ImgPrev));
    QCOMPARE(f.Label5->alignment(), Qt::AlignCenter);
    // With neither property set, Enter pressed in another control does not reach the button, which
    // keysThatClickTheButton relies on.
    QVERIFY(!f.btnConvert->isDefault());
    QVERIFY(!f.btnConvert->autoDefault());
    auto radios = f.rgListMode->findChildren<QRadioButton*>();
    QCOMPARE(radios.size(), 2);
    QCOMPARE(radios[0]->text(), QString("only .bmp files"));
    QCOMPARE(radios[1]->text(), QString("all files"));
    QCOMPARE(f.rgListMode->ItemIndex(), 0);
    QCOMPARE(f.ListFiles->Mask(), std::string("*.bmp"));
  }

  void startsOnTheCurrentFolder() {
    Window w({"b.bmp", "A.BMP", "notes.txt"});
    // The files were created in another order, so the list is sorted. "A.BMP" passes the mask
    // "*.bmp", so matching ignores case, and "notes.txt" is left out.
    QCOMPARE(w.listed(), (QStringList{"A.BMP", "b.bmp"}));
    QCOMPARE(w.form->ListFiles->ItemIndex(), -1);
    QCOMPARE(w.form->ListDir->Directory(), w.folder.path());
    QCOMPARE(w.form->ListFiles->Directory(), w.folder.path());
    QVERIFY(!w.form->ImgPrev->hasPicture());
    QCOMPARE(QApplication::focusWidget(), w.form->ListDrive);
  }

  void tabOrder() {
    Window w;
    TfrmMain& f = *w.form;
    // The walk starts from ListDrive, which has the focus at the start, and the fifth Tab comes
    // back to it. The radio group is a single stop, at its selected button.
    QList<QWidget*> forward{f.ListDir, f.ListFiles, w.radio(0), f.btnConvert, f.ListDrive};
    for (QWidget* expected : forward) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), expected);
    }
    QList<QWidget*> backward{f.btnConvert, w.radio(0), f.ListFiles};
    for (QWidget* expected : backward) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
      QCOMPARE(QApplication::focusWidget(), expected);
    }
    // Once "all files" is selected, it is the button Tab reaches.
    QTest::mouseClick(w.radio(1), Qt::LeftButton);
    // The click on the radio button may have moved the focus, so it is set again on the neighbour
    // from which the next key starts.
    f.ListFiles->setFocus();
    QTest::keyClick(f.ListFiles, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.radio(1));
    f.btnConvert->setFocus();
    QTest::keyClick(f.btnConvert, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), w.radio(1));
  }

  void keysThatClickTheButton_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("clicks");
    // The key and modifier columns hold plain integers, so the enumerators are converted here and
    // turned back before the key is sent.
    const int alt = Qt::AltModifier, none = Qt::NoModifier;
    for (const char* focus : {"ListDrive", "ListDir", "ListFiles", "rbOnlyBmp", "btnConvert"}) {
      QTest::addRow("Alt+C in %s", focus) << focus << int(Qt::Key_C) << alt << 1;
    }
    // Without Alt, the letter clicks the button only from the button itself or from a radio
    // button. In the drive selector and the two lists it must not start a conversion.
    QTest::newRow("C on the button") << "btnConvert" << int(Qt::Key_C) << none << 1;
    QTest::newRow("C on a radio button") << "rbOnlyBmp" << int(Qt::Key_C) << none << 1;
    QTest::newRow("C in the drive selector") << "ListDrive" << int(Qt::Key_C) << none << 0;
    QTest::newRow("C in the folder list") << "ListDir" << int(Qt::Key_C) << none << 0;
    QTest::newRow("C in the file list") << "ListFiles" << int(Qt::Key_C) << none << 0;
    QTest::newRow("Enter on the button") << "btnConvert" << int(Qt::Key_Return) << none << 1;
    QTest::newRow("Space on the button") << "btnConvert" << int(Qt::Key_Space) << none << 1;
    QTest::newRow("Enter elsewhere: no default button")
        << "ListFiles" << int(Qt::Key_Return) << none << 0;
    QTest::newRow("Esc on the button") << "btnConvert" << int(Qt::Key_Escape) << none << 0;
  }
  void keysThatClickTheButton() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, clicks);
    // The folder has no BMP file, so every click ends in exactly one message box. That is why the
    // number of boxes can be compared with the number of clicks below.
    Window w({"readme.txt"});
    testsupport::ModalBoxCatcher catcher;
    auto* target = w.form->findChild<QWidget*>(focus);
    target->setFocus();
    QTest::keyClick(target, static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
    QTest::qWait(250);  // an accelerator releases the button after a short delay
    QCOMPARE(w.clicks, clicks);
    QCOMPARE(catcher.boxes.size(), static_cast<std::size_t>(clicks));
  }

  void convertReportsAndDoesNotReread() {
    const std::string odd = "\xff\xfe.bmp";
    Window w({"a.bmp", "Shot.Bmp", odd, "notes.txt"});
    // All files are shown so that the new JPG files would appear if the list were read again.
    // Under "*.bmp" a second reading would go unnoticed.
    QTest::mouseClick(w.radio(1), Qt::LeftButton);
    QCOMPARE(w.form->ListFiles->count(), 4);
    testsupport::ModalBoxCatcher catcher;
    QTest::mouseClick(w.form->btnConvert, Qt::LeftButton);
    // The three are "a.bmp", "Shot.Bmp" and the name that is not valid UTF-8; "notes.txt" is not
    // counted. The folder now holds 4 + 3 = 7 files, while the list keeps its 4 rows.
    QCOMPARE(catcher.texts(), QStringList{"3 BMP files converted to JPG!"});
    QCOMPARE(catcher.boxes[0].objectName, QString("reportBox"));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::NoIcon);
    QCOMPARE(catcher.boxes[0].caption, widgets::ApplicationTitle());
    QVERIFY(testsupport::exists(w.folder / "a.jpg"));
    QVERIFY(testsupport::exists(w.folder / "Shot.jpg"));
    QVERIFY(testsupport::exists(w.folder / "\xff\xfe.jpg"));  // the name's bytes went through
    QCOMPARE(w.form->ListFiles->count(), 4);                  // not read again
  }

  void convertWithoutBmpFiles() {
    Window w({"notes.txt"});
    testsupport::ModalBoxCatcher catcher;
    QTest::mouseClick(w.form->btnConvert, Qt::LeftButton);
    // The whole list of texts is compared, so a second box after this one would fail the test too.
    QCOMPARE(catcher.texts(), QStringList{"Error: No BMP files in this directory!"});
  }

  void failedConversionShowsTheErrorBoxOnly() {
    Window w({"a.bmp", "b.bmp", "c.bmp"});
    // Spoils the middle file of three: its first two bytes are "XX", not the "BM" that starts a
    // bitmap. The conversion stops there, so "a.jpg" has been written and stays, and "c.bmp" is
    // never reached.
    testsupport::writeFile(w.folder / "b.bmp",
                           std::string("XX not a bitmap at all, long enough to be read"));
    testsupport::ModalBoxCatcher catcher;
    QTest::mouseClick(w.form->btnConvert, Qt::LeftButton);
    // A single box means that no report follows the error.
    QCOMPARE(catcher.boxes.size(), std::size_t{1});
    QCOMPARE(catcher.boxes[0].objectName, QString("errorBox"));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    QVERIFY(catcher.boxes[0].text.endsWith('.'));
    QVERIFY(testsupport::exists(w.folder / "a.jpg"));
    QVERIFY(!testsupport::exists(w.folder / "c.jpg"));
    QVERIFY(w.form->isVisible());  // the window goes on
  }

  void showChoiceSwitchesTheMask() {
    Window w({"a.bmp", "notes.txt"});
    int changes = 0;
    // The form's own handler is kept and called from the counting one, so the window still reacts
    // to each change as usual.
    auto change = w.form->ListFiles->OnChange;
    w.form->ListFiles->OnChange = [&](QObject* sender) {
      ++changes;
      change(sender);
    };
    // Selects a row first, so that the index of -1 after the switch shows that the selection was
    // cleared. The click may itself count as a change, hence the reset to 0.
    w.clickFile(0);
    changes = 0;
    QTest::mouseClick(w.radio(1), Qt::LeftButton);
    QCOMPARE(w.form->ListFiles->Mask(), std::string("*.*"));
    QCOMPARE(w.listed(), (QStringList{"a.bmp", "notes.txt"}));
    QCOMPARE(w.form->ListFiles->ItemIndex(), -1);
    // Clearing the selection and filling the list again count together as one change.
    QCOMPARE(changes, 1);
    QTest::mouseClick(w.radio(1), Qt::LeftButton);  // already selected: nothing
    QCOMPARE(changes, 1);
    QTest::keyClick(w.radio(1), Qt::Key_Up);  // arrow keys select the other entry
    QCOMPARE(w.form->rgListMode->ItemIndex(), 0);
    QCOMPARE(w.form->ListFiles->Mask(), std::string("*.bmp"));
    QCOMPARE(w.listed(), QStringList{"a.bmp"});
    QCOMPARE(changes, 2);
  }

  void previewFollowsTheSelection() {
    Window w({"a.bmp", "notes.txt"});
    QTest::mouseClick(w.radio(1), Qt::LeftButton);
    // Under "all files" the rows are "a.bmp" at 0 and "notes.txt" at 1. The text file is clicked
    // first, so that the bitmap has to bring back a hidden picture.
    w.clickFile(1);  // notes.txt: not previewable
    QVERIFY(!w.form->ImgPrev->isVisible());
    w.clickFile(0);
    QVERIFY(w.form->ImgPrev->isVisible());
  }

  // A name with a newline is shown with the newline's symbol; the preview and the conversion
  // open the file by its exact name.
  void nameWithANewlineOpensByItsBytes() {
    Window w({"new\nshot.bmp"});
    QCOMPARE(w.form->ListFiles->item(0)->text(), QString::fromUtf16(u"new\u240ashot.bmp"));
    w.clickFile(0);
    QVERIFY(w.form->ImgPrev->hasPicture());
    testsupport::ModalBoxCatcher catcher;
    QTest::mouseClick(w.form->btnConvert, Qt::LeftButton);
    QCOMPARE(catcher.texts(), QStringList{"1 BMP files converted to JPG!"});
    QVERIFY(testsupport::exists(w.folder / "new\nshot.jpg"));
  }

  void folderListDrivesTheFileList() {
    Window w({"a.bmp"});
    ::mkdir((w.folder / "sub").c_str(), 0755);
    writeBmp(w.folder / "sub/in.bmp");
    w.form->ListDir->ChangeTo(w.folder.path());  // re-read so that "sub" is listed
    TDirectoryListBox* dirs = w.form->ListDir;
    // The row is found by its name, because the list may hold other entries before "sub". Making
    // it current only marks it; the Return key below opens it.
    for (int i = 0; i < dirs->count(); ++i) {
      if (dirs->EntryName(i) == "sub") dirs->setCurrentRow(i);
    }
    dirs->setFocus();
    QTest::keyClick(dirs, Qt::Key_Return);
    // Opening a folder changes the current directory of the process as well as the file list, and
    // the conversion works on the current directory.
    QCOMPARE(sys::GetCurrentDir(), w.folder / "sub");
    QCOMPARE(w.form->ListFiles->Directory(), w.folder / "sub");
    QCOMPARE(w.listed(), QStringList{"in.bmp"});
  }

  // A turn of the wheel over the drive selector picks the next volume only while the selector has
  // the focus; with the focus elsewhere the window stays on its folder and the focus stays put.
  void wheelOverTheDriveSelector_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("picks");
    QTest::newRow("drive selector") << "ListDrive" << true;
    for (const char* name : {"ListDir", "ListFiles", "rbOnlyBmp", "btnConvert"})
      QTest::newRow(name) << name << false;
  }
  void wheelOverTheDriveSelector() {
    QFETCH(QString, focus);
    QFETCH(bool, picks);
    Window w({"a.bmp"});
    TempFolder other;
    TDriveComboBox* drives = w.form->ListDrive;
    // Network mounts at the two folders, so that both are offered.
    drives->setVolumes(
        {{w.folder.path(), "nfs", "server:/a", ""}, {other.path(), "nfs", "server:/b", ""}});
    QCOMPARE(drives->Drive(), w.folder.path());
    // Nothing is assumed about the order of the two volumes. With only indexes 0 and 1, 1 - start
    // is always the other one.
    const int start = drives->currentIndex();
    const int next = 1 - start;
    auto* target = w.form->findChild<QWidget*>(focus);
    QVERIFY(target != nullptr);
    target->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), target);

    // As the window system delivers it: spontaneous, so that the focus policy takes part.
    const QPoint centre = drives->rect().center();
    // One notch of a wheel is 120, and a negative value turns it down, to the next index. From 0
    // to 1 the turn is -120, from 1 to 0 it is 120.
    const int down = next > start ? -120 : 120;  // towards the other entry
    QWheelEvent turn(centre, drives->mapToGlobal(centre), {}, {0, down}, Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&turn);
    QApplication::sendEvent(drives, &turn);

    QCOMPARE(QApplication::focusWidget(), target);
    // A picked volume runs through the whole window: drive, current directory, folder list and
    // file list. The other folder is empty, so its file list is too. Without the focus all of them
    // stay as they were.
    QCOMPARE(drives->currentIndex(), picks ? next : start);
    QCOMPARE(drives->Drive(), picks ? other.path() : w.folder.path());
    QCOMPARE(sys::GetCurrentDir(), picks ? other.path() : w.folder.path());
    QCOMPARE(w.form->ListDir->Directory(), picks ? other.path() : w.folder.path());
    QCOMPARE(w.listed(), picks ? QStringList{} : QStringList{"a.bmp"});
  }

  // The drive selector marks its focus from the start, not only after Tab has gone round.
  void focusIsMarkedFromTheStart() {
    Window w;
    QCOMPARE(QApplication::focusWidget(), w.form->ListDrive);
    // The same widget is drawn twice with the same volume, so a difference between the pictures
    // comes from the focus mark.
    QImage focused = w.form->ListDrive->grab().toImage();
    w.form->btnConvert->setFocus(Qt::OtherFocusReason);
    QVERIFY(w.form->ListDrive->grab().toImage() != focused);
  }

  void startsAndConvertsInAFolderDeeperThanThePathLimit() {
    TempFolder top;
    testsupport::DeepFolder deep(top.path(), 24);
    deep.writeFile("a.bmp", testsupport::BmpBuilder::rgb24(1, 1, {1, 2, 3}).build());
    // Remembers the folder the process started in. It is destroyed before the deep folder and its
    // parent, so the process has left them when they are removed.
    testsupport::CurrentFolder back(top.path());
    // CurrentFolder passes the whole path to one system call, which refuses a path longer than the
    // limit, so the last step down goes through the program's own function.
    sys::SetCurrentDir(deep.path());
    TfrmMain form;
    form.show();
    QCOMPARE(form.ListDir->Directory(), deep.path());
    QCOMPARE(form.ListFiles->Items(), std::vector<std::string>{"a.bmp"});
    QVERIFY(!form.ListDrive->Drive().empty());
    // Setting the index from code is not a click, so the handler that loads the preview is called
    // by hand.
    form.ListFiles->setItemIndex(0);
    form.ListFilesClick(form.ListFiles);
    QVERIFY(form.ImgPrev->hasPicture());
    testsupport::ModalBoxCatcher catcher;
    QTest::mouseClick(form.btnConvert, Qt::LeftButton);
    QCOMPARE(catcher.texts(), QStringList{"1 BMP files converted to JPG!"});
    // A relative name is needed: lstat() would refuse the absolute path for its length.
    QVERIFY(testsupport::exists("a.jpg"));  // in the current directory, the folder shown
  }

  void creationFailsInAFolderThatIsGone() {
    TempFolder folder;
    std::string gone = folder / "gone";
    ::mkdir(gone.c_str(), 0755);
    // The process has to enter the folder before it is removed. It then stands in a directory that
    // no longer has a path, and the form's constructor reports this by throwing. The old folder is
    // restored at the end.
    testsupport::CurrentFolder current(gone);
    ::rmdir(gone.c_str());
    QVERIFY_THROWS_EXCEPTION(sys::InOutError, TfrmMain());
  }
};

// The application object has to exist before the first widget and outlive the last. The result of
// qExec() is the number of failed tests, so an exit status of 0 means that all passed.
int main(int argc, char** argv) {
  Application application(argc, argv);
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "MainWindowTest.moc"
