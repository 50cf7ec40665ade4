// Temporary-file storage of large images: the store that owns one temporary file (or a memory
// stream) and hands out copies of byte ranges, the stream over a temporary file that is removed when
// it is closed, and the naming of temporary files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ietypes.h"
#include "imaging/streams.h"

// What mapping a range does: iedRead fills the buffer from the store, iedWrite writes it back when
// the buffer is released. A set of the two flags.
using TIEDataAccess = uint8_t;
inline constexpr TIEDataAccess iedRead = 1;
inline constexpr TIEDataAccess iedWrite = 2;

// Input/output failure with the system's error number (0 when there is none).
class EInOutError : public Exception {
 public:
  EInOutError(const std::string& message, int errorCode) : Exception(message), ErrorCode(errorCode) {}
  int ErrorCode;
};

// Folder of the library's temporary files; empty means the system's temporary folder ($TMPDIR, else
// /tmp). Set only while no image is being created (start-up, tests).
extern std::string LibraryTempFolder;

// The folder where temporary files go, ending with "/".
std::string IETempFolder();

// Folder + Prefix + "-" + eight upper-case hexadecimal digits + ".tmp", drawn again while a file of
// that name exists. The random numbers are drawn per thread, so threads never share a generator.
void MakeTempFileName(const std::string& Prefix, const std::string& Folder, std::string& Name);
// The same with the prefix "ietemp" in IETempFolder().
void MakeTempFileNameDefault(std::string& Name);

// A read-write stream over a new temporary file that has no name in its folder, so that nothing is
// left of it however the process ends (also when it is killed). Mode 0600. Closing the stream frees
// the file's space.
class TIETemporaryFileStream : public THandleStream {
 public:
  // Creates the file exclusively (O_EXCL) under FileName and removes the name at once. Raises
  // EInOutError "Unable to create <name>" when the file cannot be created (ErrorCode EEXIST when the
  // name is taken).
  explicit TIETemporaryFileStream(const std::string& FileName);
  // A new file in Folder: one that never has a name where the file system can make such files
  // (O_TMPFILE), else one created under a temporary name (Prefix, as MakeTempFileName draws it) that
  // is removed at once. Raises EInOutError "Unable to create a temporary file in <folder>" (with the
  // system's error number) when neither can be made.
  static std::unique_ptr<TIETemporaryFileStream> CreateIn(const std::string& Folder, const std::string& Prefix);
  ~TIETemporaryFileStream() override;
  // A path that reaches the file while the stream is open (the file has no name of its own).
  std::string Path() const;

 private:
  struct FromHandle {};
  TIETemporaryFileStream(FromHandle, int Handle) : THandleStream(Handle) {}
};

// One buffer handed out by TIEFileBuffer::Map.
struct TIEFileBufferMapping {
  int64_t InPos = 0;
  int64_t InSize = 0;
  void* Ptr = nullptr;
  TIEDataAccess DataAccess = 0;
};

// The store behind a file-backed image. Every read and write of the store is checked: a failure
// marks the store failed (Failed), and the image using it reports the failure to its load or save.
class TIEFileBuffer {
 public:
  TIEFileBuffer() = default;
  ~TIEFileBuffer();
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  // Replaces any current store with a new one of InSize bytes (zero-filled), a temporary file in
  // IETempFolder() when UseDisk (without a name: TIETemporaryFileStream::CreateIn, Descriptor being
  // the prefix of a name it needs for a moment), else a memory stream. The space of the file is
  // reserved here, so a full disk shows up now. False, with nothing left behind, when anything fails.
  bool AllocateFile(int64_t InSize, const std::string& Descriptor, bool UseDisk);
  // Sets the store's size; false (and the store marked failed) when that fails.
  bool ReAllocateFile(int64_t NewSize);
  bool IsAllocated() const { return fSimFile != nullptr; }
  // Releases every mapping (writing back those mapped for writing), then frees the store and its
  // file. Clears the failure mark.
  void DeAllocate();

  // A new buffer of InSize bytes, filled from the store at InPos when DataAccess holds iedRead and a
  // store exists, else zero-filled. nullptr when InSize is negative or beyond IEMaxBlockSize or no
  // memory can be had. A short read marks the store failed; the unread bytes are zero.
  void* Map(int64_t InPos, int64_t InSize, TIEDataAccess DataAccess);
  // Releases a buffer from Map: writes it back first when a store exists and it was mapped with
  // iedWrite (a short write marks the store failed), then frees it. Unknown pointers are ignored.
  void UnMap(void* ptr);
  // UnMap of every mapping, the most recent first.
  void UnMapAll();

  // Copies InSize bytes at InPos of this store to the same position of Dest's store, through a
  // 1 MiB buffer; nothing unless both stores exist. False when a read or write fails (the store at
  // fault is marked failed).
  bool CopyTo(TIEFileBuffer& Dest, int64_t InPos, int64_t InSize);
  // Copies InSize bytes at InPos to the current position of Dest; nothing unless the store exists.
  // Raises EReadError or EWriteError on a short read or write (a read failure marks the store).
  void CopyTo(TStream& Dest, int64_t InPos, int64_t InSize);

  // A path that reaches the store's file while it is allocated (the file has no name in the
  // temporary folder); empty for a memory store or none.
  const std::string& FileName() const { return fFileName; }
  int32_t MappingCount() const { return int32_t(fMapped.size()); }
  // The buffers handed out and not yet released.
  const std::vector<TIEFileBufferMapping>& Mappings() const { return fMapped; }
  // A read or write of the store failed since it was allocated.
  bool Failed() const { return fFailed; }
  void SetFailed() { fFailed = true; }

 private:
  void ReleaseMapping(size_t Index);
  bool SeekTo(int64_t Pos);

  std::unique_ptr<TStream> fSimFile;
  std::string fFileName;
  std::vector<TIEFileBufferMapping> fMapped;
  bool fFailed = false;
};
