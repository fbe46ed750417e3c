#include "platform/widgets/Picture.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <array>
#include <new>

#include "platform/sys/Errors.h"
#include "platform/sys/File.h"

namespace {

// Source index of target index `t` out of `targetCount`, for a source of `sourceCount`.
std::uint64_t sampleIndex(int t, int targetCount, std::uint64_t sourceCount) {
  return static_cast<std::uint64_t>(t) * sourceCount / static_cast<std::uint64_t>(targetCount);
}

bool drawable(QSize size, std::uint64_t width, std::uint64_t height) {
  return size.width() > 0 && size.height() > 0 && width > 0 && height > 0;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool ScreenHasFewColours() {
  static const bool few = [] {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr && screen->depth() <= 8;
  }();
  return few;
}

// --- TBitmap ------------------------------------------------------------------------------

void TBitmap::LoadFromFile(const std::string& name) {
  image_ = graphics::LoadBmpFile(name);
}

QImage TBitmap::stretched(QSize size, std::exception_ptr&) {
  if (image_.empty() || !drawable(size, static_cast<std::uint64_t>(image_.width()),
                                  static_cast<std::uint64_t>(image_.height()))) {
    return {};
  }
  // Only the sampled pixels are converted, never whole rows: a very wide picture costs no more
  // than a narrow one. Each sampled pixel is turned by a converter of a layout a few pixels
  // wide that starts at the byte holding it; below 8 bits a byte holds several pixels, and the
  // wanted one is the last of those converted.
  const graphics::BmpLayout& layout = image_.layout();
  const std::uint64_t width = static_cast<std::uint64_t>(image_.width());
  const std::uint64_t height = static_cast<std::uint64_t>(image_.height());
  const unsigned bits = layout.runLength() ? 8u : layout.bitCount;
  if (bits == 0 || (bits < 8 ? 8 % bits != 0 : bits % 8 != 0)) return {};
  const unsigned perByte = bits < 8 ? 8u / bits : 1u;

  std::array<graphics::BmpLayout, 8> narrow{};
  std::vector<graphics::BmpRowConverter> converters;
  converters.reserve(perByte);
  for (unsigned k = 0; k < perByte; ++k) {
    narrow[k] = layout;
    narrow[k].width = static_cast<std::int32_t>(k + 1);
    converters.emplace_back(narrow[k]);
  }

  struct Column {
    std::uint64_t byte;
    unsigned slot;
  };
  std::vector<Column> columns(static_cast<std::size_t>(size.width()));
  for (int x = 0; x < size.width(); ++x) {
    const std::uint64_t sx = sampleIndex(x, size.width(), width);
    columns[static_cast<std::size_t>(x)] =
        bits < 8 ? Column{sx / perByte, static_cast<unsigned>(sx % perByte)}
                 : Column{sx * (bits / 8), 0};
  }

  QImage out(size, QImage::Format_RGB32);
  std::array<std::uint8_t, 8 * 3> rgb{};
  for (int y = 0; y < size.height(); ++y) {
    const auto sy = static_cast<std::int32_t>(sampleIndex(y, size.height(), height));
    const std::uint8_t* stored = image_.storedRow(sy);
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      const Column& c = columns[static_cast<std::size_t>(x)];
      converters[c.slot].toRgb(stored + c.byte, rgb.data());
      const std::uint8_t* p = rgb.data() + c.slot * 3;
      line[x] = qRgb(p[0], p[1], p[2]);
    }
  }
  return out;
}

// --- TJPEGImage ---------------------------------------------------------------------------

void TJPEGImage::LoadFromFile(const std::string& name) {
  sys::InputFile file(name);
  const std::uint64_t size = file.size();
  if (size > static_cast<std::uint64_t>(SIZE_MAX)) throw sys::OutOfMemoryError();
  std::vector<std::uint8_t> data;
  try {
    data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    throw sys::OutOfMemoryError();
  }
  std::size_t got = 0;
  while (got < data.size()) {
    const std::size_t n = file.readAt(got, data.data() + got, data.size() - got);
    if (n == 0) break;  // the file shrank since it was opened
    got += n;
  }
  data.resize(got);

  graphics::JpegHeader header;
  if (!data.empty()) header = graphics::ReadJpegHeader(data);
  data_ = std::move(data);
  header_ = header;
  decoded_.reset();
}

namespace {

// Keeps, of the rows a decoding hands on, the ones that `targetRows` rows sampled from the
// picture pick.
class SampledRows : public graphics::JpegRowSink {
 public:
  SampledRows(TJPEGImage::Kept& kept, int targetRows) : kept_(kept), targetRows_(targetRows) {}

  void begin(const graphics::DecodedJpeg& shape) override {
    kept_.shape = shape;
    const std::size_t rowBytes = std::size_t{shape.width} * (shape.indexed ? 1 : 3);
    kept_.rows.assign(static_cast<std::size_t>(targetRows_), std::vector<std::uint8_t>(rowBytes));
    next_ = 0;
  }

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

QImage TJPEGImage::stretched(QSize size, std::exception_ptr& failure) {
  if (!decoded_) {
    // Decoded once, at the first draw; an error leaves what was decoded before it, and the
    // picture is never decoded again.
    decoded_.emplace();
    try {
      SampledRows sink(*decoded_, std::max(size.height(), 1));
      if (auto code = graphics::DecodeJpegRows(data_, fewColours_, sink))
        failure = std::make_exception_ptr(sys::JpegError(*code));
    } catch (const std::bad_alloc&) {
      decoded_.emplace();
      failure = std::make_exception_ptr(sys::OutOfMemoryError());
    } catch (...) {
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
    columns[static_cast<std::size_t>(x)] =
        sampleIndex(x, size.width(), d.width) * (d.indexed ? 1 : 3);
  }
  QImage out(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y) {
    const std::uint8_t* row =
        rows[static_cast<std::size_t>(sampleIndex(y, size.height(), rows.size()))].data();
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      const std::uint8_t* p = row + columns[static_cast<std::size_t>(x)];
      if (!d.indexed) {
        line[x] = qRgb(p[0], p[1], p[2]);
      } else if (*p < colours) {
        const std::uint8_t* c = d.palette.data() + *p * 3u;
        line[x] = qRgb(c[0], c[1], c[2]);
      } else {
        line[x] = qRgb(0, 0, 0);
      }
    }
  }
  return out;
}

// --- TPicture -----------------------------------------------------------------------------

void TPicture::LoadFromFile(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  const std::string lower = lowerAscii(ext);
  std::unique_ptr<TGraphic> graphic;
  if (lower == "bmp") {
    graphic = std::make_unique<TBitmap>();
  } else if (lower == "jpg" || lower == "jpeg") {
    graphic = std::make_unique<TJPEGImage>(ScreenHasFewColours());
  } else {
    throw sys::Error("Unknown picture file extension (." + ext + ")");
  }
  graphic->LoadFromFile(name);
  graphic_ = std::move(graphic);
}
