/*
 * Checks temporary storage from the outside: by the names a folder lists, by the file's stat data
 * and by the bytes that mappings return. A TempFolderScope first points the shared
 * LibraryTempFolder at a fresh folder, so an empty Files() later means no name was left there.
 * Stores are allocated, accessed through Map and UnMap, then released by DeAllocate or by
 * destruction. Cases that need a kill or a file size limit run in a forked child, and the parent
 * judges them by its wait status.
 */
#include "imaging/tempfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "common/testutil.h"

namespace fs = std::filesystem;

namespace {

// Points the library's temporary folder at a fresh folder for one test and restores it after.
class TempFolderScope {
 public:
  TempFolderScope() : fSaved(LibraryTempFolder) { LibraryTempFolder = fDir.Path().string(); }
  // A destructor body runs before the members' destructors, so the old setting is back before fDir
  // goes away.
  ~TempFolderScope() { LibraryTempFolder = fSaved; }
  // Lists bare names of the top level only, in no defined order; the callers here just ask whether
  // the list is empty.
  std::vector<std::string> Files() const {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(fDir.Path())) r.push_back(e.path().filename().string());
    return r;
  }
  const testutil::TempDir& Dir() const { return fDir; }

 private:
  testutil::TempDir fDir;
  std::string fSaved;
};

// Prefix + "-" + eight upper-case hexadecimal digits + ".tmp".
bool IsTempName(const std::string& name, const std::string& prefix) {
  // The 13 is one dash, eight digits and four characters of ".tmp". Checking the length first
  // keeps the later indexing in range: for "IMG" the name has 16 characters, the dash at 3, digits
  // at 4 to 11 and the suffix at 12.
  if (name.size() != prefix.size() + 13 || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name[prefix.size()] != '-' || name.compare(prefix.size() + 9, 4, ".tmp") != 0) return false;
  for (size_t i = prefix.size() + 1; i < prefix.size() + 9; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'A' || name[i] > 'F')) return false;
  return true;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The first two terms alone repeat every 256 bytes; the shift adds one per 512 bytes, so data
  // displaced by 512 is noticed. With seed 3, v[0] and v[256] are 3 but v[512] is 4.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 9));
  return v;
}

}  // namespace

TEST(TempFile, TheStoresFileHasNoNameAndPrivateModeAndGoesOnRelease) {
  TempFolderScope scope;
  {
    TIEFileBuffer store;
    ASSERT_TRUE(store.AllocateFile(10000, "IMG", true));
    EXPECT_TRUE(store.IsAllocated());
    // Nothing in the folder: the file cannot outlive the process, however it ends.
    EXPECT_TRUE(scope.Files().empty());
    struct stat st {};
    // FileName() must still lead stat to the open file, although the folder listing is empty.
    ASSERT_EQ(::stat(store.FileName().c_str(), &st), 0) << store.FileName();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // With zero links no directory entry refers to the file, so the kernel frees its space when
    // the last reference to it closes.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 10000);
    // The file lies on the temporary folder's file system.
    struct stat folder {};
    ASSERT_EQ(::stat(scope.Dir().Path().c_str(), &folder), 0);
    EXPECT_EQ(st.st_dev, folder.st_dev);
    // Allocates again without DeAllocate first: the store has to replace its current file by
    // itself.
    ASSERT_TRUE(store.AllocateFile(20, "IMG", true));
    EXPECT_TRUE(scope.Files().empty());
    store.DeAllocate();
    EXPECT_TRUE(store.FileName().empty());
    EXPECT_FALSE(store.IsAllocated());
    // Left allocated on purpose, so the destructor at the end of the block has to release it.
    ASSERT_TRUE(store.AllocateFile(20, "IMG", true));
  }
  EXPECT_TRUE(scope.Files().empty());
}

TEST(TempFile, AKilledProcessLeavesNothingInTheTemporaryFolder) {
  TempFolderScope scope;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TIEFileBuffer store;
    // The child reports through _exit codes, because a failed assertion here would not reach the
    // parent's test result. _exit also skips exit handlers and buffered output inherited by the
    // fork.
    if (!store.AllocateFile(1 << 20, "IMG", true)) ::_exit(10);
    // Both streams and the store are still open at the SIGKILL, which cannot be caught, so no
    // destructor gets to clean up.
    TIETemporaryFileStream named(scope.Dir().File("IMG-00000001.tmp"));
    auto unnamed = TIETemporaryFileStream::CreateIn(scope.Dir().Path().string(), "pdfpages");
    ::raise(SIGKILL);
    ::_exit(11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that ends by _exit instead of the signal fails here, and the message shows which step
  // it reached.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_TRUE(scope.Files().empty());
}

TEST(TempFile, MapReadsAndWritesOnlyAsAsked) {
  for (bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "file" : "memory stream");
    TempFolderScope scope;
    TIEFileBuffer store;
    ASSERT_TRUE(store.AllocateFile(300, "IMG", disk));
    // New store bytes read as zero.
    auto* p = static_cast<uint8_t*>(store.Map(0, 300, iedRead));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::count(p, p + 300, 0), 300);
    store.UnMap(p);

    // Write-only: the buffer is not read from the store, and it is written back.
    const auto data = Pattern(100, 3);
    p = static_cast<uint8_t*>(store.Map(100, 100, iedWrite));
    std::memcpy(p, data.data(), 100);
    store.UnMap(p);
    p = static_cast<uint8_t*>(store.Map(100, 100, iedRead));
    EXPECT_EQ(std::vector<uint8_t>(p, p + 100), data);
    // Read-only: changes to the buffer do not reach the store.
    std::memset(p, 0xEE, 100);
    store.UnMap(p);
    // Asking for both loads the old bytes first, so changing only p[0] below leaves the other 99
    // as they were.
    p = static_cast<uint8_t*>(store.Map(100, 100, iedRead | iedWrite));
    EXPECT_EQ(std::vector<uint8_t>(p, p + 100), data);
    p[0] = 0x42;
    // Several live mappings; DeAllocate writes back and frees all of them.
    void* q = store.Map(0, 10, iedWrite);
    EXPECT_EQ(store.MappingCount(), 2);
    // Writes the pending 0x42 back before freeing the buffers; the read of offset 100 below
    // depends on it.
    store.UnMapAll();
    EXPECT_EQ(store.MappingCount(), 0);
    p = static_cast<uint8_t*>(store.Map(100, 1, iedRead));
    EXPECT_EQ(p[0], 0x42);
    store.UnMap(q);  // already released: ignored
    store.UnMap(p);
    EXPECT_FALSE(store.Failed());
    store.Map(0, 5, iedWrite);  // left mapped: DeAllocate frees it
  }
}

TEST(TempFile, CopyToCopiesAcrossSeveralBlocks) {
  TempFolderScope scope;
  // Three MiB plus five bytes, starting at offset 7, so neither the start nor the length is a
  // multiple of a MiB. The stores hold 3145740 bytes, and the copied range ends exactly at their
  // last byte.
  const int64_t size = 3 * 1048576 + 5;
  const int64_t pos = 7;
  TIEFileBuffer a, b;
  ASSERT_TRUE(a.AllocateFile(size + pos, "IMG", true));
  ASSERT_TRUE(b.AllocateFile(size + pos, "IMG", true));
  const auto data = Pattern(size_t(size), 9);
  auto* p = a.Map(pos, size, iedWrite);
  std::memcpy(p, data.data(), data.size());
  // A pending row of the source is written before the copy.
  EXPECT_TRUE(a.CopyTo(b, pos, size));
  // The copy lands at the same offset in the destination, so the seven bytes before it must still
  // be zero.
  auto* q = static_cast<uint8_t*>(b.Map(pos, size, iedRead));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), q));
  b.UnMap(q);
  q = static_cast<uint8_t*>(b.Map(0, pos, iedRead));
  EXPECT_EQ(std::count(q, q + pos, 0), pos);
  b.UnMap(q);

  TMemoryStream out;
  out.WriteBuffer("xy", 2);
  // Copying to a stream continues at its current position: two bytes are there already, which
  // makes 12. Store offset 8 corresponds to data[1].
  a.CopyTo(out, pos + 1, 10);
  ASSERT_EQ(out.Size(), 12);
  EXPECT_TRUE(std::equal(data.begin() + 1, data.begin() + 11, out.Memory() + 2));
  EXPECT_TRUE(scope.Files().empty());
}

TEST(TempFile, ShortReadMarksTheStoreFailedAndLeavesZeros) {
  TempFolderScope scope;
  TIEFileBuffer store;
  ASSERT_TRUE(store.AllocateFile(1000, "IMG", true));
  void* w = store.Map(0, 1000, iedWrite);
  std::memset(w, 0x55, 1000);
  store.UnMap(w);
  // Something outside shortens the file: the next read of the lost range must be noticed.
  ASSERT_EQ(::truncate(store.FileName().c_str(), 500), 0);
  // The range covers offsets 400 to 599 but the file now ends at 500. p[0] still comes from the
  // file, while p[150] is offset 550, which is lost and reads as zero.
  auto* p = static_cast<uint8_t*>(store.Map(400, 200, iedRead));
  // A short read still yields a buffer, so callers learn of it from Failed() and not from a null
  // pointer.
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(store.Failed());
  EXPECT_EQ(p[0], 0x55);
  EXPECT_EQ(p[150], 0);
  store.UnMap(p);
  TMemoryStream out;
  EXPECT_THROW(store.CopyTo(out, 0, 1000), EReadError);
  store.DeAllocate();
  // Releasing the store also clears its failure mark.
  EXPECT_FALSE(store.Failed());
  EXPECT_TRUE(scope.Files().empty());
}

TEST(TempFile, MissingFolderAndBadSizesFailCleanly) {
  const std::string saved = LibraryTempFolder;
  LibraryTempFolder = "/nonexistent-folder-for-test";
  TIEFileBuffer store;
  EXPECT_FALSE(store.AllocateFile(100, "IMG", true));
  EXPECT_FALSE(store.IsAllocated());
  LibraryTempFolder = saved;
  EXPECT_FALSE(store.AllocateFile(-1, "IMG", false));
  EXPECT_FALSE(store.AllocateFile(IEMaxBlockSize + 1, "IMG", false));
  EXPECT_EQ(store.Map(0, IEMaxBlockSize + 1, iedRead), nullptr);
  EXPECT_THROW(TIETemporaryFileStream("/nonexistent-folder-for-test/x.tmp"), EInOutError);
  try {
    // Repeats the construction because EXPECT_THROW does not hand over the exception, whose text
    // is compared here.
    TIETemporaryFileStream s("/nonexistent-folder-for-test/x.tmp");
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Unable to create /nonexistent-folder-for-test/x.tmp");
  }
  try {
    TIETemporaryFileStream::CreateIn("/nonexistent-folder-for-test", "IMG");
    ADD_FAILURE() << "a file was made in a missing folder";
  } catch (const EInOutError& e) {
    // The message shows the folder with a trailing slash, though the argument had none.
    EXPECT_EQ(e.Message(), "Unable to create a temporary file in /nonexistent-folder-for-test/");
    EXPECT_EQ(e.ErrorCode, ENOENT);
  }
}

TEST(TempFile, FullDiskFailsAtAllocationAndLeavesNoFile) {
  TempFolderScope scope;
  // A file size limit in a child process stands for a full disk.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the call fails with an error that the store can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{65536, 65536};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    TIEFileBuffer store;
    // The 4 MiB request exceeds the 65536-byte limit and must be refused now, not at some later
    // write.
    if (store.AllocateFile(4 * 1048576, "IMG", true)) ::_exit(11);
    if (store.IsAllocated()) ::_exit(12);
    // Uses the same store again, so a failed allocation must leave it usable.
    if (!store.AllocateFile(1000, "IMG", true)) ::_exit(13);  // a small one still fits
    store.DeAllocate();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(scope.Files().empty());
}

TEST(TempFile, EightThreadsGetDistinctFiles) {
  TempFolderScope scope;
  constexpr int kThreads = 8, kPerThread = 20;
  std::vector<std::vector<std::string>> names(kThreads);
  // Sized up front so that no thread makes the vector grow. Each thread writes only its own 20
  // slots, for example slot 43 for t = 2 and i = 3, and needs no lock.
  std::vector<std::unique_ptr<TIEFileBuffer>> stores(kThreads * kPerThread);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto& s = stores[size_t(t * kPerThread + i)];
        s = std::make_unique<TIEFileBuffer>();
        if (!s->AllocateFile(4096, "IMG", true)) ++failures;
        names[size_t(t)].push_back(s->FileName());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> all;
  for (const auto& v : names) all.insert(v.begin(), v.end());
  // All 160 stores are still alive at this point, so two equal names would mean two open stores
  // sharing one name.
  EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
  EXPECT_TRUE(scope.Files().empty());
  stores.clear();
  EXPECT_TRUE(scope.Files().empty());
}

TEST(TempFile, NamesAvoidExistingFiles) {
  TempFolderScope scope;
  std::string name;
  MakeTempFileName("IMG", IETempFolder(), name);
  EXPECT_EQ(fs::path(name).parent_path(), scope.Dir().Path());
  EXPECT_TRUE(IsTempName(fs::path(name).filename().string(), "IMG")) << name;
  MakeTempFileNameDefault(name);
  EXPECT_TRUE(IsTempName(fs::path(name).filename().string(), "ietemp")) << name;
  // Checks the helper itself: lower-case digits must be rejected.
  EXPECT_FALSE(IsTempName("IMG-0a3f51c2.tmp", "IMG"));
  // Copied into a string, since setenv may invalidate the pointer that getenv returned.
  const std::string savedEnv = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  // With no library setting, TMPDIR decides the folder, and without that it is /tmp/. The scope
  // restores the setting at the end.
  LibraryTempFolder.clear();
  ::setenv("TMPDIR", scope.Dir().Path().c_str(), 1);
  EXPECT_EQ(IETempFolder(), scope.Dir().Path().string() + "/");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(IETempFolder(), "/tmp/");
  if (!savedEnv.empty()) ::setenv("TMPDIR", savedEnv.c_str(), 1);
}

TEST(TempFile, ExclusiveCreationAndResizing) {
  TempFolderScope scope;
  const std::string taken = scope.Dir().File("IMG-00000000.tmp");
  testutil::WriteFileBytes(taken, std::string("keep"));
  try {
    TIETemporaryFileStream s(taken);
    ADD_FAILURE() << "an existing file was opened";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, EEXIST);
  }
  EXPECT_EQ(testutil::ReadFileBytes(taken).size(), 4u);  // neither emptied nor removed
  fs::remove(taken);
  {
    // A name that is free: the file is made, and its name is gone at once.
    TIETemporaryFileStream s(taken);
    s.WriteBuffer("data", 4);
    EXPECT_TRUE(scope.Files().empty());
    // The four bytes are visible through Path() while the stream is still open and its name is
    // gone.
    EXPECT_EQ(fs::file_size(s.Path()), 4u);
  }

  TIEFileBuffer store;
  EXPECT_FALSE(store.ReAllocateFile(10));  // no store yet
  ASSERT_TRUE(store.AllocateFile(10, "IMG", true));
  ASSERT_TRUE(store.ReAllocateFile(5000));
  EXPECT_EQ(fs::file_size(store.FileName()), 5000u);
  // Offsets 4000 to 4999 exist only since the growth from 10 to 5000 bytes, and must read as zero.
  auto* p = static_cast<uint8_t*>(store.Map(4000, 1000, iedRead));
  EXPECT_EQ(std::count(p, p + 1000, 0), 1000);
  store.UnMap(p);
  ASSERT_TRUE(store.ReAllocateFile(100));
  EXPECT_EQ(fs::file_size(store.FileName()), 100u);
  EXPECT_FALSE(store.Failed());
}
