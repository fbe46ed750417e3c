#pragma once

#include <optional>
#include <string>

#include "conversion/EncodeBmp.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/DurabilityLedger.h"
#include "platform/sys/InputFile.h"
#include "platform/sys/ReplaceFile.h"

namespace conversion {

// Turns the BMP file `name` (resolved against the current directory) into a baseline JFIF file
// at quality 70 beside it, named by ChangeFileExt(name, ".jpg"), replacing a file of that name.
// The target is written only once the whole stream is encoded, and replaced in one piece.
// Throws a sys::Error with the user's message on any failure; the source is never changed.
// With `threads` above 1 a large picture is encoded as stripes on that many threads.
// It is EncodeFile followed by ReplaceTarget, as a batch of one: the file is on the disk when
// it returns.
void ConvertFile(const std::string& name, unsigned threads = 1);

// The same as one file of the batch that owns `ledger`, whose sync() makes it durable.
void ConvertFile(const std::string& name, sys::DurabilityLedger& ledger, unsigned threads = 1);

// Into the target `target` (any path) as `options` ask, as a batch of one; returns which way
// the picture was encoded.
EncodePath ConvertFile(const std::string& name, const std::string& target,
                       const EncodeOptions& options, unsigned threads = 1);

// A conversion's first half: one source's complete stream in memory, its target not yet touched.
struct EncodedFile {
  std::string target;
  std::optional<sys::FileIdentity> source;  // the file read; empty when it could not be opened
  graphics::JpegBuffer jpeg;                // kept from file to file when the object is reused
  // The stream written ahead, unseen, when PrepareTarget made it; or its first bytes, written
  // while a picture's later stripes were still encoded.
  sys::PreparedFile prepared;
};

// Reads and encodes the BMP file `name` into `out`, for `target` at `quality`; a picture encoded
// as stripes has its stream's bytes written into an unnamed file beside the target as they are
// joined, which no one sees until ReplaceTarget names it. Throws what ConvertFile throws before
// its target is touched; `out.source` is filled in as soon as the
// source is open, also when the encoding then fails, and stays unknown when it cannot be opened.
void EncodeFile(const std::string& name, const std::string& target, int quality, EncodedFile& out,
                unsigned threads = 1);

// The same as `options` ask; returns which way the picture was encoded.
EncodePath EncodeFile(const std::string& name, const std::string& target,
                      const EncodeOptions& options, EncodedFile& out, unsigned threads = 1);

// The same for the window's target: ChangeFileExt(name, ".jpg") at quality 70.
void EncodeFile(const std::string& name, EncodedFile& out, unsigned threads = 1);

// Optionally, between the halves: writes the stream ahead into an unnamed file beside the
// target, flushed to the disk when a file of its name is there, which no one sees until
// ReplaceTarget names it (the file takes its date then). Fails never; ReplaceTarget does the
// writing itself when this could not.
void PrepareTarget(EncodedFile& file) noexcept;

// The second half: replaces `file.target` with its stream, all or nothing, as one file of the
// batch that owns `ledger`. Throws "Cannot create file %s" or "Stream write error".
void ReplaceTarget(EncodedFile& file, sys::DurabilityLedger& ledger);

// Whether `name` leads now to the same unchanged file as `source`.
bool StillLeadsTo(const std::string& name, const std::optional<sys::FileIdentity>& source);

}  // namespace conversion
