// The streams that every load and save of the library passes through: the abstract stream, a
// growable memory stream, the file stream, the buffered read and write views, the read-only memory
// block stream, and helpers for length-prefixed strings, range copies and checked writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ietypes.h"

enum TSeekOrigin : int32_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Abstract byte stream. Read and Write return the number of bytes transferred (never negative);
// Seek returns the new position. ReadBuffer and WriteBuffer raise EReadError / EWriteError when
// fewer bytes than asked are transferred.
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  // Size by seeking to the end and back, unless a stream knows better.
  virtual int64_t Size();
  // Changes the size; streams that cannot do so raise EStreamError.
  virtual void SetSize(int64_t NewSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);

  // Copies Count bytes from Source's position (Count 0: the whole of Source from its start).
  int64_t CopyFrom(TStream& Source, int64_t Count);

  // For a stream over memory: the block it reads (true); other streams give false.
  virtual bool MemoryBlock(const void*& Begin, int64_t& Size) {
    (void)Begin, (void)Size;
    return false;
  }
};

// A growable stream in memory that owns its bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return int64_t(fData.size()); }
  void SetSize(int64_t NewSize) override;

  bool MemoryBlock(const void*& Begin, int64_t& Size) override {
    Begin = fData.data();
    Size = int64_t(fData.size());
    return true;
  }
  uint8_t* Memory() { return fData.data(); }
  const uint8_t* Memory() const { return fData.data(); }
  const std::vector<uint8_t>& Bytes() const { return fData; }
  void Clear();

 private:
  std::vector<uint8_t> fData;
  int64_t fPosition = 0;
};

// A stream over an open operating-system file descriptor (not owned unless a subclass says so).
class THandleStream : public TStream {
 public:
  explicit THandleStream(int Handle) : fHandle(Handle) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int Handle() const { return fHandle; }

 protected:
  int fHandle;
};

// The file stream of every file load and save. Mode fmCreate creates the file (or empties an
// existing one) for reading and writing; any other mode opens an existing file with the access of
// (Mode & 3). Raises EFCreateError "Cannot create file \"<full path>\". <system text>" or
// EFOpenError "Cannot open file \"<full path>\". <system text>".
class TIEWideFileStream : public THandleStream {
 public:
  TIEWideFileStream(const std::string& FileName, uint16_t Mode);
  ~TIEWideFileStream() override;
  // Closes the file now; raises EWriteError when the system reports that written data were lost.
  // The destructor closes a file that is still open and cannot report such a failure.
  void Close();
};

// Read-only buffered view of another stream, for parsers that read a few bytes at a time.
// With UseRelativePosition the view starts at 0 where the input stood when it was created.
class TIEBufferedReadStream : public TStream {
 public:
  TIEBufferedReadStream(TStream& InputStream, int32_t BufferSize, bool UseRelativePosition = false);
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;  // raises
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize - fRelativePosition; }
  // The last Read or Seek ran into the end.
  bool OverPosition() const { return fOverPosition; }
  // The view reads what its input reads.
  bool MemoryBlock(const void*& Begin, int64_t& Size) override { return fStream.MemoryBlock(Begin, Size); }

 private:
  void FillBuffer();

  TStream& fStream;
  int32_t fBufferSize;
  std::vector<uint8_t> fMemory;
  int64_t fPosition;        // absolute position in the input
  int32_t fPositionBuf;     // offset of fPosition inside the buffer
  int32_t fBufferValid;     // bytes of the buffer that hold input data
  int64_t fSize;            // size of the input, taken at creation
  int64_t fRelativePosition;
  bool fOverPosition;
};

// Read-only stream over a memory block that the caller keeps alive. Write writes nothing.
class TIEMemStream : public TStream {
 public:
  TIEMemStream(const void* Ptr, int64_t Size);
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;  // returns 0
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize; }
  void SetSize(int64_t) override {}
  const uint8_t* Memory() const { return fMemory; }
  bool MemoryBlock(const void*& Begin, int64_t& Size) override {
    Begin = fMemory;
    Size = fSize;
    return true;
  }

 private:
  const uint8_t* fMemory;
  int64_t fSize;
  int64_t fPosition = 0;
};

// Write-only buffered stream in front of another stream.
class TIEBufferedWriteStream : public TStream {
 public:
  TIEBufferedWriteStream(TStream& OutputStream, int32_t BufferSize);
  // Writes the waiting bytes; a failure there is lost, so call Flush first where it matters.
  ~TIEBufferedWriteStream() override;
  int64_t Read(void* Buffer, int64_t Count) override;  // raises
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Writes the waiting bytes; raises EWriteError when the output takes fewer.
  void Flush();

 private:
  TStream& fStream;
  std::vector<uint8_t> fMemory;
  int32_t fBufferPos = 0;
};

// Read-only stream of the bytes that a zlib stream inflates to. It reads at most CompressedSize
// bytes from Source's position on and hands out at most OutputLimit bytes. Damaged or short data
// end the stream early (Failed() then tells so); no error leaves it as an exception. Size() is the
// most it can still produce (the limit, or the bound of zlib's largest ratio), so that readers
// that check counts against the bytes left stay bounded. Seek only tells the position (forward
// seeks skip bytes).
class TIEZDecompressStream : public TStream {
 public:
  TIEZDecompressStream(TStream& Source, int64_t CompressedSize, int64_t OutputLimit);
  ~TIEZDecompressStream() override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;  // raises
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize; }
  bool Failed() const { return fFailed; }

 private:
  struct TState;
  TStream& fSource;
  std::unique_ptr<TState> fState;
  int64_t fSourceLeft;
  int64_t fSize;
  int64_t fPosition = 0;
  bool fFailed = false;
  bool fEnded = false;
};

// A little-endian Int32. ReadInt32LE raises EReadError when fewer than 4 bytes are left.
void WriteInt32LE(TStream& Stream, int32_t v);
int32_t ReadInt32LE(TStream& Stream);
// A count read as a little-endian Int32, checked against the bytes left in the stream when each
// item needs at least ItemSize bytes; raises EReadError for a negative count or one too large.
int32_t ReadCount(TStream& Stream, int64_t ItemSize);

// Length-prefixed strings (little-endian Int32 count, then the bytes). The readers raise
// EReadError for a negative count or one larger than the bytes left in the stream.
void WriteStringToStream(TStream& Stream, const std::string& s);
void ReadStringFromStream(TStream& Stream, std::string& s);
void WriteWideStringToStream(TStream& Stream, const std::u16string& s);
void ReadWideStringFromStream(TStream& Stream, std::u16string& s);
void WriteStringListToStream(TStream& Stream, const std::vector<std::string>& List);
void ReadStringListFromStream(TStream& Stream, std::vector<std::string>& List);

// Copies Size bytes from Source's current position to Dest (limited to what Source has left) and
// returns the count copied. A Size of 0 copies nothing; CopyWholeStream copies all of Source.
int64_t CopyStreamRange(TStream& Dest, TStream& Source, int64_t Size);
int64_t CopyWholeStream(TStream& Dest, TStream& Source);

// Writes Count bytes; when the stream takes fewer, sets Aborting (it never clears it).
void SafeStreamWrite(TStream& Stream, std::atomic<bool>& Aborting, const void* Buffer, int64_t Count);
