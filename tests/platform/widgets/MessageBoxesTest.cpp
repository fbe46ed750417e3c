// The report box, the error box with its "." rule, the start-up error box, the event dispatch
// that turns an escaped error into the error box.

#include <QtTest>
#include <new>

#include "ModalBoxCatcher.h"
#include "platform/sys/Errors.h"
#include "platform/sys/FileName.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/MessageBoxes.h"

namespace {

// Throws from inside its event handler, as a failing click handler would.
class FailingObject : public QObject {
 public:
  // A User event stands for the click. Throwing from event() lets the error leave the handler and
  // travel up into the application's event delivery, while other event types keep their normal
  // handling.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User) throw sys::StreamReadError();
    return QObject::event(event);
  }
};

}  // namespace

class MessageBoxesTest : public QObject {
  Q_OBJECT

 private slots:
  // The expected text is tied to the name of the test's executable, so renaming the build target
  // makes this fail.
  void titleIsTheExecutableName() {
    // Started as widgets_MessageBoxesTest: only the letters after the first are lowered.
    QCOMPARE(widgets::ApplicationTitle(), QString("widgets_messageboxestest"));
  }

  // A period is appended when the last byte is above "." (0x2E) in byte order, not when the text
  // lacks end punctuation. So "?" (0x3F) and ":" (0x3A) get one, while "!" (0x21) and ")" (0x29)
  // do not.
  void errorBox_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("letter") << QByteArray("Cannot open file a.bmp")
                            << QByteArray("Cannot open file a.bmp.");
    QTest::newRow("digit") << QByteArray("I/O error 21") << QByteArray("I/O error 21.");
    QTest::newRow("colon") << QByteArray("key:") << QByteArray("key:.");
    QTest::newRow("question mark") << QByteArray("what?") << QByteArray("what?.");
    // The tightest case from above: "/" is 0x2F, one more than the period. The hyphen row, 0x2D,
    // is its counterpart from below.
    QTest::newRow("slash is above the period") << QByteArray("a/") << QByteArray("a/.");
    QTest::newRow("period") << QByteArray("done.") << QByteArray("done.");
    QTest::newRow("exclamation mark") << QByteArray("Error!") << QByteArray("Error!");
    QTest::newRow("parenthesis") << QByteArray("(x)") << QByteArray("(x)");
    QTest::newRow("comma") << QByteArray("a,") << QByteArray("a,");
    QTest::newRow("hyphen") << QByteArray("a-") << QByteArray("a-");
    QTest::newRow("space") << QByteArray("a ") << QByteArray("a ");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
    // The last byte is 0xA9, which is negative where char is signed. It has to be compared as
    // unsigned to count as above 0x2E and get its period.
    QTest::newRow("non-ASCII last byte") << QByteArray("caf\xc3\xa9") << QByteArray("caf\xc3\xa9.");
  }
  // The box is built but never run, so its properties can be read without an event loop. The
  // message goes in as bytes, and the text must come out decoded as UTF-8.
  void errorBox() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, shown);
    auto box = widgets::MakeErrorBox(message.toStdString());
    QCOMPARE(box->text(), QString::fromUtf8(shown));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->windowTitle(), widgets::ApplicationTitle());
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->standardButton(box->buttons()[0]), QMessageBox::Ok);
  }

  void reportBoxClosesByEnterEscAndCloseBox_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("Enter") << 0;
    QTest::newRow("Esc") << 1;
    QTest::newRow("close box") << 2;
  }
  void reportBoxClosesByEnterEscAndCloseBox() {
    QFETCH(int, way);
    auto box = widgets::MakeReportBox("3 BMP files converted to JPG!");
    QCOMPARE(box->text(), QString("3 BMP files converted to JPG!"));
    QCOMPARE(box->icon(), QMessageBox::NoIcon);
    QCOMPARE(box->windowTitle(), widgets::ApplicationTitle());
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->accessibleDescription(), box->text());
    bool closed = false;
    // Queued before exec() blocks, this runs inside the box's own event loop, when the box is
    // already up. The captured locals are still alive then because exec() has not returned.
    QTimer::singleShot(0, [&] {
      if (way == 0) QTest::keyClick(box.get(), Qt::Key_Return);
      if (way == 1) QTest::keyClick(box.get(), Qt::Key_Escape);
      if (way == 2) box->close();
      closed = !box->isVisible();
      // The outcome is recorded first; then a box that ignored the key or the close is ended by
      // force, since exec() would otherwise never return and the test would hang. 99 marks that
      // forced end.
      if (!closed) box->done(99);
    });
    int result = box->exec();
    QVERIFY(closed);
    QVERIFY(result != 99);
  }

  void startupText_data() {
    QTest::addColumn<QString>("className");
    QTest::addColumn<qulonglong>("address");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("period added")
        << "InOutError" << qulonglong(0x1234) << "File not found"
        << "Exception InOutError in module quillon at 00001234.\nFile not found.";
    QTest::newRow("period kept") << "Error" << qulonglong(0xABCDEF01) << "done."
                                 << "Exception Error in module quillon at ABCDEF01.\ndone.";
    QTest::newRow("empty message") << "Error" << qulonglong(0) << ""
                                   << "Exception Error in module quillon at 00000000.\n";
    // The address is cut to its low 32 bits, so 0x7f12345678 prints as 12345678. The message shows
    // a rule unlike the error box's: "x!" gains a period here, whereas "Error!" stays as it is
    // there.
    QTest::newRow("eight digits of a wide address")
        << "Error" << qulonglong(0x7f12345678ULL) << "x!"
        << "Exception Error in module quillon at 12345678.\nx!.";
  }
  void startupText() {
    QFETCH(QString, className);
    QFETCH(qulonglong, address);
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(widgets::StartupErrorText(className.toStdString(), "quillon", address,
                                       message.toStdString()),
             text);
  }

  // Code 2 supplies the message "File not found", and the address 0x10 is padded to 00000010. The
  // module is the executable's file name with its case kept, while ApplicationTitle() lowers
  // letters.
  void startupBoxNamesTheErrorClass() {
    auto box = widgets::MakeStartupErrorBox(std::make_exception_ptr(sys::InOutError(2)), 0x10);
    QCOMPARE(box->windowTitle(), QString("Application Error"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->buttons().size(), 1);
    QString module = QFileInfo(QCoreApplication::arguments()[0]).fileName();
    QCOMPARE(box->text(),
             "Exception InOutError in module " + module + " at 00000010.\nFile not found.");
  }

  // The program's own errors are named without their namespace, standard ones with it. A thrown
  // value that is no exception object, such as 42, falls back to "Exception", and bad_alloc gets a
  // fixed message.
  void classAndMessageOfOtherErrors() {
    QCOMPARE(widgets::ClassNameOf(std::make_exception_ptr(sys::FileCreateError("a.jpg"))),
             std::string("FileCreateError"));
    QCOMPARE(widgets::ClassNameOf(std::make_exception_ptr(std::runtime_error("x"))),
             std::string("std::runtime_error"));
    QCOMPARE(widgets::ClassNameOf(std::make_exception_ptr(42)), std::string("Exception"));
    QCOMPARE(widgets::MessageOf(std::make_exception_ptr(std::bad_alloc())),
             std::string("Out of memory"));
  }

  void escapedErrorShowsTheErrorBoxAndTheLoopGoesOn() {
    // Must exist before the first error is raised: the error boxes are modal, and it is the
    // catcher's timer, firing inside their event loops, that clicks them away.
    testsupport::ModalBoxCatcher catcher;
    FailingObject failing;
    QEvent event(QEvent::User);
    // sendEvent delivers synchronously, so the first box has come and gone before Dispatch raises
    // the second error. That fixes the order of the texts compared below.
    QCoreApplication::sendEvent(&failing, &event);
    widgets::Dispatch([] { throw sys::InOutError(21); });
    // Checked before boxes[0] is read: a failed QCOMPARE leaves the function, so the index is not
    // reached with an empty list.
    QCOMPARE(catcher.texts(), (QStringList{"Stream read error.", "I/O error 21."}));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(catcher.boxes[0].caption, widgets::ApplicationTitle());
    QCOMPARE(catcher.boxes[0].buttons, 1);
  }
};

// A hand-written main replaces QTEST_MAIN, which would create a plain QApplication instead of
// Application. Declared first, the application outlives the test object.
int main(int argc, char** argv) {
  Application application(argc, argv);
  MessageBoxesTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "MessageBoxesTest.moc"
