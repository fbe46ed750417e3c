#pragma once
// The main window: its stored layout (uMain.ui), its components and the five event handlers.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <optional>

#include "platform/widgets/Form.h"
#include "platform/widgets/Panel.h"

class TCanvas;
class TDirectoryListBox;
class TDriveComboBox;
class TFileListBox;
class TImage;
class TLabel;
class TPaintBox;
class TRadioGroup;

namespace Ui {
class TfrmMain;
}

class TfrmMain : public TForm {
  Q_OBJECT

 public:
  // Builds the window from its stored layout and fills the lists from the current directory.
  // An error here goes up to the caller (the start-up error box).
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  // Components, owned by the window.
  TPanel* Pn;
  TDriveComboBox* ListDrive;
  TDirectoryListBox* ListDir;
  TFileListBox* ListFiles;
  TRadioGroup* rgListMode;
  QPushButton* btnConvert;
  TLabel* Label1;
  TLabel* Label2;
  TLabel* Label3;
  TImage* ImgPrev;
  TLabel* Label4;
  TPaintBox* Pb;
  TLabel* Label5;

  // Event handlers.
  void rgListModeClick(QObject* Sender);
  void btnConvertClick(QObject* Sender);
  void ListFilesClick(QObject* Sender);
  void PbPaint(TCanvas& Canvas);
  void ListFilesChange(QObject* Sender);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<Ui::TfrmMain> ui_;
};

// The single instance, the application's main form.
extern TfrmMain* frmMain;
