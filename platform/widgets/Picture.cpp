/*
 * Loads a picture by its file extension and produces images of a requested size by picking source
 * pixels, without blending. A bitmap is sampled from its file while loading, for the draw size
 * given then, and other sizes are taken from those samples. A JPEG file is held in memory and
 * decoded at the first draw, keeping just the rows that draw picks; later draws reuse them.
 * Loading works on locals and stores the result last, so a throw leaves the former picture in
 * place.
 */
#include "platform/widgets/Picture.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <array>

#include "platform/graphics/BmpReader.h"
#include "platform/sys/Errors.h"
#include "platform/sys/FileName.h"
#include "platform/sys/InputFile.h"

namespace {

// Source index of target index `t` out of `targetCount`, for a source of `sourceCount`.
std::uint64_t sampleIndex(int t, int targetCount, std::uint64_t sourceCount) {
  // Multiplies before dividing, in 64 bits, and rounds down: four targets from ten sources pick 0,
  // 2, 5 and 7. With t below targetCount the result stays below sourceCount; targetCount must not
  // be zero.
  return static_cast<std::uint64_t>(t) * sourceCount / static_cast<std::uint64_t>(targetCount);
}

// Checked before sampling, since an empty target would divide by zero and an empty source has no
// pixel to pick.
bool drawable(QSize size, std::uint64_t width, std::uint64_t height) {
  return size.width() > 0 && size.height() > 0 && width > 0 && height > 0;
}

}  // namespace

bool ScreenHasFewColours() {
  // Worked out at the first call and then fixed, even if the screen changes. Having no primary
  // screen counts as having many colours.
  static const bool few = [] {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr && screen->depth() <= 8;
  }();
  return few;
}

// --- TBitmap ------------------------------------------------------------------------------

namespace {

// Rows in the reader's format longer than this are not read whole: each sampled pixel is read
// on its own, so that a picture of any width costs a few rows of memory.
constexpr std::uint64_t kWholeRowBytes = std::uint64_t{1} << 20;

// Returns an opaque colour whatever the byte order: bytes 10, 20, 30 in Bgr give red 30, green 20,
// blue 10. The fourth byte of the x formats is ignored.
QRgb pixelAt(graphics::RowFormat format, const std::uint8_t* p) {
  switch (format) {
    case graphics::RowFormat::Bgr:
    case graphics::RowFormat::Bgrx:
      return qRgb(p[2], p[1], p[0]);
    case graphics::RowFormat::Rgb:
    case graphics::RowFormat::Rgbx:
      break;
  }
  return qRgb(p[0], p[1], p[2]);
}

// The picture sampled to `size`: only the rows it picks are read, each once.
QImage sample(const graphics::BmpReader& reader, QSize size) {
  const std::uint32_t step = graphics::BytesPerPixel(reader.format());
  // Source columns are the same for every row, so they are worked out once.
  std::vector<std::uint32_t> columns(static_cast<std::size_t>(size.width()));
  for (int x = 0; x < size.width(); ++x) {
    columns[static_cast<std::size_t>(x)] =
        static_cast<std::uint32_t>(sampleIndex(x, size.width(), reader.width()));
  }
  QImage out(size, QImage::Format_RGB32);
  if (out.isNull()) throw sys::OutOfMemoryError();
  const bool wholeRows = reader.rowBytes() <= kWholeRowBytes;
  // No source row can have this number, so the first target row is never taken for a repeat.
  std::uint64_t previous = UINT64_MAX;
  for (int y = 0; y < size.height(); ++y) {
    const std::uint64_t sy = sampleIndex(y, size.height(), reader.height());
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    // Source rows never decrease, so a repeat is always of the target row just above.
    if (sy == previous) {  // an enlarged picture repeats its rows
      std::copy_n(reinterpret_cast<const QRgb*>(out.constScanLine(y - 1)), size.width(), line);
      continue;
    }
    previous = sy;
    const auto row = static_cast<std::uint32_t>(sy);
    if (wholeRows) {
      auto rows = reader.rows(row, 1);
      const std::uint8_t* pixels = rows.next();
      for (int x = 0; x < size.width(); ++x) {
        line[x] = pixelAt(reader.format(),
                          pixels + std::size_t{columns[static_cast<std::size_t>(x)]} * step);
      }
    } else {
      for (int x = 0; x < size.width(); ++x) {
        // Asks for a window of one pixel, starting at the sampled column.
        auto rows = reader.rows(row, 1, {columns[static_cast<std::size_t>(x)], 1});
        line[x] = pixelAt(reader.format(), rows.next());
      }
    }
  }
  return out;
}

}  // namespace

void TBitmap::LoadFromFile(const std::string& name) {
  const sys::InputFile file(name);
  const graphics::BmpReader reader{graphics::BmpInput(file)};
  QImage sampled;
  // With an empty control or picture there is nothing to sample: the image stays null, but the
  // dimensions are still recorded.
  if (drawable(sampleSize_, reader.width(), reader.height())) sampled = sample(reader, sampleSize_);
  width_ = reader.width();
  height_ = reader.height();
  sampled_ = std::move(sampled);
}

QImage TBitmap::stretched(QSize size, std::exception_ptr&) {
  if (sampled_.isNull() || !drawable(size, width_, height_)) return {};
  if (size == sampled_.size()) return sampled_;
  // Not the size it was read for: the kept pixels are sampled again.
  QImage out(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y) {
    // The source here is the kept image, not the file: 100 kept rows drawn at 200 each appear
    // twice.
    const auto sy = static_cast<int>(sampleIndex(y, size.height(), sampled_.height()));
    const auto* from = reinterpret_cast<const QRgb*>(sampled_.constScanLine(sy));
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < size.width(); ++x)
      line[x] = from[sampleIndex(x, size.width(), sampled_.width())];
  }
  return out;
}

// --- TJPEGImage ---------------------------------------------------------------------------

void TJPEGImage::LoadFromFile(const std::string& name) {
  sys::InputFile file(name);
  const std::uint64_t size = file.size();
  // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the size
  // short.
  if (size > static_cast<std::uint64_t>(SIZE_MAX)) throw sys::OutOfMemoryError();
  std::vector<std::uint8_t> data;
  sys::OrOutOfMemory([&] { data.resize(static_cast<std::size_t>(size)); });
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so reading goes on from where the last one
  // stopped.
  while (got < data.size()) {
    const std::size_t n = file.readAt(got, data.data() + got, data.size() - got);
    if (n == 0) break;  // the file shrank since it was opened
    got += n;
  }
  data.resize(got);

  graphics::JpegHeader header;
  // An empty file skips the header check and keeps a default header.
  if (!data.empty()) header = graphics::ReadJpegHeader(data);
  data_ = std::move(data);
  header_ = header;
  // Drops the rows of the former data, so the next draw decodes the new data.
  decoded_.reset();
}

namespace {

// Keeps, of the rows a decoding hands on, the ones that `targetRows` rows sampled from the
// picture pick.
class SampledRows : public graphics::JpegRowSink {
 public:
  SampledRows(TJPEGImage::Kept& kept, int targetRows) : kept_(kept), targetRows_(targetRows) {}

  // Sets up zero-filled rows at full source width, one byte a pixel when indexed and three
  // otherwise. Rows that never arrive stay zero: black, or palette entry 0.
  void begin(const graphics::DecodedJpeg& shape) override {
    kept_.shape = shape;
    const std::size_t rowBytes = std::size_t{shape.width} * (shape.indexed ? 1 : 3);
    kept_.rows.assign(static_cast<std::size_t>(targetRows_), std::vector<std::uint8_t>(rowBytes));
    next_ = 0;
  }

  // Relies on rows arriving in ascending order with no wanted one skipped, or next_ would stop
  // advancing. For four targets from two source rows, row 0 fills targets 0 and 1, and row 1 fills
  // 2 and 3.
  void row(std::uint32_t y, const std::uint8_t* pixels) override {
    // Target rows come in order of their source rows; several may share one.
    while (next_ < targetRows_ &&
           sampleIndex(next_, targetRows_, kept_.shape.height) == std::uint64_t{y}) {
      auto& out = kept_.rows[static_cast<std::size_t>(next_)];
      std::copy(pixels, pixels + out.size(), out.begin());
      ++next_;
    }
  }

 private:
  TJPEGImage::Kept& kept_;
  int targetRows_;
  int next_ = 0;
};

}  // namespace

// Sets failure only in the call that decodes, so an error is handed out once.
QImage TJPEGImage::stretched(QSize size, std::exception_ptr& failure) {
  if (!decoded_) {
    // Decoded once, at the first draw; an error leaves what was decoded before it, and the
    // picture is never decoded again.
    decoded_.emplace();
    try {
      sys::OrOutOfMemory([&] {
        // At least one row is kept, even for a control of no height. This first height fixes how
        // many rows later draws can pick from.
        SampledRows sink(*decoded_, std::max(size.height(), 1));
        if (auto code = graphics::DecodeJpegRows(data_, fewColours_, sink))
          failure = std::make_exception_ptr(sys::JpegError(*code));
      });
    } catch (...) {
      // An exception discards the partial rows, so this and later draws return a null image. An
      // error code from the decoder keeps them instead, and they are drawn.
      decoded_.emplace();
      failure = std::current_exception();
    }
  }
  const graphics::DecodedJpeg& d = decoded_->shape;
  const auto& rows = decoded_->rows;
  if (!drawable(size, d.width, d.height) || rows.empty()) return {};
  const std::size_t colours = d.palette.size() / 3;

  std::vector<std::uint64_t> columns(static_cast<std::size_t>(size.width()));
  for (int x = 0; x < size.width(); ++x) {
    // Stored as byte offsets: column 5 is at byte 5 when indexed and at byte 15 in three-byte
    // pixels.
    columns[static_cast<std::size_t>(x)] =
        sampleIndex(x, size.width(), d.width) * (d.indexed ? 1 : 3);
  }
  QImage out(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y) {
    // Counts the kept rows, not the picture's height, because they are already a selection of its
    // rows.
    const std::uint8_t* row =
        rows[static_cast<std::size_t>(sampleIndex(y, size.height(), rows.size()))].data();
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      const std::uint8_t* p = row + columns[static_cast<std::size_t>(x)];
      if (!d.indexed) {
        line[x] = qRgb(p[0], p[1], p[2]);
      } else if (*p < colours) {
        // Palette entries take three bytes, so index 4 starts at byte 12.
        const std::uint8_t* c = d.palette.data() + *p * 3u;
        line[x] = qRgb(c[0], c[1], c[2]);
      } else {
        // An index beyond the palette draws black rather than reading past its end.
        line[x] = qRgb(0, 0, 0);
      }
    }
  }
  return out;
}

// --- TPicture -----------------------------------------------------------------------------

void TPicture::LoadFromFile(const std::string& name, QSize drawSize) {
  std::unique_ptr<TGraphic> graphic;
  if (sys::HasExtension(name, ".bmp")) {
    // Only the bitmap needs the draw size now; a JPEG picture learns it at its first draw.
    graphic = std::make_unique<TBitmap>(drawSize);
  } else if (sys::HasExtension(name, ".jpg") || sys::HasExtension(name, ".jpeg")) {
    graphic = std::make_unique<TJPEGImage>(ScreenHasFewColours());
  } else {
    const std::size_t dot = name.rfind('.');
    // "a.b.png" reports "(.png)", and a name without a dot reports "(.)".
    throw sys::Error("Unknown picture file extension (." +
                     (dot == std::string::npos ? std::string() : name.substr(dot + 1)) + ")");
  }
  graphic->LoadFromFile(name);
  graphic_ = std::move(graphic);
}
