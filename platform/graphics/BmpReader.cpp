#include "platform/graphics/BmpReader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sys/Errors.h"

namespace graphics {

namespace {

// Uncompressed rows are read in strips of about this many bytes: few system calls, and a strip
// still sits in the processor's caches while its rows are converted and encoded.
constexpr std::uint64_t kStripBytes = 512 * 1024;
// The run-length reader's window onto the codes.
constexpr std::size_t kWindowBytes = 128 * 1024;
// Run-length data is indexed on several threads in stretches of at least this many bytes.
constexpr std::uint64_t kIndexChunkBytes = 256 * 1024;

// A block of memory kept from file to file, so its pages are touched once.
struct Block {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  std::uint8_t* ensure(std::uint64_t want) {
    if (want > size) {
      if (want > SIZE_MAX / 2) throw sys::OutOfMemoryError();
      bytes.reset();
      size = 0;
      sys::OrOutOfMemory([&] { bytes.reset(new std::uint8_t[static_cast<std::size_t>(want)]); });
      size = static_cast<std::size_t>(want);
    }
    return bytes.get();
  }
};

}  // namespace

struct BmpReader::Rows::Buffers {
  Block strip, made, indices, window;
  std::optional<BmpRunLengthIndex::Window> codes;  // run-length data: this cursor's window
};

namespace {

using Buffers = BmpReader::Rows::Buffers;

// The buffers of the cursors that have finished, kept for the next ones, the one given back
// last on top. Shared by the threads rather than kept by each: a thread_local with a
// destructor is registered with the C library when a thread first takes it, which ends the
// process when there is no memory for it, and what one thread kept would be out of reach of
// the thread that runs short.
std::mutex spareLock;
std::vector<std::unique_ptr<Buffers>>* spareBuffers = nullptr;  // made on first use, kept

std::unique_ptr<Buffers> takeBuffers() {
  {
    std::lock_guard hold(spareLock);
    if (spareBuffers != nullptr && !spareBuffers->empty()) {
      std::unique_ptr<Buffers> buffers = std::move(spareBuffers->back());
      spareBuffers->pop_back();
      return buffers;
    }
  }
  return sys::OrOutOfMemory([] { return std::make_unique<Buffers>(); });
}

void giveBack(std::unique_ptr<Buffers> buffers) noexcept {
  if (buffers == nullptr) return;
  buffers->codes.reset();
  std::lock_guard hold(spareLock);
  try {
    if (spareBuffers == nullptr) spareBuffers = new std::vector<std::unique_ptr<Buffers>>;
    spareBuffers->push_back(std::move(buffers));
  } catch (...) {
    // Not kept: freed with the pointer.
  }
}

}  // namespace

void ReleaseSpareReaderBuffers() noexcept {
  std::vector<std::unique_ptr<Buffers>> spare;
  {
    std::lock_guard hold(spareLock);
    if (spareBuffers != nullptr) spare.swap(*spareBuffers);
  }
}  // freed here, outside the lock

BmpReader::BmpReader(BmpInput input) : BmpReader(ReadBmpLayout(input), input) {}

BmpReader::BmpReader(const BmpLayout& layout, BmpInput input, unsigned threads)
    : layout_(layout), input_(input), converter_(layout) {
  if (!layout_.runLength() || layout_.empty()) return;
  // The picture's top rows are the data's last: one pass finds where every row begins.
  std::unique_ptr<Buffers> buffers = takeBuffers();
  BmpRunLengthIndex::Window window({buffers->window.ensure(kWindowBytes), kWindowBytes});
  index_ = BmpRunLengthIndex(
      layout_,
      [input, offset = layout_.pixelOffset](std::uint64_t at, std::uint8_t* buffer,
                                            std::size_t count) {
        return input.readAt(offset + at, buffer, count);
      },
      window,
      static_cast<unsigned>(std::clamp<std::uint64_t>(layout_.pixelBytes / kIndexChunkBytes, 1,
                                                      std::max(threads, 1u))));
  giveBack(std::move(buffers));
}

BmpReader::Rows BmpReader::rows(std::uint32_t first, std::uint32_t count) const {
  return Rows(*this, first, count, BmpColumns{0, width()});
}

BmpReader::Rows BmpReader::rows(std::uint32_t first, std::uint32_t count,
                                BmpColumns columns) const {
  return Rows(*this, first, count, columns);
}

BmpReader::Rows::Rows(const BmpReader& reader, std::uint32_t first, std::uint32_t count,
                      BmpColumns columns)
    : reader_(reader),
      end_(static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::uint64_t{first} + count, reader.height()))),
      converter_(&reader.converter_) {
  const BmpLayout& layout = reader.layout_;
  y_ = std::min(first, end_);
  const std::uint32_t width = reader.width();
  columns.first = std::min(columns.first, width);
  columns.count = std::min(columns.count, width - columns.first);
  columns_ = columns;
  wholeRows_ = columns.first == 0 && columns.count == width;
  if (reader.empty() || y_ == end_ || columns.count == 0) {
    y_ = end_;
    return;
  }
  buffers_ = takeBuffers();
  const std::uint32_t pixelBytes = BytesPerPixel(reader.format());

  if (layout.runLength()) {
    if (!wholeRows_) converter_ = &partConverter_.emplace(layout, columns.count);
    buffers_->indices.ensure(std::uint64_t{columns.count} + BmpRunLengthIndex::kRowSlack);
    buffers_->made.ensure(std::uint64_t{columns.count} * pixelBytes);
    buffers_->codes.emplace(
        std::span<std::uint8_t>(buffers_->window.ensure(kWindowBytes), kWindowBytes));
    return;
  }

  const unsigned bits = layout.bitCount;
  if (wholeRows_) {
    byteCount_ = layout.rowBytes;
    rowsPerStrip_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        kStripBytes / std::max<std::uint64_t>(layout.rowBytes, 1), 1, end_ - y_));
  } else if (bits < 8) {
    // A byte holds several pixels: conversion starts at the byte that holds the first column.
    const std::uint32_t perByte = 8 / bits;
    lead_ = columns.first % perByte;
    byteFirst_ = columns.first / perByte;
    byteCount_ = ((std::uint64_t{lead_} + columns.count) * bits + 7) / 8;
  } else {
    byteFirst_ = std::uint64_t{columns.first} * (bits / 8);
    byteCount_ = std::uint64_t{columns.count} * (bits / 8);
  }
  if (!wholeRows_) converter_ = &partConverter_.emplace(layout, lead_ + columns.count);
  buffers_->strip.ensure((std::uint64_t{rowsPerStrip_} - 1) * layout.rowBytes + byteCount_);
  if (!converter_->passesThrough()) {
    buffers_->made.ensure((std::uint64_t{lead_} + columns.count) * pixelBytes);
  }
}

BmpReader::Rows::Rows(Rows&& other) noexcept
    : reader_(other.reader_),
      y_(other.y_),
      end_(other.end_),
      columns_(other.columns_),
      wholeRows_(other.wholeRows_),
      lead_(other.lead_),
      byteFirst_(other.byteFirst_),
      byteCount_(other.byteCount_),
      converter_(other.converter_),
      partConverter_(std::move(other.partConverter_)),
      stripFirst_(other.stripFirst_),
      stripRows_(other.stripRows_),
      rowsPerStrip_(other.rowsPerStrip_),
      buffers_(std::move(other.buffers_)) {
  if (partConverter_) converter_ = &*partConverter_;
  other.y_ = other.end_;
}

BmpReader::Rows::~Rows() {
  giveBack(std::move(buffers_));
}

// Reads the stored rows of picture rows [y_, y_ + n) with one read: in a bottom-up file they
// lie in the file in the opposite order. Bytes past the pixel data read are zero.
void BmpReader::Rows::readStrip() {
  const BmpLayout& layout = reader_.layout_;
  const std::uint32_t n = std::min(rowsPerStrip_, end_ - y_);
  const std::uint64_t height = reader_.height();
  const std::uint64_t firstStored = layout.topDown ? y_ : height - y_ - n;
  const std::uint64_t begin = firstStored * layout.rowBytes + byteFirst_;
  const std::uint64_t bytes = std::uint64_t{n - 1} * layout.rowBytes + byteCount_;
  std::uint8_t* strip = buffers_->strip.bytes.get();
  std::uint64_t have = 0;
  if (begin < layout.pixelBytes) {
    const std::uint64_t want = std::min(bytes, layout.pixelBytes - begin);
    have = reader_.input_.readAt(layout.pixelOffset + begin, strip, static_cast<std::size_t>(want));
  }
  if (have < bytes) std::memset(strip + have, 0, static_cast<std::size_t>(bytes - have));
  stripFirst_ = y_;
  stripRows_ = n;
}

const std::uint8_t* BmpReader::Rows::nextStored() {
  if (y_ >= end_) return nullptr;
  const BmpLayout& layout = reader_.layout_;
  Buffers& b = *buffers_;
  if (layout.runLength()) {
    const std::uint32_t stored = reader_.height() - 1 - y_++;
    if (wholeRows_) {
      reader_.index_.decodeWholeRow(stored, b.indices.bytes.get(), *b.codes);
    } else {
      reader_.index_.decodeRow(stored, b.indices.bytes.get(), *b.codes, columns_.first,
                               columns_.count);
    }
    return b.indices.bytes.get();
  }
  if (y_ < stripFirst_ || y_ - stripFirst_ >= stripRows_) readStrip();
  const std::uint32_t i = y_++ - stripFirst_;
  const std::uint64_t inStrip = layout.topDown ? i : stripRows_ - 1 - i;
  return b.strip.bytes.get() + inStrip * layout.rowBytes;
}

const std::uint8_t* BmpReader::Rows::next() {
  const std::uint8_t* stored = nextStored();
  if (stored == nullptr || converter_->passesThrough()) return stored;
  std::uint8_t* made = buffers_->made.bytes.get();
  converter_->convert(stored, made);
  return made + std::size_t{lead_} * BytesPerPixel(converter_->format());
}

}  // namespace graphics
