#pragma once
// The picture an image control holds, and the two kinds of graphic it can be: a bitmap, read
// when it loads, and a JPEG image, read whole when it loads but decoded only when it is first
// drawn. Neither keeps more of its picture than the control shows.

#include <QImage>
#include <QSize>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Jpeg.h"

class TGraphic {
 public:
  virtual ~TGraphic() = default;

  // Reads the named file (a bare name, against the current directory). Throws sys::Error.
  virtual void LoadFromFile(const std::string& name) = 0;

  // The picture sampled to `size` without smoothing: target pixel (x, y) takes source column
  // floor(x * width / size.width) and row floor(y * height / size.height). A null image when
  // there is nothing to draw. A graphic that still has to decode does so here; a fatal error
  // of that decoding is handed back in `failure`, once: what was decoded is kept regardless.
  virtual QImage stretched(QSize size, std::exception_ptr& failure) = 0;
};

class TBitmap : public TGraphic {
 public:
  // The size the picture will be drawn at, which is the control's: a load reads the file
  // through and keeps only the pixels that sampling to this size picks.
  explicit TBitmap(QSize sampleSize) : sampleSize_(sampleSize) {}
  // Reads the file by the BMP reader's rules and fails as it does; pixel data cut short is no
  // error.
  void LoadFromFile(const std::string& name) override;
  // The kept pixels; at another size than the one sampled, they are sampled again.
  QImage stretched(QSize size, std::exception_ptr& failure) override;

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }

 private:
  QSize sampleSize_;
  std::uint32_t width_ = 0, height_ = 0;
  QImage sampled_;  // null when there is nothing to draw
};

class TJPEGImage : public TGraphic {
 public:
  // Screens of 8 bits per pixel or fewer get quantized pictures.
  explicit TJPEGImage(bool fewColours) : fewColours_(fewColours) {}
  void LoadFromFile(const std::string& name) override;
  QImage stretched(QSize size, std::exception_ptr& failure) override;

  std::uint32_t width() const noexcept { return header_.width; }
  std::uint32_t height() const noexcept { return header_.height; }
  bool decoded() const noexcept { return decoded_.has_value(); }

  // What the first draw keeps of the decoded picture: the full-width rows that its sampling
  // picks, one per target row, so that repaints never decode again and a 12-megapixel picture
  // costs a few rows of memory instead of its whole size. The control never changes size; if
  // it did, the kept rows would be sampled again.
  struct Kept {
    graphics::DecodedJpeg shape;                  // size, indexed, palette
    std::vector<std::vector<std::uint8_t>> rows;  // target row -> its source row (zero if the
                                                  // decoding stopped before it)
  };

 private:
  bool fewColours_;
  std::vector<std::uint8_t> data_;  // the whole file
  graphics::JpegHeader header_;     // zero for a zero-byte file
  std::optional<Kept> decoded_;
};

class TPicture {
 public:
  // Chooses the graphic by the text after the name's last "." ignoring case ("bmp"; "jpg",
  // "jpeg"), lets it read the file and, only if that succeeds, makes it the picture. A bitmap
  // keeps what drawing it at `drawSize` takes.
  void LoadFromFile(const std::string& name, QSize drawSize = QSize(120, 100));
  TGraphic* Graphic() const noexcept { return graphic_.get(); }

 private:
  std::unique_ptr<TGraphic> graphic_;
};

// Whether the screen had 8 bits per pixel or fewer when it was first asked, which is when the
// first image control is made at start-up.
bool ScreenHasFewColours();
