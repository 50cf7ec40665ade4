/*
 * Implements the library's streams over memory, file handles and zlib data, the buffering layers
 * that sit on another stream, and the helpers that store integers, strings and lists. Read and
 * Write of the concrete streams may return short counts, while ReadBuffer and WriteBuffer turn a
 * short count into an exception; the storage helpers build on those two. The buffering and
 * decompressing streams hold a reference to the stream below and move its position, so that stream
 * must outlive them. Output held by the write buffer reaches the stream below only on a flush.
 */
#include "imaging/streams.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/helpers.h"

// ---------------------------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
  // Measures by seeking to the end and back, so the caller's position is restored afterwards.
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  // A zero Count skips Read altogether. On a short read the exception comes after the position has
  // already moved past the bytes that were delivered.
  if (Count < 0 || (Count != 0 && Read(Buffer, Count) != Count)) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count < 0) throw EWriteError("Stream write error");
  if (Count == 0) return;
  // A stream over a file stops at the system call that failed, which leaves its reason in errno.
  errno = 0;
  if (Write(Buffer, Count) != Count) {
    // errno is copied at once, before building the exception can change it.
    const int err = errno;
    throw EWriteError("Stream write error", err);
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // A Count of 0 means the whole source from its beginning, not an empty copy.
  return Count == 0 ? CopyWholeStream(*this, Source) : CopyStreamRange(*this, Source, Count);
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  const int64_t size = int64_t(fData.size());
  // Seek allows a position beyond the end, where there is nothing to read.
  if (Count <= 0 || fPosition >= size) return 0;
  const int64_t n = std::min(Count, size - fPosition);
  std::memcpy(Buffer, fData.data() + fPosition, size_t(n));
  fPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Written as a subtraction because fPosition + Count could overflow for a very large Count.
  if (Count > IEMaxBlockSize - fPosition) return 0;
  const int64_t end = fPosition + Count;
  if (end > int64_t(fData.size())) {
    try {
      // Capacity at least doubles, which keeps many small writes cheap: with capacity 100, a write
      // ending at 101 reserves 200. The resize also fills with zeros the gap left when the
      // position was beyond the old end.
      if (end > int64_t(fData.capacity())) fData.reserve(size_t(std::max<int64_t>(end, int64_t(fData.capacity()) * 2)));
      fData.resize(size_t(end));
    } catch (const std::bad_alloc&) {
      // Running out of memory becomes a short write, which WriteBuffer reports as EWriteError.
      return 0;
    }
  }
  std::memcpy(fData.data() + fPosition, Buffer, size_t(Count));
  fPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t p = Offset;
  if (Origin == soCurrent) p = fPosition + Offset;
  else if (Origin == soEnd) p = int64_t(fData.size()) + Offset;
  // Only the lower bound is enforced; a later write beyond the end extends the data.
  fPosition = std::max<int64_t>(p, 0);
  return fPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0 || NewSize > IEMaxBlockSize) throw EStreamError("Invalid stream size");
  fData.resize(size_t(NewSize));
  fPosition = std::min(fPosition, NewSize);
}

void TMemoryStream::Clear() {
  fData.clear();
  // clear alone keeps the capacity; this asks for the memory to be given back.
  fData.shrink_to_fit();
  fPosition = 0;
}

// ---------------------------------------------------------------------------------------------
// THandleStream

namespace {
// Linux moves slightly less than 2 GB in one read or write call, so larger requests are split into
// pieces of at most 1 GB.
constexpr int64_t kMaxIoChunk = int64_t(1) << 30;
}

int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || fHandle < 0) return 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  // A system call may deliver less than asked, as pipes do, so the loop goes on until Count is
  // met. An interrupted call is repeated; end of file or another error ends the loop, and the
  // bytes so far are returned.
  while (done < Count) {
    const ssize_t n = ::read(fHandle, p + done, size_t(std::min(Count - done, kMaxIoChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (fHandle < 0) {
    // Sets the reason that WriteBuffer picks up from errno, since no system call is made here.
    errno = EBADF;
    return 0;
  }
  const auto* p = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    const ssize_t n = ::write(fHandle, p + done, size_t(std::min(Count - done, kMaxIoChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  // A failed lseek comes back as -1 and leaves the file position where it was.
  return int64_t(::lseek(fHandle, off_t(Offset), whence));
}

void THandleStream::SetSize(int64_t NewSize) {
  if (NewSize < 0 || ::ftruncate(fHandle, off_t(NewSize)) != 0) throw EStreamError("Stream size cannot be changed");
  // ftruncate does not move the file position, so it is put at the new end explicitly;
  // TMemoryStream instead keeps its position unless that lies beyond the new size.
  Seek(NewSize, soBeginning);
}

// ---------------------------------------------------------------------------------------------
// TIEWideFileStream

namespace {
int OpenFileForStream(const std::string& FileName, uint16_t Mode) {
  if (Mode == fmCreate) {
    const int fd = WideFileCreate(FileName);
    if (fd < 0) {
      // Saved first, because composing the message makes further calls that may overwrite errno.
      const int err = errno;
      throw EFCreateError("Cannot create file \"" + ExpandFileName(FileName) + "\". " + SysErrorMessage(err), err);
    }
    return fd;
  }
  const int fd = WideFileOpen(FileName, Mode);
  if (fd < 0) {
    // An invalid mode is reported as EINVAL, whatever errno holds.
    const int err = IsValidOpenMode(Mode) ? errno : EINVAL;
    throw EFOpenError("Cannot open file \"" + ExpandFileName(FileName) + "\". " + SysErrorMessage(err), err);
  }
  return fd;
}
}  // namespace

TIEWideFileStream::TIEWideFileStream(const std::string& FileName, uint16_t Mode)
    : THandleStream(OpenFileForStream(FileName, Mode)) {}

TIEWideFileStream::~TIEWideFileStream() {
  // A close error is dropped here; a caller that must know about it calls Close first.
  if (fHandle >= 0) ::close(fHandle);
}

void TIEWideFileStream::Close() {
  if (fHandle < 0) return;
  const int rc = ::close(fHandle);
  const int err = errno;
  // Cleared before the throw so that the destructor does not close the same number again, which
  // another open may have reused by then. Linux releases the descriptor even when close reports
  // EINTR, so that is not treated as a failure.
  fHandle = -1;
  if (rc != 0 && err != EINTR) throw EWriteError("Stream write error", err);
}

// ---------------------------------------------------------------------------------------------
// TIEBufferedReadStream

TIEBufferedReadStream::TIEBufferedReadStream(TStream& InputStream, int32_t BufferSize, bool UseRelativePosition)
    : fStream(InputStream),
      fBufferSize(std::max<int32_t>(BufferSize, 1)),
      fMemory(size_t(fBufferSize)),
      fPositionBuf(0),
      fBufferValid(0),
      fOverPosition(false) {
  // In relative mode the input's current position becomes 0 for callers, while fPosition and fSize
  // stay absolute. With the input at 100 of 500 bytes, Seek(0, soBeginning) goes to 100 and
  // returns 0, and seeking to the end returns 400.
  const int64_t start = InputStream.Position();
  fRelativePosition = UseRelativePosition ? start : 0;
  fSize = InputStream.Size();
  fPosition = start;
  FillBuffer();
}

// Loads the window that starts at fPosition. Between calls, fMemory[fPositionBuf] is the byte at
// fPosition whenever fPositionBuf is below fBufferValid. The input is positioned anew for each
// fill, so other users may move it in between.
void TIEBufferedReadStream::FillBuffer() {
  fPositionBuf = 0;
  fBufferValid = 0;
  if (fStream.Seek(fPosition, soBeginning) != fPosition) {
    fSize = std::min(fSize, fPosition);
    return;
  }
  const int64_t got = std::max<int64_t>(fStream.Read(fMemory.data(), fBufferSize), 0);
  fBufferValid = int32_t(got);
  // The input gave fewer bytes than it claimed to have: what it did not give is the end.
  if (got < fBufferSize && fPosition + got < fSize) fSize = fPosition + got;
}

int64_t TIEBufferedReadStream::Read(void* Buffer, int64_t Count) {
  fOverPosition = false;
  // A request beyond the end is cut to what is left and noted in fOverPosition, which the next
  // Read or Seek resets.
  if (Count > fSize - fPosition) {
    fOverPosition = true;
    Count = std::max<int64_t>(fSize - fPosition, 0);
  }
  if (Count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(Buffer);
  // Shortcut for callers that fetch single bytes: no loop and no memcpy while the window still has
  // data.
  if (Count == 1 && fPositionBuf < fBufferValid) {
    *out = fMemory[size_t(fPositionBuf++)];
    ++fPosition;
    return 1;
  }
  int64_t done = 0;
  while (done < Count) {
    int64_t avail = fBufferValid - fPositionBuf;
    if (avail <= 0) {
      FillBuffer();
      // FillBuffer has set fPositionBuf back to 0, so the whole valid part is available.
      avail = fBufferValid;
      if (avail <= 0) {
        fOverPosition = true;
        break;
      }
    }
    const int64_t c = std::min(avail, Count - done);
    std::memcpy(out + done, fMemory.data() + fPositionBuf, size_t(c));
    fPositionBuf += int32_t(c);
    fPosition += c;
    done += c;
  }
  return done;
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) {
  throw EStreamError("TIEBufferedReadStream cannot write!");
}

int64_t TIEBufferedReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  fOverPosition = false;
  int64_t p;
  switch (Origin) {
    case soBeginning: p = Offset + fRelativePosition; break;
    case soCurrent: p = Offset + fPosition; break;
    default: p = fSize + Offset; break;
  }
  // A view never reaches before its own start.
  if (p < fRelativePosition) p = fRelativePosition;
  // Landing exactly on the end also sets fOverPosition. The larger of the two bounds is taken
  // because fSize can shrink when the input delivers less than it claimed.
  if (p >= fSize) {
    p = std::max(fSize, fRelativePosition);
    fOverPosition = true;
  }
  // A target inside the window only moves the index. With fPosition 1000, fPositionBuf 200 and 512
  // valid bytes, the window covers 800 to 1311, and a seek to 900 sets fPositionBuf to 100 without
  // touching the input.
  const int64_t windowStart = fPosition - fPositionBuf;
  if (p >= windowStart && p < windowStart + fBufferValid) {
    fPositionBuf = int32_t(p - windowStart);
    fPosition = p;
  } else {
    fPosition = p;
    fPositionBuf = 0;
    fBufferValid = 0;  // filled on the next read
  }
  return p - fRelativePosition;
}

// ---------------------------------------------------------------------------------------------
// TIEMemStream

TIEMemStream::TIEMemStream(const void* Ptr, int64_t Size)
    : fMemory(static_cast<const uint8_t*>(Ptr)), fSize(Ptr ? std::max<int64_t>(Size, 0) : 0) {}

// Copies out of the memory given to the constructor, which the stream neither copies nor frees, so
// it must stay valid as long as the stream is read.
int64_t TIEMemStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || fPosition >= fSize) return 0;
  const int64_t n = std::min(Count, fSize - fPosition);
  std::memcpy(Buffer, fMemory + fPosition, size_t(n));
  fPosition += n;
  return n;
}

// Read-only: the count of 0 makes WriteBuffer throw for a non-empty write.
int64_t TIEMemStream::Write(const void*, int64_t) { return 0; }

int64_t TIEMemStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t p = Offset;
  if (Origin == soCurrent) p = fPosition + Offset;
  else if (Origin == soEnd) p = fSize + Offset;
  fPosition = std::max<int64_t>(p, 0);
  return fPosition;
}

// ---------------------------------------------------------------------------------------------
// TIEBufferedWriteStream

TIEBufferedWriteStream::TIEBufferedWriteStream(TStream& OutputStream, int32_t BufferSize)
    : fStream(OutputStream), fMemory(size_t(std::max<int32_t>(BufferSize, 1))) {}

TIEBufferedWriteStream::~TIEBufferedWriteStream() {
  // A destructor cannot report: whatever the stream below raises stays here (a caller that must
  // know calls Flush first).
  try {
    Flush();
  } catch (...) {
  }
}

void TIEBufferedWriteStream::Flush() {
  if (fBufferPos == 0) return;
  const int32_t n = fBufferPos;
  // Reset before writing, so that if WriteBuffer throws, the destructor's Flush does not send the
  // same bytes a second time.
  fBufferPos = 0;
  fStream.WriteBuffer(fMemory.data(), n);
}

int64_t TIEBufferedWriteStream::Read(void*, int64_t) {
  throw EStreamError("TIEBufferedWriteStream cannot read!");
}

int64_t TIEBufferedWriteStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const auto* in = static_cast<const uint8_t*>(Buffer);
  const int64_t cap = int64_t(fMemory.size());
  int64_t done = 0;
  // The buffer is flushed as soon as it is full, so every pass has room for at least one byte.
  // With a capacity of 8 and 6 bytes held, writing 5 copies 2, flushes 8 and keeps 3. A failure
  // below arrives as an exception from Flush, not as a short count.
  while (done < Count) {
    const int64_t c = std::min(cap - fBufferPos, Count - done);
    std::memcpy(fMemory.data() + fBufferPos, in + done, size_t(c));
    fBufferPos += int32_t(c);
    done += c;
    if (fBufferPos == cap) Flush();
  }
  return done;
}

int64_t TIEBufferedWriteStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Asking for the position must not cost a flush, so the held bytes are added to the position
  // below. A real move flushes first, because those bytes belong at the old position.
  if (Origin == soCurrent && Offset == 0) return fStream.Position() + fBufferPos;
  Flush();
  return fStream.Seek(Offset, Origin);
}

// ---------------------------------------------------------------------------------------------
// Helpers

void WriteInt32LE(TStream& Stream, int32_t v) {
  // Shifting an unsigned value gives the same byte order on every processor, also for negative
  // numbers.
  const uint32_t u = uint32_t(v);
  const uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
  Stream.WriteBuffer(b, 4);
}

int32_t ReadInt32LE(TStream& Stream) {
  uint8_t b[4];
  Stream.ReadBuffer(b, 4);
  return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

// Reads a count and checks it against the bytes left before the caller allocates for it: a count
// of 1000 with ItemSize 2 is refused unless 2000 bytes remain. The stream must therefore be able
// to tell its size.
int32_t ReadCount(TStream& Stream, int64_t ItemSize) {
  const int32_t n = ReadInt32LE(Stream);
  const int64_t left = Stream.Size() - Stream.Position();
  if (n < 0 || int64_t(n) * ItemSize > left) throw EReadError("Stream read error");
  return n;
}

namespace {
int32_t CheckedLength(size_t n) {
  // Lengths are stored as signed 32-bit numbers; a longer one would read back as negative or
  // wrong.
  if (n > size_t(INT32_MAX)) throw EWriteError("Stream write error");
  return int32_t(n);
}
}  // namespace

void WriteStringToStream(TStream& Stream, const std::string& s) {
  WriteInt32LE(Stream, CheckedLength(s.size()));
  Stream.WriteBuffer(s.data(), int64_t(s.size()));
}

void ReadStringFromStream(TStream& Stream, std::string& s) {
  const int32_t n = ReadCount(Stream, 1);
  s.assign(size_t(n), '\0');
  Stream.ReadBuffer(s.data(), n);
}

void WriteWideStringToStream(TStream& Stream, const std::u16string& s) {
  const int32_t n = CheckedLength(s.size());
  WriteInt32LE(Stream, n);
  // The stored count is in 16-bit units, not bytes, and each unit goes low byte first: 0x20AC is
  // written as AC 20.
  std::string bytes(size_t(n) * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    bytes[2 * i] = char(s[i] & 0xFF);
    bytes[2 * i + 1] = char(s[i] >> 8);
  }
  Stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

void ReadWideStringFromStream(TStream& Stream, std::u16string& s) {
  const int32_t n = ReadCount(Stream, 2);
  std::string bytes(size_t(n) * 2, '\0');
  Stream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
  s.assign(size_t(n), u'\0');
  // The casts to uint8_t matter where char is signed: a low byte of AC would otherwise extend its
  // sign into the high byte.
  for (size_t i = 0; i < size_t(n); ++i)
    s[i] = char16_t(uint8_t(bytes[2 * i]) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
}

void WriteStringListToStream(TStream& Stream, const std::vector<std::string>& List) {
  WriteInt32LE(Stream, CheckedLength(List.size()));
  for (const auto& s : List) WriteStringToStream(Stream, s);
}

void ReadStringListFromStream(TStream& Stream, std::vector<std::string>& List) {
  List.clear();
  // Each string takes at least the 4 bytes of its own length, which bounds the count. If a later
  // string fails to read, List keeps those read before it.
  const int32_t n = ReadCount(Stream, 4);
  for (int32_t i = 0; i < n; ++i) {
    std::string s;
    ReadStringFromStream(Stream, s);
    List.push_back(std::move(s));
  }
}

int64_t CopyStreamRange(TStream& Dest, TStream& Source, int64_t Size) {
  const int64_t left = Source.Size() - Source.Position();
  // Cuts the request to what the source still holds, so the result can be less than asked; a
  // negative Size copies nothing.
  Size = std::max<int64_t>(std::min(Size, left), 0);
  if (Size == 0) return 0;
  // The buffer holds at most 196607 bytes, so 200000 bytes are copied as 196607 and then 3393.
  std::vector<uint8_t> buffer(size_t(std::min<int64_t>(Size, 0x2FFFF)));
  int64_t remaining = Size;
  while (remaining > 0) {
    const int64_t n = std::min<int64_t>(remaining, int64_t(buffer.size()));
    Source.ReadBuffer(buffer.data(), n);
    Dest.WriteBuffer(buffer.data(), n);
    remaining -= n;
  }
  return Size;
}

int64_t CopyWholeStream(TStream& Dest, TStream& Source) {
  // Only the source is rewound; the destination is written from its current position.
  Source.SetPosition(0);
  return CopyStreamRange(Dest, Source, Source.Size());
}

void SafeStreamWrite(TStream& Stream, std::atomic<bool>& Aborting, const void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  // Failure is signalled through the flag, which is set but not cleared here, so an earlier abort
  // persists through later successful writes.
  if (Stream.Write(Buffer, Count) < Count) Aborting = true;
}

// ---------------------------------------------------------------------------------------------
// TIEZDecompressStream

namespace {
constexpr int64_t kZlibMaxRatio = 1032;  // deflate never expands a byte to more than this
constexpr int32_t kZInputChunk = 16384;
}  // namespace

struct TIEZDecompressStream::TState {
  // Zero-initialised because inflateInit reads the allocator fields, where null selects zlib's own
  // allocator, and the input fields. Open records whether inflateEnd is due.
  z_stream Z{};
  bool Open = false;
  std::vector<uint8_t> In = std::vector<uint8_t>(kZInputChunk);
};

TIEZDecompressStream::TIEZDecompressStream(TStream& Source, int64_t CompressedSize, int64_t OutputLimit)
    : fSource(Source), fState(std::make_unique<TState>()), fSourceLeft(std::max<int64_t>(CompressedSize, 0)) {
  // Limits the size by what the input could possibly expand to: 1000 compressed bytes allow at
  // most 1032064. The comparison avoids overflow in the product. fSize is thus an upper bound, and
  // the data may end before it.
  const int64_t bound = fSourceLeft > (INT64_MAX - 64) / kZlibMaxRatio ? INT64_MAX : fSourceLeft * kZlibMaxRatio + 64;
  fSize = std::clamp<int64_t>(OutputLimit, 0, bound);
  fState->Open = inflateInit(&fState->Z) == Z_OK;
  if (!fState->Open) fFailed = fEnded = true;
}

TIEZDecompressStream::~TIEZDecompressStream() {
  if (fState->Open) inflateEnd(&fState->Z);
}

int64_t TIEZDecompressStream::Read(void* Buffer, int64_t Count) {
  Count = std::min(Count, fSize - fPosition);
  if (Count <= 0 || fEnded) return 0;
  z_stream& z = fState->Z;
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count && !fEnded) {
    // New input is fetched only once zlib has used up the previous chunk, and no more than
    // CompressedSize bytes are taken from the source in total.
    if (z.avail_in == 0 && fSourceLeft > 0) {
      const int64_t got = fSource.Read(fState->In.data(), std::min<int64_t>(fSourceLeft, kZInputChunk));
      if (got <= 0) {
        // A source that ends early is treated as used up; inflate can then make no progress, and
        // the check below marks the stream as failed.
        fSourceLeft = 0;
      } else {
        fSourceLeft -= got;
        z.next_in = fState->In.data();
        z.avail_in = uInt(got);
      }
    }
    // zlib counts output space in a 32-bit uInt, so a large request is filled in several rounds.
    const uInt want = uInt(std::min<int64_t>(Count - done, 1 << 30));
    z.next_out = out + done;
    z.avail_out = want;
    const int rc = inflate(&z, Z_NO_FLUSH);
    done += want - z.avail_out;
    if (rc == Z_STREAM_END) {
      // Bytes produced by this last call are already in done; later reads return 0 even if fSize
      // is not reached.
      fEnded = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0 && fSourceLeft > 0)) {
      // A data error, or no input left before the stream's end.
      fEnded = fFailed = true;
    }
  }
  fPosition += done;
  return done;
}

int64_t TIEZDecompressStream::Write(const void*, int64_t) { throw EWriteError("Stream write error"); }

int64_t TIEZDecompressStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t target = Offset;
  if (Origin == soCurrent) target = fPosition + Offset;
  else if (Origin == soEnd) target = fSize + Offset;
  uint8_t skip[4096];
  // Moves forward only, by decompressing and discarding up to 4096 bytes at a time. A target
  // behind the position, or beyond the data's end, is not reached, so callers must compare the
  // returned position with the one they wanted, as TIEBufferedReadStream::FillBuffer does.
  while (target > fPosition) {
    if (Read(skip, std::min<int64_t>(target - fPosition, sizeof skip)) <= 0) break;
  }
  return fPosition;
}
