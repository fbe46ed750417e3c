#include "ui/uMain.h"

#include <QApplication>
#include <QKeyEvent>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>

#include "conversion/Batch.h"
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
#include "platform/widgets/ScreenCentring.h"
#include "ui_uMain.h"

TfrmMain* frmMain = nullptr;

static void loadApplicationIcon() {
  Q_INIT_RESOURCE(quillon);
  // The drawing gives every size a desktop asks for; at 32 x 32 MAINICON is shown as it is.
  QIcon icon(":/icons/quillon.svg");
  icon.addFile(":/icons/mainicon.ico");
  QApplication::setWindowIcon(icon);
}

TfrmMain::TfrmMain(QWidget* parent) : TForm(parent), ui_(std::make_unique<Ui::TfrmMain>()) {
  loadApplicationIcon();
  ui_->setupUi(this);
  Pn = ui_->Pn;
  ListDrive = ui_->ListDrive;
  ListDir = ui_->ListDir;
  ListFiles = ui_->ListFiles;
  rgListMode = ui_->rgListMode;
  btnConvert = ui_->btnConvert;
  Label1 = ui_->Label1;
  Label2 = ui_->Label2;
  Label3 = ui_->Label3;
  ImgPrev = ui_->ImgPrev;
  Label4 = ui_->Label4;
  Pb = ui_->Pb;
  Label5 = ui_->Label5;

  // The form font is 11 pixels high whatever the screen's resolution; the controls take it with
  // their own bold or regular weight.
  QFont formFont = font();
  formFont.setPixelSize(11);
  setFont(formFont);

  // A single, fixed frame offering minimize and close only: no maximize button, and equal
  // minimum and maximum sizes so that the window manager offers no resizing either.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(size());
  // A task bar's button names the application, not the window's caption with its version.
  setWindowIconText(widgets::ApplicationTitle());
  // In the colour of a button face.
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);

  // The links between the lists, and the event wiring.
  ListDrive->setDirList(ListDir);
  ListDir->setFileList(ListFiles);
  rgListMode->OnClick = [this](QObject* sender) { rgListModeClick(sender); };
  ListFiles->OnClick = [this](QObject* sender) { ListFilesClick(sender); };
  ListFiles->OnChange = [this](QObject* sender) { ListFilesChange(sender); };
  Pb->OnPaint = [this](TCanvas& canvas) { PbPaint(canvas); };
  connect(btnConvert, &QPushButton::clicked, this,
          [this] { widgets::Dispatch([&] { btnConvertClick(btnConvert); }); });
  ImgPrev->onPaintError = [this](const std::exception_ptr& error) {
    QMetaObject::invokeMethod(
        this, [error] { widgets::HandleException(error); }, Qt::QueuedConnection);
  };

  // A plain C clicks the button while it or a radio button has the focus; Enter only on the
  // button. The lists keep their typed letters.
  btnConvert->installEventFilter(this);
  for (QRadioButton* button : rgListMode->findChildren<QRadioButton*>())
    button->installEventFilter(this);

  // Filled before the window shows, so that a failure here ends the start-up.
  ListDir->BuildList();
  ListFiles->ReadFileNames();
  ListDrive->setFocus();
  new widgets::ScreenCentring(this);
  frmMain = this;
}

TfrmMain::~TfrmMain() {
  if (frmMain == this) frmMain = nullptr;
}

void TfrmMain::showEvent(QShowEvent* event) {
  TForm::showEvent(event);
  // The focus is marked from the start, not only once Tab has been pressed: a keyboard user
  // must always see where it is. Showing a window clears the mark's flag, so it is set here.
  setAttribute(Qt::WA_KeyboardFocusChange);
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    Qt::KeyboardModifiers mods = key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    bool plainC = key->key() == Qt::Key_C && mods == Qt::NoModifier;
    bool enter = watched == btnConvert &&
                 (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                 mods == Qt::NoModifier;
    if (plainC || enter) {
      btnConvert->click();
      return true;
    }
  }
  return TForm::eventFilter(watched, event);
}

void TfrmMain::rgListModeClick(QObject*) {
  ListFiles->setMask(rgListMode->ItemIndex() == 0 ? "*.bmp" : "*.*");
}

void TfrmMain::btnConvertClick(QObject*) {
  std::string report = conversion::ConvertBmpFiles(ListFiles->Items());
  widgets::ShowMessage(report);
}

void TfrmMain::ListFilesClick(QObject*) {
  if (ListFiles->count() == 0 || ListFiles->ItemIndex() < 0) return;
  std::string name = ListFiles->Item(ListFiles->ItemIndex());
  bool previewable = sys::HasExtension(name, ".bmp") || sys::HasExtension(name, ".jpg") ||
                     sys::HasExtension(name, ".jpeg");
  if (previewable) {
    ImgPrev->setVisible(true);
    ImgPrev->loadFromFile(name);
  } else {
    ImgPrev->setVisible(false);
  }
}

void TfrmMain::ListFilesChange(QObject* Sender) {
  ListFilesClick(Sender);
}

void TfrmMain::PbPaint(TCanvas& Canvas) {
  Canvas.LineTo(120, 0);
  Canvas.MoveTo(120, 0);
  Canvas.LineTo(120, 100);
  Canvas.MoveTo(120, 100);
  Canvas.LineTo(0, 100);
  Canvas.MoveTo(0, 100);
  Canvas.LineTo(0, 0);
}
