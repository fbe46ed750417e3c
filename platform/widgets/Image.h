#pragma once
// The image control of the preview: holds the last picture that loaded and draws it stretched
// to the control's size, copying pixels without smoothing.

#include <QImage>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class TPicture;

class TImage : public QWidget {
  Q_OBJECT

 public:
  explicit TImage(QWidget* parent = nullptr);
  ~TImage() override;

  // Loads the named file (bare name, against the current directory) as a BMP ("bmp") or JPEG
  // ("jpg", "jpeg") picture, chosen by the text after the name's last "." ignoring case. On
  // success the new picture replaces the old one and a repaint is scheduled; on failure the old
  // picture stays and the error (a sys::Error) goes up.
  void loadFromFile(const std::string& name);
  bool hasPicture() const;
  // What assistive technologies are told the control shows: the name of the file whose picture
  // it draws, as the file list shows it, or "No picture" while it draws none (before any load,
  // and while hidden).
  QString AccessibleName() const;
  void setVisible(bool visible) override;
  TPicture& picture() const { return *picture_; }

  // Called, outside the paint event, with an error a paint ran into (a JPEG picture whose data
  // fails at its first decode). Set by the window to show the error box; reported once.
  std::function<void(const std::exception_ptr&)> onPaintError;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::unique_ptr<TPicture> picture_;
  QString pictureName_;  // of the picture held
  // The picture as last stretched to the control, so that repaints only copy it; a null image
  // draws nothing. Valid while stretchedValid_ and the control keeps its size.
  QImage stretched_;
  QSize stretchedSize_;
  bool stretchedValid_ = false;
};
