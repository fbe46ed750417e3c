// The window's command line: what it asks for, and the window opened on a FOLDER it names.

#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sys/CurrentDirectory.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/DirectoryListBox.h"
#include "platform/widgets/FileListBox.h"
#include "support/BmpBuilder.h"
#include "support/DeepFolder.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"
#include "ui/CommandLine.h"
#include "ui/uMain.h"

using testsupport::TempFolder;
using Action = ui::CommandLine::Action;

// QtTest keeps a data table's cells as QVariants, so the enum has to be declared a metatype before
// addColumn and QFETCH can carry it. The macro specialises a Qt template and must stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Action)

namespace {

// Turns a table cell into an argument list: "a|--|-b" becomes the three words a, -- and -b. Empty
// parts are skipped so that an empty cell means no arguments at all, which is why an argument that
// is itself empty has to be spelled "<empty>".
std::vector<std::string> split(const QString& arguments) {
  std::vector<std::string> words;
  for (const QString& word : arguments.split('|', Qt::SkipEmptyParts)) {
    words.push_back(word == "<empty>" ? std::string() : word.toStdString());
  }
  return words;
}

// The pixel is of no interest here: the tests that use these files compare only names and error
// texts.
void writeBmp(const std::string& path) {
  testsupport::writeFile(path, testsupport::BmpBuilder::rgb24(1, 1, {1, 2, 3}).build());
}

}  // namespace

// QtTest runs each private slot as a test, and a slot ending in _data first supplies the rows for
// the slot it is named after. The command line rows need no files, while the folder tests change
// the process's current directory and so set up their own folders each time.
class StartUpTest : public QObject {
  Q_OBJECT

 private slots:
  void readCommandLine_data() {
    QTest::addColumn<QString>("arguments");  // separated by "|"
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("folder");  // "<none>" for none
    QTest::addColumn<QString>("error");

    QTest::newRow("nothing") << "" << Action::OpenWindow << "<none>"
                             << "";
    QTest::newRow("a folder") << "pics" << Action::OpenWindow << "pics"
                              << "";
    QTest::newRow("an empty name is a folder") << "<empty>" << Action::OpenWindow << ""
                                               << "";
    QTest::newRow("a lone dash is a folder") << "-" << Action::OpenWindow << "-"
                                             << "";
    QTest::newRow("after --, a dash is a folder's") << "--|--help" << Action::OpenWindow << "--help"
                                                    << "";
    QTest::newRow("-- alone") << "--" << Action::OpenWindow << "<none>"
                              << "";
    QTest::newRow("help") << "--help" << Action::ShowHelp << "<none>"
                          << "";
    QTest::newRow("-h") << "-h" << Action::ShowHelp << "<none>"
                        << "";
    QTest::newRow("help abbreviated") << "--he" << Action::ShowHelp << "<none>"
                                      << "";
    QTest::newRow("version") << "--version" << Action::ShowVersion << "<none>"
                             << "";
    QTest::newRow("-V") << "-V" << Action::ShowVersion << "<none>"
                        << "";
    QTest::newRow("version abbreviated") << "--v" << Action::ShowVersion << "<none>"
                                         << "";
    QTest::newRow("an option after the folder") << "pics|--help" << Action::ShowHelp << "<none>"
                                                << "";
    // Reading returns at the first option it recognises, so --help is never looked at here.
    QTest::newRow("the first answer wins") << "--version|--help" << Action::ShowVersion << "<none>"
                                           << "";
    QTest::newRow("a bundle answers its first letter") << "-Vh" << Action::ShowVersion << "<none>"
                                                       << "";
    // Surplus folders are counted only after the last argument has been read, so a later -h
    // returns before a and b can be refused.
    QTest::newRow("help beats extra folders") << "a|b|-h" << Action::ShowHelp << "<none>"
                                              << "";
    QTest::newRow("unknown long option") << "--bogus" << Action::Refuse << "<none>"
                                         << "unrecognized option '--bogus'";
    QTest::newRow("unknown option before help") << "--bogus|--help" << Action::Refuse << "<none>"
                                                << "unrecognized option '--bogus'";
    // Three dashes are not the "--" marker, so the word is read as a long option named "-", which
    // begins neither help nor version.
    QTest::newRow("-- followed by nothing of ours") << "---" << Action::Refuse << "<none>"
                                                    << "unrecognized option '---'";
    QTest::newRow("unknown short option") << "-x" << Action::Refuse << "<none>"
                                          << "invalid option -- 'x'";
    // With a single dash this is a bundle of short options, judged by its first letter p; the word
    // offscreen is never reached.
    QTest::newRow("Qt's own option") << "-platform|offscreen" << Action::Refuse << "<none>"
                                     << "invalid option -- 'p'";
    QTest::newRow("an unknown letter first in a bundle") << "-xh" << Action::Refuse << "<none>"
                                                         << "invalid option -- 'x'";
    QTest::newRow("help takes no value") << "--help=all" << Action::Refuse << "<none>"
                                         << "option '--help' doesn't allow an argument";
    // The name is cut at the equals sign before it is matched, so "ver" finds version, and the
    // message gives the full name instead of the abbreviation typed.
    QTest::newRow("abbreviated version takes no value")
        << "--ver=2" << Action::Refuse << "<none>"
        << "option '--version' doesn't allow an argument";
    QTest::newRow("two folders") << "a|b" << Action::Refuse << "<none>"
                                 << "extra operand 'b'";
    QTest::newRow("two folders, the second after --") << "a|--|-b" << Action::Refuse << "<none>"
                                                      << "extra operand '-b'";
  }

  void readCommandLine() {
    QFETCH(QString, arguments);
    QFETCH(Action, action);
    QFETCH(QString, folder);
    QFETCH(QString, error);
    const ui::CommandLine line = ui::ReadCommandLine(split(arguments));
    QCOMPARE(line.action, action);
    // Presence is compared before the value, so that a missing folder and an empty one cannot pass
    // for each other.
    QCOMPARE(line.folder.has_value(), folder != "<none>");
    if (line.folder) QCOMPARE(QString::fromStdString(*line.folder), folder);
    QCOMPARE(QString::fromStdString(line.error), error);
  }

  // The window opened on a FOLDER shows that folder as if started in it, wherever the
  // program was started, for a relative or an absolute name and one deeper than the system's
  // path limit.
  void windowOpensOnTheFolder_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("absolute") << "absolute";
    QTest::newRow("relative") << "relative";
    QTest::newRow("through a link") << "link";
    QTest::newRow("deeper than the path limit") << "deep";
  }

  void windowOpensOnTheFolder() {
    QFETCH(QString, how);
    TempFolder top;
    std::filesystem::create_directories(top / "start");
    std::filesystem::create_directories(top / "pics");
    writeBmp(top / "pics/b.bmp");
    writeBmp(top / "pics/A.BMP");
    // This name would turn up in the list if the window showed the folder the program was started
    // in.
    writeBmp(top / "start/elsewhere.bmp");
    // A relative link target is resolved from the folder holding the link, so "pics" leads to
    // top/pics wherever the test runs.
    std::filesystem::create_directory_symlink("pics", top / "link");
    testsupport::DeepFolder deep(top.path(), 24);
    deep.writeFile("A.BMP", testsupport::BmpBuilder::rgb24(1, 1, {1, 2, 3}).build());
    deep.writeFile("b.bmp", testsupport::BmpBuilder::rgb24(1, 1, {1, 2, 3}).build());

    testsupport::CurrentFolder start(top / "start");
    std::string folder = top / "pics";
    // The relative name and the link keep top/pics as the expected path: the window has to report
    // the real folder, not the name it was given.
    std::string shown = folder;
    if (how == "relative") folder = "../pics";
    if (how == "link") folder = top / "link";
    if (how == "deep") folder = shown = deep.path();
    // This has to come before the form is built, because the form's constructor fills its lists
    // from the current directory.
    QCOMPARE(QString::fromStdString(ui::OpenStartFolder(folder)), QString());
    TfrmMain form;
    form.show();
    QCOMPARE(form.ListDir->Directory(), shown);
    QCOMPARE(form.ListFiles->Directory(), shown);
    // b.bmp was written before A.BMP, so the expected order is not that of creation, and the
    // upper-case extension has to be listed too.
    QCOMPARE(form.ListFiles->Items(), (std::vector<std::string>{"A.BMP", "b.bmp"}));
  }

  // What cannot be opened says why, and leaves the current directory where it was.
  void folderThatCannotBeOpened_data() {
    QTest::addColumn<QString>("name");  // in a fresh folder; "<deep>/" stands for a deep one
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "missing"
                             << "No such file or directory";
    QTest::newRow("empty name") << "<empty>"
                                << "No such file or directory";
    QTest::newRow("a file") << "shot.bmp"
                            << "Not a directory";
    QTest::newRow("below a file") << "shot.bmp/sub"
                                  << "Not a directory";
    // Opening a FIFO for reading normally blocks until a writer appears, so an attempt to open it
    // could hang the test instead of failing it.
    QTest::newRow("a FIFO, never opened") << "fifo"
                                          << "Not a directory";
    QTest::newRow("missing, deeper than the path limit") << "<deep>/missing"
                                                         << "No such file or directory";
  }

  void folderThatCannotBeOpened() {
    QFETCH(QString, name);
    QFETCH(QString, reason);
    TempFolder top;
    writeBmp(top / "shot.bmp");
    QCOMPARE(::mkfifo((top / "fifo").c_str(), 0644), 0);
    testsupport::DeepFolder deep(top.path(), 24);
    testsupport::CurrentFolder start(top.path());
    std::string folder = name == "<empty>" ? std::string() : name.toStdString();
    // The marker "<deep>/" is seven characters long, so mid(7) leaves "missing" to be put after
    // the deep path.
    if (name.startsWith("<deep>/")) folder = deep.path() + "/" + name.mid(7).toStdString();
    // The message repeats the folder exactly as it was passed, so the empty name leaves nothing
    // between "folder " and the colon. The reason after it is strerror's text.
    QCOMPARE(QString::fromStdString(ui::OpenStartFolder(folder)),
             QString::fromStdString("Cannot open folder " + folder + ": ") + reason);
    QCOMPARE(sys::GetCurrentDir(), top.path());
  }

  void folderWithoutAccess() {
    TempFolder top;
    std::filesystem::create_directories(top / "locked");
    // The child needs search permission on the parent folder; without it, the same "Permission
    // denied" could come from there and not from locked.
    QCOMPARE(::chmod(top.path().c_str(), 0755), 0);
    QCOMPARE(::chmod((top / "locked").c_str(), 0), 0);
    testsupport::CurrentFolder start(top.path());
    // As an unprivileged user, to whom the mode means what it says.
    const int status = testsupport::runInChild(
        [] {
          // The child can hand back only a number, so the comparison is made inside it and 0
          // stands for a match.
          return ui::OpenStartFolder("locked") == "Cannot open folder locked: Permission denied"
                     ? 0
                     : 1;
        },
        true);
    QCOMPARE(status, 0);
  }
};

// The window test needs a live Application, so it is constructed before the tests run. qExec
// returns the number of failed tests, which makes the exit status 0 only when all passed.
int main(int argc, char** argv) {
  Application application(argc, argv);
  StartUpTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "StartUpTest.moc"
