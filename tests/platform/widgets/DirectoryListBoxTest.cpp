// The folder list: its entries for a path, opening entries, and what a failure leaves.

#include <sys/stat.h>

#include <QtTest>
#include <memory>

#include "ModalBoxCatcher.h"
#include "platform/sys/CurrentDirectory.h"
#include "platform/sys/Errors.h"
#include "platform/widgets/DirectoryListBox.h"
#include "platform/widgets/FileListBox.h"
#include "support/DeepFolder.h"
#include "support/TempFolder.h"

using testsupport::TempFolder;
using Kind = TDirectoryListBox::Kind;

namespace {

// A folder "base" inside a temporary folder, shown by a folder list linked to a file list.
struct Fixture {
  // Members are destroyed in reverse order, so the folder list goes before the file list it is
  // linked to, and both go before the temporary folder.
  TempFolder top;
  std::string base = top / "base";
  std::unique_ptr<testsupport::CurrentFolder> current;
  std::unique_ptr<TFileListBox> files;
  std::unique_ptr<TDirectoryListBox> dirs;
  // Raised once for each OnChange of the file list; tests compare it to tell one read from none or
  // two.
  int changes = 0;

  explicit Fixture(const std::vector<std::string>& subfolders) {
    ::mkdir(base.c_str(), 0755);
    for (const std::string& name : subfolders) ::mkdir((base + "/" + name).c_str(), 0755);
    current = std::make_unique<testsupport::CurrentFolder>(base);
    files = std::make_unique<TFileListBox>();
    // Read before OnChange is set, so this first read is not counted in `changes`.
    files->ReadFileNames();
    // The handler holds this Fixture's address, so a Fixture must stay where it was built.
    files->OnChange = [this](QObject*) { ++changes; };
    dirs = std::make_unique<TDirectoryListBox>();
    dirs->setFileList(files.get());
    dirs->resize(300, 400);
    dirs->BuildList();
  }

  // First row whose entry has exactly these bytes, or -1. It asks EntryName rather than the row's
  // text, so names that are not UTF-8 or hold a newline are found too. The path's own rows come
  // first and would win over a subfolder of the same name.
  int rowOf(const std::string& name) const {
    for (int i = 0; i < dirs->count(); ++i) {
      if (dirs->EntryName(i) == name) return i;
    }
    return -1;
  }

  // Names of the subfolders listed below the current entry, in row order; the rows of the path
  // itself are Open or Current and are left out.
  QStringList closedEntries() const {
    QStringList names;
    for (int i = 0; i < dirs->count(); ++i) {
      if (dirs->EntryKind(i) == Kind::Closed) names << QString::fromStdString(dirs->EntryName(i));
    }
    return names;
  }
};

}  // namespace

// Qt Test runs each private slot as a test; one with a matching _data slot runs once for each row
// of that table.
class DirectoryListBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void entriesFollowThePath() {
    Fixture f({"Zeta", "alpha", ".hidden", "raw", "Raw"});
    QStringList parts = QString::fromStdString(f.base).split('/', Qt::SkipEmptyParts);
    // The root takes row 0, so the number of path parts is also the row of the last one:
    // /tmp/x/base has three parts and "base" is on row 3.
    int current = static_cast<int>(parts.size());
    QCOMPARE(f.dirs->EntryName(0), std::string("/"));
    for (int i = 0; i <= current; ++i) {
      QCOMPARE(f.dirs->EntryKind(i), i == current ? Kind::Current : Kind::Open);
      QCOMPARE(f.dirs->EntryIndent(i), i);
    }
    QCOMPARE(f.dirs->EntryName(current), std::string("base"));
    QCOMPARE(f.dirs->currentRow(), current);
    // Hidden folders skipped; case-sensitive names are two folders, both listed.
    QCOMPARE(f.closedEntries(), (QStringList{"alpha", "Raw", "raw", "Zeta"}));
    // The first subfolder comes right after the current entry and is indented one step more than
    // it.
    QCOMPARE(f.dirs->EntryIndent(current + 1), current + 1);
  }

  void rootIsTheCurrentEntry() {
    Fixture f({});
    f.dirs->ChangeTo("/");
    QCOMPARE(f.dirs->EntryName(0), std::string("/"));
    QCOMPARE(f.dirs->EntryKind(0), Kind::Current);
    QCOMPARE(f.dirs->currentRow(), 0);
    // At the root the path is a single row, so the other rows are all its subfolders, one step in.
    for (int i = 1; i < f.dirs->count(); ++i) QCOMPARE(f.dirs->EntryIndent(i), 1);
    QCOMPARE(f.files->Directory(), std::string("/"));
  }

  void opening_data() {
    QTest::addColumn<QByteArray>("entry");   // a subfolder's name, "current", "parent" or "root"
    QTest::addColumn<QByteArray>("target");  // relative to base, or absolute
    QTest::addColumn<int>("changes");
    QTest::newRow("subfolder") << QByteArray("sub") << QByteArray("sub") << 1;
    QTest::newRow("non-UTF-8 subfolder") << QByteArray("\xff\xfe") << QByteArray("\xff\xfe") << 1;
    // An empty target stands for the base folder itself: nothing moves and the files are not read
    // again.
    QTest::newRow("current entry does nothing") << QByteArray("current") << QByteArray() << 0;
    QTest::newRow("open entry above") << QByteArray("parent") << QByteArray("..") << 1;
    QTest::newRow("first entry is the root") << QByteArray("root") << QByteArray("/") << 1;
  }
  void opening() {
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, target);
    QFETCH(int, changes);
    Fixture f({"sub", "\xff\xfe"});
    // Something for the file list to show once "sub" is opened, proving that it read the new
    // folder.
    testsupport::writeFile(f.base + "/sub/in.bmp", std::string("x"));
    std::string name = entry.toStdString();
    int current = f.rowOf("base");
    // The rows of the path follow one another from the root down, so the parent is the row just
    // above "base".
    int row = name == "current"  ? current
              : name == "parent" ? current - 1
              : name == "root"   ? 0
                                 : f.rowOf(name);
    // rowOf gives -1 for a name that is not listed; stop before opening such a row.
    QVERIFY(row >= 0);
    f.dirs->OpenEntry(row);

    std::string expected = target.startsWith('/') ? target.toStdString()
                           : target == ".."       ? f.top.path()
                           : target.isEmpty()     ? f.base
                                                  : f.base + "/" + target.toStdString();
    // The process's current directory and both lists must agree after each opening, also when
    // nothing was opened.
    QCOMPARE(sys::GetCurrentDir(), expected);
    QCOMPARE(f.dirs->Directory(), expected);
    QCOMPARE(f.files->Directory(), expected);
    QCOMPARE(f.changes, changes);
    QCOMPARE(f.dirs->EntryKind(f.dirs->currentRow()), Kind::Current);
    if (name == "sub") QCOMPARE(f.files->Items(), std::vector<std::string>{"in.bmp"});
  }

  void enterAndDoubleClickOpenSingleClickOnlyHighlights() {
    Fixture f({"a", "b"});
    f.dirs->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.dirs.get()));
    // Item rectangles are in viewport coordinates, which is why the mouse events go to the
    // viewport and not to the list itself.
    QPoint a = f.dirs->visualItemRect(f.dirs->item(f.rowOf("a"))).center();
    QTest::mouseClick(f.dirs->viewport(), Qt::LeftButton, {}, a);
    QCOMPARE(f.dirs->Directory(), f.base);
    QCOMPARE(f.dirs->currentRow(), f.rowOf("a"));
    QTest::keyClick(f.dirs.get(), Qt::Key_Return);
    QCOMPARE(f.dirs->Directory(), f.base + "/a");

    f.dirs->ChangeTo(f.base);
    // ChangeTo has changed the rows, so the place of "b" is worked out only now.
    QPoint b = f.dirs->visualItemRect(f.dirs->item(f.rowOf("b"))).center();
    QTest::mouseDClick(f.dirs->viewport(), Qt::LeftButton, {}, b);
    QCOMPARE(f.dirs->Directory(), f.base + "/b");
    QCOMPARE(sys::GetCurrentDir(), f.base + "/b");
  }

  // Only the left button moves the highlight or opens: other buttons leave the list alone.
  void otherButtonsNeitherHighlightNorOpen_data() {
    QTest::addColumn<int>("button");
    QTest::newRow("right") << int(Qt::RightButton);
    QTest::newRow("middle") << int(Qt::MiddleButton);
  }
  void otherButtonsNeitherHighlightNorOpen() {
    QFETCH(int, button);
    auto other = static_cast<Qt::MouseButton>(button);
    Fixture f({"a", "b"});
    f.dirs->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.dirs.get()));
    int current = f.dirs->currentRow();
    QPoint a = f.dirs->visualItemRect(f.dirs->item(f.rowOf("a"))).center();
    QTest::mouseClick(f.dirs->viewport(), other, {}, a);
    QTest::mouseDClick(f.dirs->viewport(), other, {}, a);
    QCOMPARE(f.dirs->currentRow(), current);
    // The highlight is checked apart from the current row, as Qt keeps the two separately and a
    // stray click could clear just one.
    QVERIFY(f.dirs->item(current)->isSelected());
    QCOMPARE(f.dirs->Directory(), f.base);
    QCOMPARE(f.changes, 0);
  }

  void focusRectangleStartsAtTheIndentation() {
    Fixture f({"a"});
    f.dirs->show();
    f.dirs->activateWindow();
    // Keyboard focus needs an active window, not merely an exposed one.
    QVERIFY(QTest::qWaitForWindowActive(f.dirs.get()));
    f.dirs->setFocus();
    int current = f.dirs->currentRow();
    QRect row = f.dirs->visualItemRect(f.dirs->item(current));
    // Eight pixels for each level: with the current entry on row 3 the rectangle starts at x = 24
    // and is 24 pixels narrower than the viewport. Its height is that of a row.
    QCOMPARE(f.dirs->FocusRect(),
             QRect(8 * current, row.top(), f.dirs->viewport()->width() - 8 * current, 16));
  }

  // Linux lets folders lie deeper than the path limit: the list shows and opens them all the same.
  void worksInAFolderDeeperThanThePathLimit() {
    TempFolder top;
    testsupport::DeepFolder deep(top.path(), 24);
    deep.makeFolder("sub");
    deep.writeFile("sub/in.bmp", "x");
    testsupport::CurrentFolder back(top.path());
    sys::SetCurrentDir(deep.path());
    TFileListBox files;
    files.setMask("*.bmp");
    files.ReadFileNames();
    TDirectoryListBox dirs;
    dirs.setFileList(&files);
    dirs.BuildList();
    QCOMPARE(dirs.Directory(), deep.path());
    int current = dirs.currentRow();
    QCOMPARE(dirs.EntryName(current), deep.name());
    QCOMPARE(dirs.EntryName(current + 1), std::string("sub"));
    // "sub" is the only subfolder, so it sits right below the current entry.
    dirs.OpenEntry(current + 1);
    QCOMPARE(dirs.Directory(), deep.path() + "/sub");
    QCOMPARE(sys::GetCurrentDir(), deep.path() + "/sub");
    QCOMPARE(files.Items(), std::vector<std::string>{"in.bmp"});
    // Going down only added a row beneath, so `current` is still the row of the deep folder.
    dirs.OpenEntry(current);  // up again, by its whole path
    QCOMPARE(dirs.Directory(), deep.path());
    QCOMPARE(files.Items(), std::vector<std::string>{});
  }

  void failedOpenLeavesEverything() {
    Fixture f({"gone", "other"});
    testsupport::writeFile(f.base + "/x.bmp", std::string("x"));
    f.files->setMask("*.bmp");
    f.dirs->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.dirs.get()));
    int rows = f.dirs->count();
    // Looked up before the folder is removed; the list keeps the row, as it does not follow the
    // disk.
    int row = f.rowOf("gone");
    ::rmdir((f.base + "/gone").c_str());
    // Setting the mask above can read the files again and count a change, so counting starts
    // afresh here.
    f.changes = 0;
    // In place before the key press, because the failed opening brings up its message box during
    // that press.
    testsupport::ModalBoxCatcher catcher;
    f.dirs->setCurrentRow(row);
    QTest::keyClick(f.dirs.get(), Qt::Key_Enter);
    QCOMPARE(catcher.texts(), QStringList{"File not found."});
    QCOMPARE(f.dirs->Directory(), f.base);
    // Even the row of the vanished folder stays, since a failed opening rebuilds nothing.
    QCOMPARE(f.dirs->count(), rows);
    QCOMPARE(f.files->Items(), std::vector<std::string>{"x.bmp"});
    QCOMPARE(sys::GetCurrentDir(), f.base);
    QCOMPARE(f.changes, 0);
  }

  void rowsAreSixteenPixelsHigh() {
    Fixture f({"a"});
    f.dirs->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.dirs.get()));
    // Measured from top to top of two neighbouring rows; two are sure to exist, the root and a
    // folder below it.
    QCOMPARE(f.dirs->visualItemRect(f.dirs->item(1)).top() -
                 f.dirs->visualItemRect(f.dirs->item(0)).top(),
             16);
  }

  // A folder whose name holds a newline is shown on its one line with the newline's symbol, and
  // opens by its exact name.
  void controlCharactersInAFolderNameAreShownVisibly() {
    Fixture f({"new\nfolder"});
    const int row = f.rowOf("new\nfolder");
    QVERIFY(row >= 0);
    QCOMPARE(f.dirs->item(row)->text(), QString::fromUtf16(u"new\u240afolder"));
    f.dirs->setCurrentRow(row);
    f.dirs->setFocus();
    QTest::keyClick(f.dirs.get(), Qt::Key_Return);
    QCOMPARE(f.dirs->Directory(), f.base + "/new\nfolder");
  }
};

// Supplies main with a Qt application. The class has Q_OBJECT and lives in this .cpp, so its moc
// output has to be included after it.
QTEST_MAIN(DirectoryListBoxTest)
#include "DirectoryListBoxTest.moc"
