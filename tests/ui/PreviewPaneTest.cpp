// The preview pane of the window as its stored layout builds it: the image control with the
// paint box over it drawing the frame, on the panel.

#include <QtTest>
#include <memory>

#include "platform/widgets/Image.h"
#include "support/BmpBuilder.h"
#include "support/TempFolder.h"
#include "ui/uMain.h"

namespace {

const QColor kPicture(30, 160, 90);
constexpr int kLeft = 385, kTop = 24;  // where the pane sits on the panel

struct Window {
  testsupport::TempFolder folder;
  std::unique_ptr<testsupport::CurrentFolder> current;
  std::unique_ptr<TfrmMain> form;

  Window() {
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < 5 * 3; ++i) {
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(kPicture.red()),
                             static_cast<std::uint8_t>(kPicture.green()),
                             static_cast<std::uint8_t>(kPicture.blue())});
    }
    testsupport::writeFile(folder / "shot.bmp", testsupport::BmpBuilder::rgb24(5, 3, rgb).build());
    current = std::make_unique<testsupport::CurrentFolder>(folder.path());
    form = std::make_unique<TfrmMain>();
    form->show();
  }
  // The pane's 121 x 101 area in its own coordinates.
  QImage pane() const {
    return form->Pn->grab()
        .toImage()
        .convertToFormat(QImage::Format_RGB32)
        .copy(kLeft, kTop, 121, 101);
  }
  // The panel's own colour, beside the pane.
  QColor panel() const {
    return form->Pn->grab()
        .toImage()
        .convertToFormat(QImage::Format_RGB32)
        .pixelColor(kLeft - 3, kTop + 50);
  }
};

// The first pixel of the pane that differs from a frame around `inside`.
QString frameDifference(const QImage& shot, QColor inside) {
  for (int y = 0; y <= 100; ++y) {
    for (int x = 0; x <= 120; ++x) {
      const bool border = x == 0 || y == 0 || x == 120 || y == 100;
      const QColor want = border ? QColor(Qt::black) : inside;
      if (shot.pixelColor(x, y) != want) {
        return QString("(%1, %2): got %3, want %4")
            .arg(x)
            .arg(y)
            .arg(shot.pixelColor(x, y).name(), want.name());
      }
    }
  }
  return {};
}

}  // namespace

class PreviewPaneTest : public QObject {
  Q_OBJECT

 private slots:
  void emptyPaneShowsPanelInsideFrame() {
    Window w;
    QCOMPARE(frameDifference(w.pane(), w.panel()), QString());
  }

  void frameLiesOverPicture() {
    Window w;
    w.form->ImgPrev->loadFromFile("shot.bmp");
    const QImage shot = w.pane();
    for (QPoint corner : {QPoint(0, 0), QPoint(120, 0), QPoint(120, 100), QPoint(0, 100)}) {
      QCOMPARE(shot.pixelColor(corner), QColor(Qt::black));
    }
    QCOMPARE(shot.pixelColor(119, 99), kPicture);
    QCOMPARE(frameDifference(shot, kPicture), QString());
  }

  void hiddenPaneKeepsItsPicture() {
    Window w;
    w.form->ImgPrev->loadFromFile("shot.bmp");
    w.pane();
    w.form->ImgPrev->setVisible(false);
    QCOMPARE(frameDifference(w.pane(), w.panel()), QString());
    QVERIFY(w.form->ImgPrev->hasPicture());
    w.form->ImgPrev->setVisible(true);
    QCOMPARE(frameDifference(w.pane(), kPicture), QString());
  }

  void clicksPassThroughTheFrame() {
    Window w;
    QCOMPARE(w.form->Pn->childAt(kLeft + 60, kTop + 50), static_cast<QWidget*>(w.form->ImgPrev));
  }
};

QTEST_MAIN(PreviewPaneTest)
#include "PreviewPaneTest.moc"
