// The label: auto-sizing to its caption in its font, and the "&" that underlines without
// taking a shortcut.

#include <QAccessible>
#include <QFontDatabase>
#include <QtTest>

#include "platform/widgets/Application.h"
#include "platform/widgets/Label.h"

namespace {

// The label's extent for a caption drawn as `shown`: its advance, or one more pixel where the
// advance ends inside a pixel, by the font's line height (or one more).
void checkFits(const QWidget& label, const QFont& font, const QString& shown) {
  QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(shown);
  QVERIFY2(label.width() >= width && label.width() <= width + 1,
           qPrintable(QString::number(label.width())));
  QVERIFY2(label.height() >= metrics.height() && label.height() <= metrics.height() + 1,
           qPrintable(QString::number(label.height())));
}

QFont uiFont(bool bold) {
  QFont font("MS Sans Serif");
  font.setPixelSize(11);
  font.setBold(bold);
  return font;
}

}  // namespace

class LabelTest : public QObject {
  Q_OBJECT

 private slots:
  void sizesItselfToItsCaption_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shown");  // the caption as drawn, without its "&"
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QRect>("stored");
    // Stored widths from a narrower face, and from a wider one: the label grows and shrinks.
    QTest::newRow("wider than stored") << "Directory:"
                                       << "Directory:" << true << QRect(10, 23, 20, 13);
    QTest::newRow("narrower than stored") << "Files:"
                                          << "Files:" << true << QRect(10, 119, 200, 13);
    QTest::newRow("regular weight") << "Preview:"
                                    << "Preview:" << false << QRect(386, 8, 50, 13);
    QTest::newRow("the & is not drawn") << "&Convert to JPG"
                                        << "Convert to JPG" << true << QRect(0, 0, 10, 13);
    QTest::newRow("&& is one &") << "A && B"
                                 << "A & B" << true << QRect(0, 0, 10, 13);
    QTest::newRow("empty caption") << ""
                                   << "" << true << QRect(5, 6, 35, 13);
  }
  void sizesItselfToItsCaption() {
    QFETCH(QString, caption);
    QFETCH(QString, shown);
    QFETCH(bool, bold);
    QFETCH(QRect, stored);
    QWidget parent;
    TLabel label(&parent);
    label.setGeometry(stored);
    label.setFont(uiFont(bold));
    label.setText(caption);
    QCOMPARE(label.size(), stored.size());  // not until AutoSize is on
    label.setAutoSize(true);
    QCOMPARE(label.pos(), stored.topLeft());
    checkFits(label, uiFont(bold), shown);
  }

  void followsLaterChanges() {
    QWidget parent;
    TLabel label(&parent);
    label.setGeometry(10, 5, 35, 13);
    label.setFont(uiFont(false));
    label.setText("Drive:");
    label.setAutoSize(true);
    int regular = label.width();
    label.setFont(uiFont(true));
    checkFits(label, uiFont(true), "Drive:");
    QVERIFY(label.width() > regular);
    label.setText("A much longer caption");
    checkFits(label, uiFont(true), "A much longer caption");
    // A font inherited from the parent counts as well.
    QFont small = uiFont(true);
    small.setPixelSize(8);
    label.setFont(QFont());
    parent.setFont(small);
    checkFits(label, small, "A much longer caption");
    QCOMPARE(label.pos(), QPoint(10, 5));
  }

  void fixedSizeWithoutAutoSize() {
    QWidget parent;
    TLabel label(&parent);
    label.setGeometry(0, 320, 513, 13);
    label.setText(
        "Click \"&Convert to JPG\" to convert all BMP files in the current directory to JPG "
        "files!");
    label.setFont(uiFont(true));
    QCOMPARE(label.geometry(), QRect(0, 320, 513, 13));
  }

  // A screen reader reads the caption as it is shown: without the "&" that marks a letter.
  void accessibleNameIsTheCaptionAsShown_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("name");
    QTest::newRow("marked letter") << "Click \"&Convert to JPG\""
                                   << "Click \"Convert to JPG\"";
    QTest::newRow("doubled ampersand") << "Tom && Jerry"
                                       << "Tom & Jerry";
    QTest::newRow("doubled, then marked") << "&&&Save"
                                          << "&Save";
    QTest::newRow("ampersand at the end") << "Save &"
                                          << "Save &";
    QTest::newRow("none") << "Drive:"
                          << "Drive:";
  }
  void accessibleNameIsTheCaptionAsShown() {
    QFETCH(QString, caption);
    QFETCH(QString, name);
    TLabel label;
    label.setText(caption);
    QCOMPARE(QAccessible::queryAccessibleInterface(&label)->text(QAccessible::Name), name);
    QCOMPARE(label.text(), caption);
  }

  void theFormFontHasAFaceOfSimilarWidths() {
    QStringList substitutes = QFont::substitutes("MS Sans Serif");
    QVERIFY(!substitutes.isEmpty());
    QCOMPARE(substitutes.first().toLower(), QString("liberation sans"));
    if (!QFontDatabase::families().contains("Liberation Sans"))
      QSKIP("Liberation Sans is not installed");
    QCOMPARE(QFontInfo(uiFont(true)).family(), QString("Liberation Sans"));
    QCOMPARE(QFontInfo(uiFont(true)).pixelSize(), 11);
  }
};

int main(int argc, char** argv) {
  Application application(argc, argv);
  LabelTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "LabelTest.moc"
