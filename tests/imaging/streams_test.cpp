/*
 * Exercises the stream classes and helpers, mostly over memory and temporary files: buffered
 * reading and writing, file opening and its errors, length-prefixed strings, and copying. Reads
 * are compared with plain slices of a known byte pattern, and failures are provoked by read-only,
 * truncated, full or throwing streams. What runs through the tests is the difference between Read
 * and Write, which report a short count, and ReadBuffer and WriteBuffer, which throw on one.
 */
#include "imaging/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "imaging/helpers.h"
#include "testutil.h"

namespace {
// i * 7 alone would repeat every 256 bytes; adding i >> 8 shifts each block by one, so byte 0 is 0
// and byte 256 is 1. Data taken from the wrong block therefore shows up as a mismatch.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 8));
  return v;
}

// A stream over bytes that claims a larger size than it can deliver, as a truncated or changing
// input may.
class ShortStream : public TMemoryStream {
 public:
  ShortStream(const std::vector<uint8_t>& bytes, int64_t claimed) : fClaimed(claimed) {
    WriteBuffer(bytes.data(), int64_t(bytes.size()));
    // Writing left the position behind the last byte; readers have to start at the first.
    SetPosition(0);
  }
  int64_t Size() override { return fClaimed; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    // The end is where the claimed size puts it, so the offset is turned into one from the
    // beginning; the base class would count from the bytes it really holds.
    if (Origin == soEnd) return TMemoryStream::Seek(fClaimed + Offset, soBeginning);
    return TMemoryStream::Seek(Offset, Origin);
  }

 private:
  int64_t fClaimed;
};
}  // namespace

// Runs random operations on the view and on a simple model, the expected position pos, and
// compares the two after each step. The generator's seed is fixed, so a failing step can be
// repeated.
TEST(BufferedReadStream, MatchesPlainSlicingUnderRandomReadsAndSeeks) {
  const auto data = Pattern(1000);
  std::mt19937 rng(42);
  // The sizes run from one byte, where nothing can be read ahead, to 1024, which holds the whole
  // input of 1000 bytes.
  for (int32_t bufferSize : {1, 2, 3, 7, 64, 1024}) {
    for (int64_t start : {0, 100}) {
      TIEMemStream input(data.data(), int64_t(data.size()));
      input.SetPosition(start);
      const bool relative = start != 0;
      TIEBufferedReadStream s(input, bufferSize, relative);
      // Offset in data of the view's position 0: a relative view begins where the input stood,
      // here at 100, and its size shrinks to 900.
      const int64_t base = relative ? start : 0;
      const int64_t size = int64_t(data.size()) - base;
      ASSERT_EQ(s.Size(), size);
      int64_t pos = relative ? 0 : start;  // expected position seen through the view
      ASSERT_EQ(s.Position(), pos);
      for (int step = 0; step < 400; ++step) {
        const int op = int(rng() % 4);
        if (op == 0) {
          // Targets run from -20 to size + 19, so some fall before the start and some past the
          // end; both are clamped.
          const int64_t target = int64_t(rng() % uint32_t(size + 40)) - 20;
          const int64_t got = s.Seek(target, soBeginning);
          const int64_t expected = std::clamp<int64_t>(target, 0, size);
          ASSERT_EQ(got, expected);
          // Seeking exactly to the end already counts as over. A read differs: one that takes just
          // the last byte leaves the flag false, and only asking for more than is left sets it.
          ASSERT_EQ(s.OverPosition(), target >= size);
          pos = expected;
        } else if (op == 1) {
          const int64_t delta = int64_t(rng() % 61) - 30;
          pos = std::clamp<int64_t>(pos + delta, 0, size);
          ASSERT_EQ(s.Seek(delta, soCurrent), pos);
        } else {
          // Single bytes get a case of their own; the other reads ask for 0 to 49 bytes, so with
          // the small buffers many span several refills.
          const int64_t count = op == 2 ? 1 : int64_t(rng() % 50);
          // One spare byte serves as a guard behind the largest possible read.
          std::vector<uint8_t> buf(size_t(count) + 1, 0xEE);
          const int64_t n = s.Read(buf.data(), count);
          const int64_t expected = std::min(count, size - pos);
          ASSERT_EQ(n, expected) << "buffer " << bufferSize << " step " << step;
          ASSERT_EQ(s.OverPosition(), count > size - pos);
          for (int64_t i = 0; i < n; ++i) ASSERT_EQ(buf[size_t(i)], data[size_t(base + pos + i)]);
          ASSERT_EQ(buf[size_t(n)], 0xEE);  // nothing written beyond what was read
          pos += n;
        }
        ASSERT_EQ(s.Position(), pos);
      }
    }
  }
}

TEST(BufferedReadStream, RelativeViewAndEnd) {
  const auto data = Pattern(300);
  TIEMemStream input(data.data(), 300);
  input.SetPosition(100);
  TIEBufferedReadStream s(input, 16, true);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 200);
  uint8_t b = 0;
  EXPECT_EQ(s.Read(&b, 1), 1);
  EXPECT_EQ(b, data[100]);
  // The position is 1 after the read, so 50 back would be byte 51 of the input, which exists but
  // lies outside the view.
  EXPECT_EQ(s.Seek(-50, soCurrent), 0);  // a view never reaches before its start
  EXPECT_FALSE(s.OverPosition());
  EXPECT_EQ(s.Seek(0, soEnd), 200);
  EXPECT_TRUE(s.OverPosition());
  uint8_t buf[10];
  s.Seek(196, soBeginning);
  // Only 4 of the 200 bytes are left after position 196.
  EXPECT_EQ(s.Read(buf, 10), 4);
  EXPECT_TRUE(s.OverPosition());
  s.Seek(190, soBeginning);
  EXPECT_EQ(s.Read(buf, 2), 2);
  EXPECT_FALSE(s.OverPosition());
  EXPECT_THROW(s.Write(buf, 1), EStreamError);
}

// The stream claims 200 bytes but holds 50, which is 3 x 16 + 2, so the last data fills the buffer
// only in part. The read must stop there and set OverPosition, although Size promises more.
TEST(BufferedReadStream, InputThatDeliversLessThanItsSizeEndsThere) {
  const auto data = Pattern(50);
  ShortStream input(data, 200);
  TIEBufferedReadStream s(input, 16);
  std::vector<uint8_t> buf(200, 0xEE);
  EXPECT_EQ(s.Read(buf.data(), 100), 50);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(buf[50], 0xEE);  // stale buffer bytes are never handed out
  uint8_t b;
  EXPECT_EQ(s.Read(&b, 1), 0);
  EXPECT_TRUE(s.OverPosition());
}

TEST(FileStream, OpenCreateAndErrors) {
  testutil::TempDir dir;
  const std::string missing = dir.File("missing.bin");
  try {
    TIEWideFileStream s(missing, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  // The missing folder makes creation fail, and creating has its own exception class, apart from
  // the one for opening.
  EXPECT_THROW(TIEWideFileStream(dir.File("a/b/c.bin"), fmCreate), EFCreateError);
  EXPECT_THROW(TIEWideFileStream(dir.File("x"), 3), EFOpenError);  // invalid access

  const std::string name = dir.File("f.bin");
  testutil::WriteFileBytes(name, std::string("previous content"));
  {
    TIEWideFileStream s(name, fmCreate);  // empties an existing file
    EXPECT_EQ(s.Size(), 0);
    s.WriteBuffer("hello", 5);
    s.Close();
  }
  {
    TIEWideFileStream s(name, fmOpenRead | fmShareDenyWrite);
    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The plain Write reports the refusal by its count of 0; WriteBuffer turns the same refusal
    // into an exception.
    EXPECT_EQ(s.Write("x", 1), 0);  // opened for reading only
    EXPECT_THROW(s.WriteBuffer("x", 1), EWriteError);
    s.SetPosition(1);
    // From position 1 only 4 of the 5 bytes remain, and ReadBuffer accepts nothing less than the
    // full count.
    EXPECT_THROW(s.ReadBuffer(buf, 5), EReadError);
  }
  // A relative name is reported with its full path.
  try {
    TIEWideFileStream s("no-such-dir-here/x.png", fmOpenRead);
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message().find(ExpandFileName("no-such-dir-here/x.png")), std::string::npos);
    EXPECT_EQ(ExpandFileName("no-such-dir-here/x.png").front(), '/');
  }
}

// Failures carry the system's error number, so that a message can name the cause.
TEST(FileStream, FailuresCarryTheSystemsReason) {
  testutil::TempDir dir;
  try {
    TIEWideFileStream s(dir.File("a/b/c.bin"), fmCreate);
    FAIL() << "created a file in a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.ErrorCode, ENOENT);
  }
  try {
    TIEWideFileStream s(dir.File("missing.bin"), fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.ErrorCode, ENOENT);
  }
  // Every write to /dev/full fails as a write to a full disk does; directly and through a buffer.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  THandleStream full(fd);
  const std::vector<uint8_t> bytes = Pattern(100000);
  try {
    full.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    FAIL() << "wrote to /dev/full";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.ErrorCode, ENOSPC);
  }
  try {
    TIEBufferedWriteStream buffered(full, 4096);
    // 100 bytes fit in the 4096-byte buffer, so the device is first written to by Flush, and the
    // error number has to survive the way up through the buffer.
    buffered.WriteBuffer(bytes.data(), 100);
    buffered.Flush();
    FAIL() << "wrote to /dev/full";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.ErrorCode, ENOSPC);
  }
  ::close(fd);
  // A short write of a stream that is no file has no system reason.
  TIEMemStream readOnly(bytes.data(), 10);
  try {
    readOnly.WriteBuffer(bytes.data(), 1);
    FAIL() << "wrote to a read-only stream";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.ErrorCode, 0);
  }
}

TEST(StreamHelpers, LengthPrefixedStrings) {
  TMemoryStream m;
  WriteStringToStream(m, "abc");
  WriteWideStringToStream(m, u"abc");
  WriteStringToStream(m, "");
  WriteStringListToStream(m, {"x", "\xC3\xA9t\xC3\xA9"});
  // Each string is a four-byte count, low byte first, followed by its text. For wide strings the
  // count is in 16-bit units, so 3 stands before six bytes; the empty string is a count of 0 and
  // nothing more.
  const std::vector<uint8_t> expectedStart = {3, 0, 0, 0, 'a', 'b', 'c', 3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0};
  ASSERT_GE(m.Bytes().size(), expectedStart.size());
  EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), m.Bytes().begin()));
  m.SetPosition(0);
  std::string s;
  std::u16string w;
  // The old entry shows that reading a list replaces its contents instead of appending.
  std::vector<std::string> list{"stale"};
  ReadStringFromStream(m, s);
  EXPECT_EQ(s, "abc");
  ReadWideStringFromStream(m, w);
  EXPECT_EQ(w, u"abc");
  ReadStringFromStream(m, s);
  EXPECT_EQ(s, "");
  ReadStringListFromStream(m, list);
  EXPECT_EQ(list, (std::vector<std::string>{"x", "\xC3\xA9t\xC3\xA9"}));
}

// Each byte sequence is tried as a string, a wide string and a list. The count 5 with two bytes
// behind it is too large in every reading: 5 characters, 10 bytes of wide text, or 5 strings of
// which even the first lacks a whole count.
TEST(StreamHelpers, StringReadersRefuseBadCounts) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0xFF, 0xFF, 0xFF, 0xFF},           // negative
      {0x00, 0x00, 0x00, 0x80},           // most negative
      {0x05, 0x00, 0x00, 0x00, 'a', 'b'},  // longer than what is left
      {0xFF, 0xFF, 0xFF, 0x7F},           // huge
      {0x01, 0x00},                       // cut count
  };
  for (const auto& bytes : bad) {
    TIEMemStream m(bytes.data(), int64_t(bytes.size()));
    std::string s;
    EXPECT_THROW(ReadStringFromStream(m, s), EReadError);
    // The refused read may have consumed the count, so the next reader starts over.
    m.SetPosition(0);
    std::u16string w;
    EXPECT_THROW(ReadWideStringFromStream(m, w), EReadError);
    m.SetPosition(0);
    std::vector<std::string> list;
    EXPECT_THROW(ReadStringListFromStream(m, list), EReadError);
  }
}

TEST(StreamHelpers, CopyStreamRange) {
  const auto data = Pattern(500000);
  TIEMemStream src(data.data(), int64_t(data.size()));
  TMemoryStream dst;
  src.SetPosition(10);
  // A count of 0 means nothing at all, not the rest of the stream.
  EXPECT_EQ(CopyStreamRange(dst, src, 0), 0);  // nothing
  EXPECT_EQ(dst.Size(), 0);
  EXPECT_EQ(CopyStreamRange(dst, src, 300000), 300000);
  EXPECT_TRUE(std::equal(dst.Bytes().begin(), dst.Bytes().end(), data.begin() + 10));
  // The source stands at 10 + 300000 = 300010, which leaves 199990 bytes.
  EXPECT_EQ(CopyStreamRange(dst, src, 1000000), 500000 - 300010);  // limited to what is left
  dst.Clear();
  src.SetPosition(123);
  // The position of 123 is ignored: the whole stream is copied from its first byte.
  EXPECT_EQ(CopyWholeStream(dst, src), 500000);
  EXPECT_EQ(dst.Bytes(), data);
}

TEST(StreamHelpers, SafeStreamWriteAndMemStream) {
  const uint8_t block[4] = {1, 2, 3, 4};
  TIEMemStream ro(block, 4);
  EXPECT_EQ(ro.Write("zz", 2), 0);
  EXPECT_EQ(block[0], 1);
  std::atomic<bool> aborting{false};
  // A short write raises the flag instead of an exception, so the caller has to look at it
  // afterwards.
  SafeStreamWrite(ro, aborting, "zz", 2);
  EXPECT_TRUE(aborting);
  TMemoryStream m;
  // Lowered by hand, so that the next check shows a complete write leaving it alone.
  aborting = false;
  SafeStreamWrite(m, aborting, "zz", 2);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(m.Size(), 2);
}

TEST(BufferedWriteStream, CollectsAndFlushes) {
  TMemoryStream out;
  {
    TIEBufferedWriteStream w(out, 4);
    w.WriteBuffer("abcdefghij", 10);
    // Of the 10 bytes, 8 have gone out as two buffers of 4 and "ij" still waits. Position counts
    // the waiting bytes too.
    EXPECT_EQ(out.Size(), 8);  // two full buffers written
    EXPECT_EQ(w.Position(), 10);
    char c;
    EXPECT_THROW(w.Read(&c, 1), EStreamError);
  }
  // The last two bytes arrive only when the writer is destroyed, hence the inner scope before this
  // check.
  EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), "abcdefghij");
}

TEST(BufferedWriteStream, DestructorSwallowsAnyFailureOfTheLastWrite) {
  // The stream under the buffer may fail with any exception; destroying the buffer (for example
  // while another exception unwinds) must not end the program.
  class Refusing : public TMemoryStream {
   public:
    int64_t Write(const void*, int64_t) override { throw std::runtime_error("device gone"); }
  } out;
  // Three bytes do not fill the 16-byte buffer, so the refusing Write is first called by the
  // destructor.
  EXPECT_NO_THROW({
    TIEBufferedWriteStream w(out, 16);
    w.WriteBuffer("abc", 3);
  });
  // An exception leaving a destructor during unwinding would call std::terminate. The test also
  // requires that the original EReadError arrives, not the stream's runtime_error.
  EXPECT_THROW(
      {
        TIEBufferedWriteStream w(out, 16);
        w.WriteBuffer("abc", 3);
        throw EReadError("Stream read error");  // the destructor runs during the unwinding
      },
      EReadError);
}

