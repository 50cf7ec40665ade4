#include "imaging/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "imaging/helpers.h"

std::string LibraryTempFolder;

namespace {

constexpr int64_t kCopyBlock = 1048576;  // whole-store copies go in 1 MiB steps
constexpr int kMaxNameAttempts = 100;

// A generator per thread, seeded from the system's entropy and the thread's identity, so that
// loader threads never share state and never draw the same sequence.
uint32_t RandomName31() {
  thread_local std::mt19937 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), uint32_t(std::hash<std::thread::id>{}(std::this_thread::get_id())),
                      uint32_t(::getpid())};
    return std::mt19937(seq);
  }();
  return std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFE)(gen);
}

std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder;
}

// Reserves Size bytes from the start of the file, so that a full disk (or a file size limit) shows
// up now rather than when a row is written back. Returns 0 or the error number.
int ReserveSpace(int fd, int64_t Size) {
  if (Size <= 0) return 0;
  int err = ::posix_fallocate(fd, 0, off_t(Size));
  if (err != EOPNOTSUPP && err != EINVAL && err != ENOSYS) return err;
  // The file system cannot reserve space: write zeros instead.
  std::vector<uint8_t> zeros(size_t(std::min<int64_t>(Size, kCopyBlock)), 0);
  if (::lseek(fd, 0, SEEK_SET) != 0) return errno;
  int64_t done = 0;
  while (done < Size) {
    const ssize_t n = ::write(fd, zeros.data(), size_t(std::min<int64_t>(Size - done, int64_t(zeros.size()))));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += n;
  }
  return 0;
}

}  // namespace

std::string IETempFolder() {
  if (!LibraryTempFolder.empty()) return WithSeparator(LibraryTempFolder);
  const char* tmp = std::getenv("TMPDIR");
  return WithSeparator(tmp && *tmp ? std::string(tmp) : std::string("/tmp"));
}

void MakeTempFileName(const std::string& Prefix, const std::string& Folder, std::string& Name) {
  do {
    Name = Folder + Prefix + "-" + IntToHexA(RandomName31(), 8) + ".tmp";
  } while (FileExistsW(Name));
}

void MakeTempFileNameDefault(std::string& Name) { MakeTempFileName("ietemp", IETempFolder(), Name); }

// ---------------------------------------------------------------------------------------------
// TIETemporaryFileStream

namespace {

int OpenExclusive(const std::string& FileName) {
  int fd;
  do {
    fd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A new file under FileName whose name is gone again before anyone can rely on it.
int CreateAndUnlink(const std::string& FileName) {
  const int fd = OpenExclusive(FileName);
  if (fd < 0) {
    const int err = errno;
    throw EInOutError("Unable to create " + FileName, err);
  }
  ::unlink(FileName.c_str());
  return fd;
}

}  // namespace

TIETemporaryFileStream::TIETemporaryFileStream(const std::string& FileName)
    : THandleStream(CreateAndUnlink(FileName)) {}

std::unique_ptr<TIETemporaryFileStream> TIETemporaryFileStream::CreateIn(const std::string& Folder,
                                                                        const std::string& Prefix) {
  const std::string folder = WithSeparator(Folder);
  int fd;
  do {
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  int err = fd < 0 ? errno : 0;
  // File systems without unnamed files answer EOPNOTSUPP (older kernels EISDIR or EINVAL): a named
  // file is made and unlinked instead. Another thread or process may take a drawn name between the
  // check and the creation: the exclusive creation then fails and a new name is drawn.
  const bool unsupported = err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
  for (int attempt = 0; fd < 0 && unsupported && attempt < kMaxNameAttempts; ++attempt) {
    std::string name;
    MakeTempFileName(Prefix, folder, name);
    fd = OpenExclusive(name);
    err = fd < 0 ? errno : 0;
    if (fd >= 0) ::unlink(name.c_str());
    else if (err != EEXIST) break;
  }
  if (fd < 0) throw EInOutError("Unable to create a temporary file in " + folder, err);
  return std::unique_ptr<TIETemporaryFileStream>(new TIETemporaryFileStream(FromHandle{}, fd));
}

TIETemporaryFileStream::~TIETemporaryFileStream() {
  if (fHandle >= 0) ::close(fHandle);
  fHandle = -1;
}

std::string TIETemporaryFileStream::Path() const { return "/proc/self/fd/" + IntToStrA(fHandle); }

// ---------------------------------------------------------------------------------------------
// TIEFileBuffer

TIEFileBuffer::~TIEFileBuffer() { DeAllocate(); }

bool TIEFileBuffer::AllocateFile(int64_t InSize, const std::string& Descriptor, bool UseDisk) {
  if (IsAllocated()) DeAllocate();
  if (InSize < 0 || InSize > IEMaxBlockSize) return false;
  try {
    if (UseDisk) {
      std::unique_ptr<TIETemporaryFileStream> stream = TIETemporaryFileStream::CreateIn(IETempFolder(), Descriptor);
      fFileName = stream->Path();
      const int err = ReserveSpace(stream->Handle(), InSize);
      if (err != 0) throw EInOutError("Unable to reserve " + IntToStrA(InSize) + " bytes in the temporary folder", err);
      if (stream->Size() != InSize) stream->SetSize(InSize);
      stream->Seek(0, soBeginning);
      fSimFile = std::move(stream);
    } else {
      fFileName.clear();
      auto stream = std::make_unique<TMemoryStream>();
      stream->SetSize(InSize);
      fSimFile = std::move(stream);
    }
  } catch (const std::exception&) {
    // The stream's destructor has freed a file that was created.
    fSimFile.reset();
    fFileName.clear();
    return false;
  }
  fFailed = false;
  return true;
}

bool TIEFileBuffer::ReAllocateFile(int64_t NewSize) {
  if (!fSimFile) return false;
  if (NewSize < 0 || NewSize > IEMaxBlockSize) return false;
  try {
    const int64_t old = fSimFile->Size();
    if (auto* file = dynamic_cast<TIETemporaryFileStream*>(fSimFile.get()); file && NewSize > old) {
      if (ReserveSpace(file->Handle(), NewSize) != 0) {
        fFailed = true;
        return false;
      }
    }
    fSimFile->SetSize(NewSize);
  } catch (const std::exception&) {
    fFailed = true;
    return false;
  }
  return true;
}

void TIEFileBuffer::DeAllocate() {
  if (!fSimFile) {
    // No store: the buffers (if any) are still ours to free.
    for (auto& m : fMapped) std::free(m.Ptr);
    fMapped.clear();
    return;
  }
  UnMapAll();
  fSimFile.reset();  // closes the file, which has no name: the system frees it
  fFileName.clear();
  fFailed = false;
}

bool TIEFileBuffer::SeekTo(int64_t Pos) { return fSimFile->Seek(Pos, soBeginning) == Pos; }

void* TIEFileBuffer::Map(int64_t InPos, int64_t InSize, TIEDataAccess DataAccess) {
  if (InSize < 0 || InSize > IEMaxBlockSize || InPos < 0) return nullptr;
  void* p = std::calloc(1, size_t(InSize == 0 ? 1 : InSize));
  if (!p) return nullptr;
  if (fSimFile && (DataAccess & iedRead) && InSize > 0) {
    if (!SeekTo(InPos) || fSimFile->Read(p, InSize) != InSize) fFailed = true;
  }
  try {
    fMapped.push_back(TIEFileBufferMapping{InPos, InSize, p, DataAccess});
  } catch (...) {
    std::free(p);
    return nullptr;
  }
  return p;
}

void TIEFileBuffer::ReleaseMapping(size_t Index) {
  TIEFileBufferMapping m = fMapped[Index];
  fMapped.erase(fMapped.begin() + std::ptrdiff_t(Index));
  if (fSimFile && (m.DataAccess & iedWrite) && m.InSize > 0) {
    if (!SeekTo(m.InPos) || fSimFile->Write(m.Ptr, m.InSize) != m.InSize) fFailed = true;
  }
  std::free(m.Ptr);
}

void TIEFileBuffer::UnMap(void* ptr) {
  if (!ptr) return;
  for (size_t i = fMapped.size(); i-- > 0;) {
    if (fMapped[i].Ptr == ptr) {
      ReleaseMapping(i);
      return;
    }
  }
}

void TIEFileBuffer::UnMapAll() {
  while (!fMapped.empty()) ReleaseMapping(fMapped.size() - 1);
}

bool TIEFileBuffer::CopyTo(TIEFileBuffer& Dest, int64_t InPos, int64_t InSize) {
  if (!fSimFile || !Dest.fSimFile) return true;
  UnMapAll();
  Dest.UnMapAll();
  if (InSize <= 0) return true;
  if (!SeekTo(InPos)) {
    fFailed = true;
    return false;
  }
  if (!Dest.SeekTo(InPos)) {
    Dest.fFailed = true;
    return false;
  }
  std::vector<uint8_t> buffer(size_t(std::min(InSize, kCopyBlock)));
  int64_t remaining = InSize;
  while (remaining > 0) {
    const int64_t n = std::min(remaining, kCopyBlock);
    if (fSimFile->Read(buffer.data(), n) != n) {
      fFailed = true;
      return false;
    }
    if (Dest.fSimFile->Write(buffer.data(), n) != n) {
      Dest.fFailed = true;
      return false;
    }
    remaining -= n;
  }
  return true;
}

void TIEFileBuffer::CopyTo(TStream& Dest, int64_t InPos, int64_t InSize) {
  if (!fSimFile) return;
  UnMapAll();
  if (InSize <= 0) return;
  if (!SeekTo(InPos) || fSimFile->Size() - InPos < InSize) {
    fFailed = true;
    throw EReadError("Stream read error");
  }
  try {
    CopyStreamRange(Dest, *fSimFile, InSize);
  } catch (const EReadError&) {
    fFailed = true;
    throw;
  }
}
