// The file list: what a read lists, the order of its events, and the current directory.

#include <sys/stat.h>

#include <QtTest>
#include <memory>

#include "ModalBoxCatcher.h"
#include "platform/sys/CurrentDirectory.h"
#include "platform/sys/Errors.h"
#include "platform/widgets/FileListBox.h"
#include "support/TempFolder.h"

using testsupport::TempFolder;

namespace {

// Fixture entries: "name" a file, "name/" a folder, "name|" a FIFO, "name->target" a link.
void makeEntries(const TempFolder& folder, const QStringList& entries) {
  for (const QString& entry : entries) {
    std::string made = QFile::encodeName(entry).toStdString();
    if (made.ends_with('/')) {
      ::mkdir((folder / made.substr(0, made.size() - 1)).c_str(), 0755);
    } else if (made.ends_with('|')) {
      ::mkfifo((folder / made.substr(0, made.size() - 1)).c_str(), 0644);
    } else if (auto arrow = made.find("->"); arrow != std::string::npos) {
      ::symlink(made.substr(arrow + 2).c_str(), (folder / made.substr(0, arrow)).c_str());
    } else {
      testsupport::writeFile(folder / made, std::string("x"));
    }
  }
}

QStringList shown(const TFileListBox& list) {
  QStringList names;
  for (const std::string& name : list.Items()) names << QString::fromStdString(name);
  return names;
}

struct Fixture {
  TempFolder folder;
  std::unique_ptr<testsupport::CurrentFolder> current;
  std::unique_ptr<TFileListBox> list;
  QStringList log;

  explicit Fixture(const QStringList& entries, const std::string& mask = "*.bmp") {
    makeEntries(folder, entries);
    current = std::make_unique<testsupport::CurrentFolder>(folder.path());
    list = std::make_unique<TFileListBox>();
    list->resize(200, 150);
    list->setMask(mask);
    list->OnClick = [this](QObject*) { log << QString("click %1").arg(list->ItemIndex()); };
    list->OnChange = [this](QObject*) { log << QString("change %1").arg(list->ItemIndex()); };
    list->ReadFileNames();
    log.clear();
  }

  void show() {
    list->show();
    QVERIFY(QTest::qWaitForWindowExposed(list.get()));
  }

  void click(int row) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
  }
};

}  // namespace

class FileListBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void listsMatchingRegularFiles_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("mask ignores case") << QStringList{"a.bmp", "SHOT.BMP", "Shot.Bmp", "b.txt", "c.bmpx", "bmp"}
                                       << "*.bmp" << QStringList{"a.bmp", "SHOT.BMP", "Shot.Bmp"};
    QTest::newRow("all files, with and without a dot")
        << QStringList{"b.txt", "README", "a.bmp"} << "*.*" << QStringList{"a.bmp", "b.txt", "README"};
    QTest::newRow("sorted ignoring case") << QStringList{"c.bmp", "B.bmp", "a.bmp"} << "*.bmp"
                                          << QStringList{"a.bmp", "B.bmp", "c.bmp"};
    QTest::newRow("hidden files skipped in every mode")
        << QStringList{".hidden.bmp", ".x", "a.bmp"} << "*.*" << QStringList{"a.bmp"};
    QTest::newRow("folders, FIFOs and dangling links skipped")
        << QStringList{"dir.bmp/", "pipe.bmp|", "gone.bmp->nowhere", "a.bmp"} << "*.*" << QStringList{"a.bmp"};
    QTest::newRow("a link to a file is listed")
        << QStringList{"a.bmp", "link.bmp->a.bmp"} << "*.bmp" << QStringList{"a.bmp", "link.bmp"};
    QTest::newRow("a file matched twice is listed twice")
        << QStringList{"a.bmp", "b.txt"} << "*.bmp;a.*" << QStringList{"a.bmp", "a.bmp"};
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
    f.list->setItemIndex(1);
    f.list->ReadFileNames();
    QCOMPARE(f.log, QStringList{"change -1"});
    QCOMPARE(f.list->ItemIndex(), -1);
    QCOMPARE(f.list->LastReportedIndex(), -1);
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);  // busy pointer gone again
  }

  void maskChangeRereadsOnlyWhenTextDiffers() {
    Fixture f({"a.bmp", "b.txt"});
    f.list->setMask("*.bmp");
    QCOMPARE(f.log, QStringList{});
    f.list->setMask("*.BMP");  // another text, though it lists the same
    QCOMPARE(f.log, QStringList{"change -1"});
    f.list->setMask("*.*");
    QCOMPARE(shown(*f.list), (QStringList{"a.bmp", "b.txt"}));
  }

  void selectionEvents_data() {
    QTest::addColumn<QStringList>("actions");  // "click N", "down", "up"
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("click an entry") << QStringList{"click 1"} << QStringList{"click 1", "change 1"};
    QTest::newRow("click the selected entry again")
        << QStringList{"click 1", "click 1"} << QStringList{"click 1", "change 1", "click 1"};
    QTest::newRow("click another entry")
        << QStringList{"click 0", "click 2"} << QStringList{"click 0", "change 0", "click 2", "change 2"};
    QTest::newRow("first arrow key selects the first entry") << QStringList{"down"} << QStringList{"click 0", "change 0"};
    QTest::newRow("arrow key moves like a click")
        << QStringList{"click 1", "down"} << QStringList{"click 1", "change 1", "click 2", "change 2"};
    QTest::newRow("arrow key at the end moves nothing")
        << QStringList{"click 2", "down"} << QStringList{"click 2", "change 2"};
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

  void failingClickHandlerRaisesNoChange() {
    Fixture f({"a.bmp", "b.bmp"});
    f.show();
    bool fail = true;
    f.list->OnClick = [&](QObject*) {
      f.log << QString("click %1").arg(f.list->ItemIndex());
      if (fail) throw sys::FileOpenError("b.bmp");
    };
    testsupport::ModalBoxCatcher catcher;
    f.click(1);
    QCOMPARE(f.log, QStringList{"click 1"});
    QCOMPARE(catcher.texts(), QStringList{"Cannot open file b.bmp."});
    QCOMPARE(f.list->LastReportedIndex(), -1);
    fail = false;
    f.click(1);  // the same entry again now reports the change
    QCOMPARE(f.log, (QStringList{"click 1", "click 1", "change 1"}));
  }

  void directoryChangeMakesItCurrentAndReads() {
    Fixture f({"a.bmp", "sub/"});
    testsupport::writeFile(f.folder / "sub/inner.bmp", std::string("x"));
    f.list->setDirectory(f.folder / "sub");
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
    try {
      f.list->setDirectory(f.folder / "missing");
      QFAIL("no error");
    } catch (const sys::InOutError& e) {
      QCOMPARE(QString(e.what()), QString("File not found"));
    }
    QCOMPARE(shown(*f.list), (QStringList{"a.bmp", "b.bmp"}));
    QCOMPARE(f.list->ItemIndex(), 1);
    QCOMPARE(f.list->Directory(), f.folder.path());
    QCOMPARE(sys::GetCurrentDir(), f.folder.path());
    QCOMPARE(f.log, QStringList{});
  }

  void listIsASnapshot() {
    Fixture f({"a.bmp", "b.bmp"});
    ::unlink((f.folder / "a.bmp").c_str());
    testsupport::writeFile(f.folder / "c.bmp", std::string("x"));
    QCOMPARE(shown(*f.list), (QStringList{"a.bmp", "b.bmp"}));
  }

  void nonUtf8NameKeepsItsBytes() {
    const std::string name = "\xff\xfe shot.bmp";
    TempFolder folder;
    testsupport::writeFile(folder / name, std::string("x"));
    testsupport::CurrentFolder current(folder.path());
    TFileListBox list;
    list.setMask("*.bmp");
    list.ReadFileNames();
    QCOMPARE(list.count(), 1);
    QVERIFY(list.Items().at(0) == name);
    QVERIFY(!list.item(0)->text().isEmpty());
  }

  void rowsAreThirteenPixelsHigh() {
    Fixture f({"a.bmp", "b.bmp"});
    f.show();
    QCOMPARE(f.list->visualItemRect(f.list->item(1)).top() - f.list->visualItemRect(f.list->item(0)).top(), 13);
  }
};

QTEST_MAIN(FileListBoxTest)
#include "FileListBoxTest.moc"
