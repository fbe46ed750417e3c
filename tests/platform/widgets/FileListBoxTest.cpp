// The file list: what a read lists, the order of its events, and the current directory.

#include <sys/stat.h>

#include <QtTest>
#include <memory>

#include "ModalBoxCatcher.h"
#include "platform/sys/CurrentDirectory.h"
#include "platform/sys/Errors.h"
#include "platform/widgets/FileListBox.h"
#include "support/DeepFolder.h"
#include "support/TempFolder.h"

using testsupport::TempFolder;

namespace {

// Fixture entries: "name" a file, "name/" a folder, "name|" a FIFO, "name->target" a link.
void makeEntries(const TempFolder& folder, const QStringList& entries) {
  // The ending picks the kind, and an arrow is looked for only in a name without the / or |
  // ending.
  for (const QString& entry : entries) {
    // The name in the bytes that Qt uses for file names, so what is made on disk does not depend
    // on a later conversion.
    std::string made = QFile::encodeName(entry).toStdString();
    if (made.ends_with('/')) {
      ::mkdir((folder / made.substr(0, made.size() - 1)).c_str(), 0755);
    } else if (made.ends_with('|')) {
      ::mkfifo((folder / made.substr(0, made.size() - 1)).c_str(), 0644);
    } else if (auto arrow = made.find("->"); arrow != std::string::npos) {
      // In "link.bmp->a.bmp" the arrow is at 8: the first 8 characters name the link and those
      // from 10 on are its target. The target is stored as written, so it counts from the link's
      // own folder and need not exist.
      if (::symlink(made.substr(arrow + 2).c_str(), (folder / made.substr(0, arrow)).c_str()) !=
          0) {
        // Ends the whole run, because a link that was never made would look just like a dangling
        // link rightly skipped.
        qFatal("cannot make the link %s", made.c_str());
      }
    } else {
      testsupport::writeFile(folder / made, std::string("x"));
    }
  }
}

// For comparing and printing only: bytes that are not UTF-8 are lost in the QString, so tests of
// such names look at Items() itself.
QStringList shown(const TFileListBox& list) {
  QStringList names;
  for (const std::string& name : list.Items()) names << QString::fromStdString(name);
  return names;
}

// A temporary folder with the given entries, made current and read by a file list whose events are
// logged.
struct Fixture {
  // Declared first and so destroyed last, after the list that shows it.
  TempFolder folder;
  std::unique_ptr<testsupport::CurrentFolder> current;
  std::unique_ptr<TFileListBox> list;
  // Events in the order raised, each with ItemIndex() as it was at that moment: "click 1", or
  // "change -1" with nothing selected.
  QStringList log;

  explicit Fixture(const QStringList& entries, const std::string& mask = "*.bmp") {
    makeEntries(folder, entries);
    // The folder is filled and made current before the list exists, since ReadFileNames takes the
    // files of the current directory.
    current = std::make_unique<testsupport::CurrentFolder>(folder.path());
    list = std::make_unique<TFileListBox>();
    list->resize(200, 150);
    list->setMask(mask);
    list->OnClick = [this](QObject*) { log << QString("click %1").arg(list->ItemIndex()); };
    list->OnChange = [this](QObject*) { log << QString("change %1").arg(list->ItemIndex()); };
    list->ReadFileNames();
    // The read above logs its own "change -1"; dropping it leaves each test with just the events
    // it causes.
    log.clear();
  }

  // Needed by tests that click, press keys or look at pixels: item places are laid out and the
  // focus rectangle is drawn only for a list on screen with the focus.
  void show() {
    list->show();
    list->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(list.get()));
    list->setFocus();
  }

  // Relative to the viewport, where click() sends its events. The row must exist.
  QPoint centreOf(int row) const { return list->visualItemRect(list->item(row)).center(); }
  void click(int row, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(list->viewport(), button, {}, centreOf(row));
  }

  // How many pixels of the top edge of `rect` have the colour of the focus rectangle drawn on
  // a row highlighted or not.
  int focusDots(const QRect& rect, bool highlighted) const {
    // Draws the viewport afresh into an image, so what is counted is the present state.
    QImage shot = list->viewport()->grab().toImage();
    QColor pen = list->palette().color(highlighted ? QPalette::HighlightedText : QPalette::Text);
    int dots = 0;
    // Each comparison adds 0 or 1. QRect::right() is the last column inside the rectangle, hence
    // <= and not <.
    for (int x = rect.left(); x <= rect.right(); ++x) dots += shot.pixelColor(x, rect.top()) == pen;
    return dots;
  }
};

}  // namespace

// Each test, and each data row, builds its own folder and list, so no selection or log carries
// over. The current directory belongs to the whole process, though, so the tests must run one
// after another.
class FileListBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void listsMatchingRegularFiles_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QStringList>("listed");
    // The mask has to fit the whole name: "c.bmpx" has a letter too many and "bmp" has no dot.
    // Names equal but for case are all kept, since they are different files.
    QTest::newRow("mask ignores case")
        << QStringList{"a.bmp", "SHOT.BMP", "Shot.Bmp", "b.txt", "c.bmpx", "bmp"} << "*.bmp"
        << QStringList{"a.bmp", "SHOT.BMP", "Shot.Bmp"};
    // "*.*" stands for every file here, not for names with a dot: README is listed too.
    QTest::newRow("all files, with and without a dot")
        << QStringList{"b.txt", "README", "a.bmp"} << "*.*"
        << QStringList{"a.bmp", "b.txt", "README"};
    QTest::newRow("sorted ignoring case") << QStringList{"c.bmp", "B.bmp", "a.bmp"} << "*.bmp"
                                          << QStringList{"a.bmp", "B.bmp", "c.bmp"};
    QTest::newRow("hidden files skipped in every mode")
        << QStringList{".hidden.bmp", ".x", "a.bmp"} << "*.*" << QStringList{"a.bmp"};
    // The folder, the FIFO and the link have names that the mask takes, so it is their kind that
    // keeps them out.
    QTest::newRow("folders, FIFOs and dangling links skipped")
        << QStringList{"dir.bmp/", "pipe.bmp|", "gone.bmp->nowhere", "a.bmp"} << "*.*"
        << QStringList{"a.bmp"};
    QTest::newRow("a link to a file is listed")
        << QStringList{"a.bmp", "link.bmp->a.bmp"} << "*.bmp" << QStringList{"a.bmp", "link.bmp"};
    // A semicolon separates masks. "a.bmp" fits both "*.bmp" and "a.*" and gets a row for each;
    // "b.txt" fits neither.
    QTest::newRow("a file matched twice is listed twice")
        << QStringList{"a.bmp", "b.txt"} << "*.bmp;a.*" << QStringList{"a.bmp", "a.bmp"};
    // "a12.bmp" has two characters where the mask allows one.
    QTest::newRow("question mark is one character")
        << QStringList{"a1.bmp", "a12.bmp"} << "a?.bmp" << QStringList{"a1.bmp"};
    QTest::newRow("no match") << QStringList{"a.txt"} << "*.bmp" << QStringList{};
  }
  void listsMatchingRegularFiles() {
    QFETCH(QStringList, entries);
    QFETCH(QString, mask);
    QFETCH(QStringList, listed);
    Fixture f(entries, mask.toStdString());
    QCOMPARE(shown(*f.list), listed);
    QCOMPARE(f.list->ItemIndex(), -1);
  }

  void readRaisesOneChangeWithNothingSelected() {
    Fixture f({"a.bmp", "b.bmp"});
    // Selecting from code raises no event: the log checked below holds only what the read raised.
    f.list->setItemIndex(1);
    f.list->ReadFileNames();
    QCOMPARE(f.log, QStringList{"change -1"});
    QCOMPARE(f.list->ItemIndex(), -1);
    // The last index given to OnChange, kept apart from the selection; clicks are compared with it
    // to decide whether to raise a change.
    QCOMPARE(f.list->LastReportedIndex(), -1);
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);  // busy pointer gone again
  }

  void maskChangeRereadsOnlyWhenTextDiffers() {
    Fixture f({"a.bmp", "b.txt"});
    // The very text the Fixture has set already, so nothing is read and no event comes.
    f.list->setMask("*.bmp");
    QCOMPARE(f.log, QStringList{});
    // The texts are compared with their case, although matching file names ignores it.
    f.list->setMask("*.BMP");  // another text, though it lists the same
    QCOMPARE(f.log, QStringList{"change -1"});
    f.list->setMask("*.*");
    QCOMPARE(shown(*f.list), (QStringList{"a.bmp", "b.txt"}));
  }

  void selectionEvents_data() {
    QTest::addColumn<QStringList>("actions");  // "click N", "down", "up"
    QTest::addColumn<QStringList>("expected");
    // The click is always reported before the change, and both handlers already see the new index.
    QTest::newRow("click an entry") << QStringList{"click 1"} << QStringList{"click 1", "change 1"};
    // The second click selects what was last reported, so OnClick comes alone.
    QTest::newRow("click the selected entry again")
        << QStringList{"click 1", "click 1"} << QStringList{"click 1", "change 1", "click 1"};
    QTest::newRow("click another entry")
        << QStringList{"click 0", "click 2"}
        << QStringList{"click 0", "change 0", "click 2", "change 2"};
    // With nothing selected, Down goes to row 0 and does not step past it to row 1.
    QTest::newRow("first arrow key selects the first entry")
        << QStringList{"down"} << QStringList{"click 0", "change 0"};
    QTest::newRow("arrow key moves like a click")
        << QStringList{"click 1", "down"}
        << QStringList{"click 1", "change 1", "click 2", "change 2"};
    // Row 2 is the last of three, so Down has nowhere to go and raises not even a click.
    QTest::newRow("arrow key at the end moves nothing")
        << QStringList{"click 2", "down"} << QStringList{"click 2", "change 2"};
    // Ctrl+click would usually take the highlight off in a Qt list; here it counts as a plain
    // click on the same entry.
    QTest::newRow("ctrl+click keeps the entry selected")
        << QStringList{"click 1", "ctrl-click 1"} << QStringList{"click 1", "change 1", "click 1"};
  }
  void selectionEvents() {
    QFETCH(QStringList, actions);
    QFETCH(QStringList, expected);
    Fixture f({"a.bmp", "b.bmp", "c.bmp"});
    f.show();
    f.list->setFocus();
    for (const QString& action : actions) {
      // Six characters for "click " and eleven for "ctrl-click " come before the row number. An
      // action fits only one of these branches, as "ctrl-click 1" does not start with "click ".
      if (action.startsWith("click ")) f.click(action.mid(6).toInt());
      if (action.startsWith("ctrl-click ")) {
        QTest::mouseClick(f.list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          f.list->visualItemRect(f.list->item(action.mid(11).toInt())).center());
      }
      if (action == "down") QTest::keyClick(f.list.get(), Qt::Key_Down);
      if (action == "up") QTest::keyClick(f.list.get(), Qt::Key_Up);
    }
    QCOMPARE(f.log, expected);
  }

  // Only the left button picks: a click, double-click or drag of another button leaves the
  // selection, the current row and the events alone, with or without an entry selected.
  void otherButtonsNeitherSelectNorRaise_data() {
    QTest::addColumn<int>("button");
    QTest::newRow("right") << int(Qt::RightButton);
    QTest::newRow("middle") << int(Qt::MiddleButton);
    QTest::newRow("back") << int(Qt::BackButton);
  }
  void otherButtonsNeitherSelectNorRaise() {
    QFETCH(int, button);
    auto other = static_cast<Qt::MouseButton>(button);
    Fixture f({"a.bmp", "b.bmp", "c.bmp"});
    f.show();
    // A click and a double-click on row 2, then a drag from row 1 to row 2, none of which may
    // leave a trace.
    auto tryOtherButton = [&] {
      f.click(2, other);
      QTest::mouseDClick(f.list->viewport(), other, {}, f.centreOf(2));
      QTest::mousePress(f.list->viewport(), other, {}, f.centreOf(1));
      QTest::mouseMove(f.list->viewport(), f.centreOf(2));
      QTest::mouseRelease(f.list->viewport(), other, {}, f.centreOf(2));
    };
    // First with nothing selected, where even a moved current row would show: the Down below would
    // then not land on row 0.
    tryOtherButton();
    QCOMPARE(f.log, QStringList{});
    QCOMPARE(f.list->ItemIndex(), -1);
    QTest::keyClick(f.list.get(), Qt::Key_Down);  // still the first arrow key: the first entry
    QCOMPARE(f.log, (QStringList{"click 0", "change 0"}));
    // Once more with row 0 selected, which must stay both selected and current.
    tryOtherButton();
    QCOMPARE(f.list->ItemIndex(), 0);
    QCOMPARE(f.list->currentRow(), 0);
    QTest::keyClick(f.list.get(), Qt::Key_Down);  // moves on from where the highlight is
    QCOMPARE(f.log, (QStringList{"click 0", "change 0", "click 1", "change 1"}));
  }

  void focusRectangleMarksTheCurrentRow() {
    Fixture f({"a.bmp", "b.bmp"});
    f.show();
    QRect first = f.list->visualItemRect(f.list->item(0)),
          second = f.list->visualItemRect(f.list->item(1));
    // Nothing current: on the first row, which an arrow key would select.
    QCOMPARE(f.list->FocusRect(), QRect(0, first.top(), f.list->viewport()->width(), 13));
    // The rectangle is dotted, so only part of its top edge has the pen's colour; more than a
    // third of the width is enough to tell it from stray pixels.
    QVERIFY(f.focusDots(first, false) > first.width() / 3);
    f.click(1);
    QCOMPARE(f.list->FocusRect(), QRect(0, second.top(), f.list->viewport()->width(), 13));
    QVERIFY(f.focusDots(second, true) > second.width() / 3);
    // The rectangle has moved, not been drawn a second time: the first row has no dots left.
    QCOMPARE(f.focusDots(first, false), 0);
    // Row 1 stays current, but without the focus no rectangle is drawn around it.
    f.list->clearFocus();
    QCOMPARE(f.focusDots(second, true), 0);
  }

  void focusRectangleOfAnEmptyList() {
    Fixture f({});
    f.show();
    // With no row to measure, the rectangle takes the place and the 13 pixel height that a first
    // row would have.
    QCOMPARE(f.list->FocusRect(), QRect(0, 0, f.list->viewport()->width(), 13));
    QVERIFY(f.focusDots(f.list->FocusRect(), false) > f.list->viewport()->width() / 3);
  }

  void failingClickHandlerRaisesNoChange() {
    Fixture f({"a.bmp", "b.bmp"});
    f.show();
    bool fail = true;
    // Replaces the Fixture's own click handler; its OnChange still logs. The click is logged
    // before the throw, so the log shows that the handler ran.
    f.list->OnClick = [&](QObject*) {
      f.log << QString("click %1").arg(f.list->ItemIndex());
      if (fail) throw sys::FileOpenError("b.bmp");
    };
    testsupport::ModalBoxCatcher catcher;
    f.click(1);
    // The exception from OnClick ends the event there, so OnChange is not called, and the error is
    // shown in a message box instead of leaving the event loop.
    QCOMPARE(f.log, QStringList{"click 1"});
    QCOMPARE(catcher.texts(), QStringList{"Cannot open file b.bmp."});
    // Row 1 was never reported, so the list still counts -1 as the last reported index. That is
    // what makes the next click on the same row a change.
    QCOMPARE(f.list->LastReportedIndex(), -1);
    fail = false;
    f.click(1);  // the same entry again now reports the change
    QCOMPARE(f.log, (QStringList{"click 1", "click 1", "change 1"}));
  }

  void directoryChangeMakesItCurrentAndReads() {
    Fixture f({"a.bmp", "sub/"});
    // Written after the list's first read and in another folder, so it can be listed only by a new
    // read there.
    testsupport::writeFile(f.folder / "sub/inner.bmp", std::string("x"));
    f.list->setDirectory(f.folder / "sub");
    // Changing the list's directory also moves the whole process there, not just the list.
    QCOMPARE(sys::GetCurrentDir(), f.folder / "sub");
    QCOMPARE(f.list->Directory(), f.folder / "sub");
    QCOMPARE(shown(*f.list), QStringList{"inner.bmp"});
    QCOMPARE(f.log, QStringList{"change -1"});
    f.list->setDirectory(f.folder / "sub");
    QCOMPARE(f.log, QStringList{"change -1"});  // an equal path reads nothing
  }

  void failedDirectoryChangeKeepsEverything() {
    Fixture f({"a.bmp", "b.bmp"});
    f.list->setItemIndex(1);
    // Called from code and not from an event, the failure reaches the caller as an exception and
    // no message box is involved.
    try {
      f.list->setDirectory(f.folder / "missing");
      QFAIL("no error");
    } catch (const sys::InOutError& e) {
      QCOMPARE(QString(e.what()), QString("File not found"));
    }
    QCOMPARE(shown(*f.list), (QStringList{"a.bmp", "b.bmp"}));
    // The selection survives too: the failure comes before the list is emptied or any event is
    // raised.
    QCOMPARE(f.list->ItemIndex(), 1);
    QCOMPARE(f.list->Directory(), f.folder.path());
    QCOMPARE(sys::GetCurrentDir(), f.folder.path());
    QCOMPARE(f.log, QStringList{});
  }

  void readsAFolderDeeperThanThePathLimit() {
    TempFolder top;
    testsupport::DeepFolder deep(top.path(), 24);
    deep.writeFile("a.bmp", "x");
    deep.makeFolder("sub");
    deep.writeFile("sub/in.bmp", "x");
    testsupport::CurrentFolder current(top.path());
    TFileListBox list;
    list.setMask("*.bmp");
    // Set after the mask, so the read that this causes already lists by "*.bmp".
    list.setDirectory(deep.path());
    QCOMPARE(list.Directory(), deep.path());
    QCOMPARE(sys::GetCurrentDir(), deep.path());
    QCOMPARE(shown(list), QStringList{"a.bmp"});
    // Given as a whole path again, so the list has to cope with the full length and not just with
    // a step down from where it is.
    list.setDirectory(deep.path() + "/sub");  // and further down
    QCOMPARE(shown(list), QStringList{"in.bmp"});
    QCOMPARE(sys::GetCurrentDir(), deep.path() + "/sub");
  }

  void listIsASnapshot() {
    // The list is filled when read and does not watch the folder: a deleted file stays and a new
    // one is missing until the next read.
    Fixture f({"a.bmp", "b.bmp"});
    ::unlink((f.folder / "a.bmp").c_str());
    testsupport::writeFile(f.folder / "c.bmp", std::string("x"));
    QCOMPARE(shown(*f.list), (QStringList{"a.bmp", "b.bmp"}));
  }

  void nonUtf8NameKeepsItsBytes() {
    // The bytes ff and fe never occur in UTF-8, so this name has no exact form as text.
    const std::string name = "\xff\xfe shot.bmp";
    TempFolder folder;
    testsupport::writeFile(folder / name, std::string("x"));
    testsupport::CurrentFolder current(folder.path());
    TFileListBox list;
    list.setMask("*.bmp");
    list.ReadFileNames();
    QCOMPARE(list.count(), 1);
    QVERIFY(list.Items().at(0) == name);
    // Only some text is asked for, since how such bytes look is open; the name kept in Items() is
    // what must be exact.
    QVERIFY(!list.item(0)->text().isEmpty());
  }

  // A control character in a name is shown as a visible symbol on the name's one line, so that
  // names differing only there look different; the names themselves keep their bytes.
  void controlCharactersAreShownVisibly_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("row");
    // Control characters below 0x20 are shown by the symbol at U+2400 plus their code: newline is
    // 0x0a and becomes U+240A, tab is 0x09 and becomes U+2409.
    QTest::newRow("newline") << QByteArray("new\nfile.bmp")
                             << QString::fromUtf16(u"new\u240afile.bmp");
    QTest::newRow("two newlines") << QByteArray("a\n\nb.bmp")
                                  << QString::fromUtf16(u"a\u240a\u240ab.bmp");
    QTest::newRow("carriage return")
        << QByteArray("a\rb.bmp") << QString::fromUtf16(u"a\u240db.bmp");
    QTest::newRow("tab") << QByteArray("a\tb.bmp") << QString::fromUtf16(u"a\u2409b.bmp");
    // Only the escape character itself is replaced; the "[31m" after it is plain text and stays.
    QTest::newRow("escape") << QByteArray("a\x1b[31mb.bmp")
                            << QString::fromUtf16(u"a\u241b[31mb.bmp");
    QTest::newRow("start of heading")
        << QByteArray("\x01.bmp") << QString::fromUtf16(u"\u2401.bmp");
    // Delete is 0x7f, outside that run of codes, and has a symbol of its own, U+2421.
    QTest::newRow("delete") << QByteArray("a\x7f.bmp") << QString::fromUtf16(u"a\u2421.bmp");
    // The two bytes are U+0085 in UTF-8. It breaks a line as the two separators below do, and all
    // three share the newline symbol U+2424.
    QTest::newRow("next line") << QByteArray("a\xc2\x85z.bmp")
                               << QString::fromUtf16(u"a\u2424z.bmp");
    QTest::newRow("line separator")
        << QByteArray("a\xe2\x80\xa8z.bmp") << QString::fromUtf16(u"a\u2424z.bmp");
    QTest::newRow("paragraph separator")
        << QByteArray("a\xe2\x80\xa9z.bmp") << QString::fromUtf16(u"a\u2424z.bmp");
    // U+009B has no symbol to stand for it, so the replacement character U+FFFD is shown.
    QTest::newRow("other C1 control")
        << QByteArray("a\xc2\x9bz.bmp") << QString::fromUtf16(u"a\ufffdz.bmp");
    // A name may hold the symbol itself, here U+240A, and it is shown as it is. Such a row can
    // look like one with a real newline, so a file must be taken from Items() and not from a row's
    // text.
    QTest::newRow("printable, untouched") << QByteArray("caf\xc3\xa9 \xe2\x90\x8a.bmp")
                                          << QString::fromUtf16(u"caf\u00e9 \u240a.bmp");
  }
  void controlCharactersAreShownVisibly() {
    QFETCH(QByteArray, name);
    QFETCH(QString, row);
    TempFolder folder;
    testsupport::writeFile(folder / name.toStdString(), std::string("x"));
    testsupport::CurrentFolder current(folder.path());
    TFileListBox list;
    list.setMask("*.bmp");
    list.ReadFileNames();
    QCOMPARE(list.count(), 1);
    QCOMPARE(list.item(0)->text(), row);
    // What is shown is changed, what is kept is not: opening the file needs these bytes.
    QVERIFY(list.Items().at(0) == name.toStdString());
  }

  // Two names that differ only after a newline: both rows are shown whole and differ.
  void namesDifferingAfterANewlineLookDifferent() {
    Fixture f({"new\nfile.bmp", "new\nphoto.bmp"});
    f.show();
    QCOMPARE(f.list->count(), 2);
    QStringList rows;
    for (int i = 0; i < f.list->count(); ++i) {
      const QString text = f.list->item(i)->text();
      const QRect place = f.list->visualItemRect(f.list->item(i));
      // A text narrower than its row is drawn whole; a cut one could hide the very part in which
      // the two names differ.
      QVERIFY(f.list->fontMetrics().horizontalAdvance(text) < place.width());  // not elided
      rows << text;
    }
    QCOMPARE(rows, (QStringList{QString::fromUtf16(u"new\u240afile.bmp"),
                                QString::fromUtf16(u"new\u240aphoto.bmp")}));
    QCOMPARE(f.list->Items(), (std::vector<std::string>{"new\nfile.bmp", "new\nphoto.bmp"}));
  }

  void rowsAreThirteenPixelsHigh() {
    Fixture f({"a.bmp", "b.bmp"});
    f.show();
    // The distance between the tops of two rows, so any spacing between them would count as well.
    QCOMPARE(f.list->visualItemRect(f.list->item(1)).top() -
                 f.list->visualItemRect(f.list->item(0)).top(),
             13);
  }
};

// Brings in main and the Qt application that widgets need; the moc output included next belongs to
// the Q_OBJECT class in this .cpp.
QTEST_MAIN(FileListBoxTest)
#include "FileListBoxTest.moc"
