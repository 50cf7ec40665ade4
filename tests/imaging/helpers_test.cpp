/*
 * Exercises a set of small library helpers with fixed inputs and exact expected results: row
 * sizes, bit masks, powers, number and colour text, strings, file names and file opening, memory
 * blocks, sorting and fractions. Larger groups run a table of cases through one loop, while
 * smaller ones compare literals directly. Output parameters are often preloaded with odd marker
 * values, so that a result left untouched can be told from one that was written. Two pieces of
 * process-wide state, the C numeric locale and the library's decimal separator, are changed along
 * the way and set back at the end of the test, since number text depends on them. Tests that touch
 * the disk work inside their own temporary folder.
 */
#include "imaging/helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testutil.h"

TEST(Helpers, RowByteLength) {
  struct Case {
    int64_t width, bits, align, expected;
  };
  // Bits per row are rounded up to a multiple of the alignment, itself given in bits, and the
  // result is in bytes. 33 pixels of 1 bit need 33 bits, which become 64 bits or 8 bytes; 7 pixels
  // of 48 bits are 336 bits, which become 352 bits or 44 bytes. The widest 32-bit width at 48 bits
  // still gives a true 64-bit size, but 2^40 pixels of 32 bits give 0, so callers must treat 0 as
  // "no usable size" as well as "empty row".
  const Case cases[] = {
      {1, 1, 32, 4},  {33, 1, 32, 8}, {3, 24, 32, 12}, {3, 24, 8, 9}, {5, 4, 16, 4}, {0, 24, 32, 0},
      {17, 1, 8, 3},  {7, 48, 32, 44},
      // Values a file can carry: never a wrapped or negative size.
      {-1, 8, 32, 0}, {10, -8, 32, 0}, {10, 8, 0, 0}, {10, 8, 12, 0}, {10, 8, -32, 0},
      {0x7FFFFFFF, 48, 32, 12884901884}, {int64_t(1) << 40, 32, 32, 0}, {INT64_MAX, 8, 8, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RowByteLength(c.width, c.bits, c.align), c.expected) << c.width << " " << c.bits << " " << c.align;
}

TEST(Helpers, BitFieldsAndSwaps) {
  EXPECT_EQ(BitFieldWidth(0x0000F800), 5);
  EXPECT_EQ(BitFieldWidth(0), 0);
  // Only the search for the lowest set bit stops at bit 30. Once a run has begun it may extend
  // into bit 31, which is why 0xFF000000 (bits 24 to 31) below has the full width of 8.
  EXPECT_EQ(BitFieldWidth(0x80000000), 0);  // no set bit among bits 0..30
  EXPECT_EQ(BitFieldWidth(0xFF000000), 8);
  EXPECT_EQ(BitFieldWidth(0x40000000), 1);
  EXPECT_EQ(BitFieldPosition(0x00000400), 10);
  // A single-bit mask gives the index of its bit, but a wider mask does not give its lowest one:
  // bits 11 to 15 are set here and the result is 16. An empty mask gives -1, which must be ruled
  // out before the value is used as a shift.
  EXPECT_EQ(BitFieldPosition(0x0000F800), 16);
  EXPECT_EQ(BitFieldPosition(0), -1);
  // Only the low two bytes trade places; the upper half, 0x0403, passes through unchanged.
  EXPECT_EQ(ByteSwap16(0x04030201), 0x04030102);
  EXPECT_EQ(ByteSwap32(0x04030201), 0x01020304);
  EXPECT_EQ(ByteSwap16If(0x0102, false), 0x0102);
  uint8_t b = 0x01;
  ReverseBits8(b);
  EXPECT_EQ(b, 0x80);
  uint32_t v = 0x00000001;
  ReverseBits32(v);
  EXPECT_EQ(v, 0x80000000u);
  uint8_t words[4] = {1, 2, 3, 4};
  // The count is in 16-bit words, not bytes: 2 covers all four bytes of the array.
  ByteSwap16Buffer(words, 2);
  EXPECT_EQ(std::vector<uint8_t>(words, words + 4), (std::vector<uint8_t>{2, 1, 4, 3}));
}

TEST(Helpers, Powers) {
  // The exponent comes first and the base second, in all three power functions: (10, 2) is 2 to
  // the 10th, 1024, and not 10 squared.
  EXPECT_DOUBLE_EQ(double(IntPowerFloat(10, 2)), 1024);
  EXPECT_DOUBLE_EQ(double(IntPowerFloat(-2, 2)), 0.25);
  EXPECT_DOUBLE_EQ(double(IntPowerFloat(0, 5)), 1);
  // Base 0 is a case of its own: exponent 0 gives 1 and exponent 3 gives 0, without going through
  // a logarithm of zero that would turn up as NaN or infinity.
  EXPECT_DOUBLE_EQ(double(PowerFloat(0, 0)), 1);
  EXPECT_DOUBLE_EQ(double(PowerFloat(3, 0)), 0);
  EXPECT_NEAR(double(PowerFloat(0.5, 16)), 4, 1e-12);
  EXPECT_NEAR(FastPower(1.0 / 3.0, 27), 3, 1e-12);
  // A negative whole exponent gives the reciprocal: 2 to the -4th is 1/16 = 0.0625.
  EXPECT_DOUBLE_EQ(FastPower(-2, 4), 0.0625);
  EXPECT_DOUBLE_EQ(FastPower(5, 0), 0);
  EXPECT_EQ(FloorToInt(-1.5L), -2);
  EXPECT_EQ(FloorToInt(1.5L), 1);
  // Exact halves go to the even neighbour, so 2.5 falls to 2 while 3.5 rises to 4.
  EXPECT_EQ(ClampRound(2.5L), 2);
  EXPECT_EQ(ClampRound(3.5L), 4);
  // Values that no int32 can hold have fixed results: NaN becomes 0, and numbers that are too
  // large stop at the nearer end of the range. A plain C++ cast would be undefined for all three.
  EXPECT_EQ(ClampTrunc(NAN), 0);
  EXPECT_EQ(ClampTrunc(1e300L), INT32_MAX);
  EXPECT_EQ(ClampTrunc(-1e300L), INT32_MIN);
}

TEST(Helpers, FitSizeToBox) {
  struct Case {
    int32_t w, h, bw, bh, ew, eh;
  };
  // One scale serves both sides, and fractions are cut off: 800x600 in 595x842 scales by 0.74375,
  // so the height 446.25 becomes 446. Small images are enlarged too, as 10x10 to 595x595 shows. A
  // side never drops to 0: 1000x1 in a 10x10 box would be 0.01 high and is given 1.
  const Case cases[] = {
      {1000, 500, 612, 792, 611, 305},  // the scale rounds down: the filling side comes out one short
      {800, 600, 612, 792, 612, 459}, {1000, 1, 10, 10, 10, 1}, {800, 600, 595, 842, 595, 446},
      {16, 2, 595, 842, 595, 74},     {10, 10, 595, 842, 595, 595},
  };
  for (const auto& c : cases) {
    int32_t ow = -7, oh = -7;
    ASSERT_TRUE(FitSizeToBox(c.w, c.h, c.bw, c.bh, ow, oh));
    EXPECT_EQ(ow, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(oh, c.eh) << c.w << "x" << c.h;
  }
  int32_t ow = -7, oh = -7;
  // A source side of zero or less is refused, and the outputs keep the -7 they held before the
  // call.
  EXPECT_FALSE(FitSizeToBox(0, 10, 100, 100, ow, oh));
  EXPECT_FALSE(FitSizeToBox(10, -1, 100, 100, ow, oh));
  EXPECT_EQ(ow, -7);
  EXPECT_EQ(oh, -7);
}

TEST(Helpers, FloatToDotText) {
  // Text carries at most 15 significant digits, so 2/3 ends in a rounded 7. A number with 15
  // integer digits is still written out, while 1e15, which has 16, switches to exponent form.
  // Small values switch as well: 1e-5 is written out but 1.5e-7 is not. The exponent has neither a
  // plus sign nor padding.
  const std::pair<long double, const char*> cases[] = {
      {1.5L, "1.5"},      {595, "595"},     {0, "0"},       {-1, "-1"},          {1e15L, "1E15"},
      {1.5e20L, "1.5E20"}, {1e-5L, "0.00001"}, {1.5e-7L, "1.5E-7"}, {0.1L, "0.1"}, {-0.25L, "-0.25"},
      {123456789012345.0L, "123456789012345"}, {2.0L / 3.0L, "0.666666666666667"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FloatToDotText(value), text);
}

TEST(Helpers, NumberTextIgnoresTheCLocaleAndFollowsTheSeparator) {
  // Whatever the process locale says, the library's own separator rules.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The string returned by setlocale may be overwritten by the next call, so the name is copied
  // before the locale changes.
  const std::string saved = old ? old : "C";
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "scripts/install-deps generates this locale";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // Proves that the locale really took effect. Without this check the expectations below would
  // also pass under the plain "C" locale and show nothing.
  ASSERT_STREQ(probe, "1,5");  // the C library now writes decimal commas
  EXPECT_EQ(FloatToDotText(1.5L), "1.5");
  // The parser takes a comma or a dot as the decimal mark, whichever separator is set. The whole
  // text has to be a number: "1.2.3" yields the default rather than 1.2, though blanks around a
  // number are accepted.
  EXPECT_EQ(StrToFloatDefSep("2,5", 0), 2.5L);
  EXPECT_EQ(StrToFloatDefSep("2.5", 0), 2.5L);
  EXPECT_EQ(StrToFloatDefSep("abc", 7), 7.0L);
  EXPECT_EQ(StrToFloatDefSep(" -3.25e1 ", 0), -32.5L);
  EXPECT_EQ(StrToFloatDefSep("", 4), 4.0L);
  EXPECT_EQ(StrToFloatDefSep("1.2.3", 4), 4.0L);
  SetDecimalSeparator(',');
  EXPECT_EQ(FloatToDotText(1.5L), "1.5");
  EXPECT_EQ(StrToFloatDefSep("2,5", 0), 2.5L);
  EXPECT_EQ(StrToFloatDefSep("2.5", 0), 2.5L);
  EXPECT_EQ(StrToFloatDefSep(u"0,75", 0), 0.75L);
  // The separator is shared by the whole process, so it has to go back to a dot before other
  // number tests run.
  SetDecimalSeparator('.');
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Helpers, ColoursAndBooleansAsText) {
  TRGB c{1, 2, 3};
  TextToRGB(" 10, 20 ,30", c);
  EXPECT_EQ(c, CreateRGB(10, 20, 30));
  TextToRGB("7", c);  // missing fields keep their bytes
  EXPECT_EQ(c, CreateRGB(7, 20, 30));
  TextToRGB(u"300,x,5,9", c);  // low 8 bits; unreadable field is 0; a fourth field is ignored
  EXPECT_EQ(c, CreateRGB(44, 0, 5));
  // Red sits in the highest of the three bytes: 0xFF0001 is red 255, green 0, blue 1.
  EXPECT_EQ(RGBToText(0xFF0001), "255,0,1");
  EXPECT_EQ(RGBToTextW(0x0A141E), u"10,20,30");
  EXPECT_TRUE(TextToBool("true"));
  EXPECT_TRUE(TextToBool(u"t"));
  EXPECT_TRUE(TextToBool("1"));
  EXPECT_FALSE(TextToBool("yes"));
  EXPECT_FALSE(TextToBool(""));
  EXPECT_EQ(BoolToText(true), "1");
  EXPECT_EQ(BoolToTextW(false), u"0");
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows;
  // joined up, the "c" would become part of the escape.
  EXPECT_EQ(RemoveControlChars(std::string("a\tb\x7f" "c\n")), "abc");
  // The scheme is matched without regard to case, and 0 stands for a scheme that is not
  // recognised.
  EXPECT_EQ(UrlKind("HTTPS://x"), 2);
  EXPECT_EQ(UrlKind("http://x"), 1);
  EXPECT_EQ(UrlKind(u"Ftp://x"), 3);
  EXPECT_EQ(UrlKind("file://x"), 0);
}

TEST(Helpers, StringWrappersAndUtf) {
  EXPECT_EQ(TrimA("  a b \t"), "a b");
  // Only ASCII letters change; the two UTF-8 bytes of the accented letter must come through
  // intact.
  EXPECT_EQ(UpperCaseA("abc\xC3\xA9"), "ABC\xC3\xA9");
  // Positions count from 1, so (2, 3) takes "bcd". A start of 0 acts like 1, a count past the end
  // is cut, and a start past the end gives an empty string.
  EXPECT_EQ(CopyA("abcdef", 2, 3), "bcd");
  EXPECT_EQ(CopyA("abc", 0, 10), "abc");
  EXPECT_EQ(CopyA("abc", 5, 1), "");
  EXPECT_EQ(IntToHexA(255, 4), "00FF");
  // The text searched for comes first. The result counts from 1, which leaves 0 free to mean "not
  // found".
  EXPECT_EQ(PosA("cd", "abcde"), 3);
  EXPECT_EQ(PosA("x", "abc"), 0);
  // A leading dollar sign marks hexadecimal: $1F is 31. Trailing characters that are not digits
  // make the whole text invalid, so "12a" gives the default and not 12.
  EXPECT_EQ(StrToIntDefA("$1F", 0), 31);
  EXPECT_EQ(StrToIntDefA("12a", -1), -1);
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00E9\U0001F600"));
  EXPECT_EQ(Utf16ToUtf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");  // a cut sequence
  // Each of the two bad bytes gets its own replacement character, rather than one for the pair.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
}

TEST(Helpers, FileNames) {
  EXPECT_EQ(ExtractLowerExt("C:\\dir\\B.JPG", false), "jpg");
  EXPECT_EQ(ExtractLowerExt("/dir/B.JPG", true), ".jpg");
  // A dot in a folder name is no extension; only the part after the last separator counts.
  EXPECT_EQ(ExtractLowerExt("/dir.d/name", true), "");
  EXPECT_EQ(ExtractLowerExt(u"x.Tiff", false), u"tiff");
  EXPECT_EQ(ExtractFilePathW("/a/b/c.png"), "/a/b/");
  // A backslash counts as a separator too, even on a POSIX system, and the separator stays at the
  // end of the path.
  EXPECT_EQ(ExtractFilePathW("a\\c.png"), "a\\");
  EXPECT_EQ(ExtractFileNameW("/a/b/c.png"), "c.png");
  EXPECT_EQ(ExtractFileNameW("c.png"), "c.png");
  testutil::TempDir dir;
  testutil::WriteFileBytes(dir.File("f.bin"), std::string("x"));
  EXPECT_TRUE(FileExistsW(dir.File("f.bin")));
  EXPECT_FALSE(FileExistsW(dir.Path().string()));
  EXPECT_FALSE(FileExistsW(dir.File("missing")));
  EXPECT_FALSE(FileExistsW(""));
  EXPECT_EQ(WideFileOpen(dir.Path().string(), fmOpenRead), -1);  // a folder is not a file
  EXPECT_EQ(WideFileOpen(dir.File("f.bin"), 3), -1);              // invalid access
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  EXPECT_EQ(WideFileOpen(dir.File("pipe"), fmOpenRead), -1);      // a pipe with no writer must not block
  const int fd = WideFileOpen(dir.File("f.bin"), fmOpenRead);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 1);  // a regular file reads normally (blocking mode restored)
  ::close(fd);
  EXPECT_EQ(WideFileOpen(dir.File("f.bin"), 0x50), -1);           // invalid sharing
}

TEST(Helpers, MemoryBlocks) {
  void* p = AutoAllocMem(1 << 20);
  ASSERT_NE(p, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(p);
  bool zero = true;
  for (size_t i = 0; i < (1u << 20); ++i) zero = zero && bytes[i] == 0;
  EXPECT_TRUE(zero);
  // The pointer is passed by reference and set to null, so the variable cannot be left dangling.
  AutoFreeMem(p);
  EXPECT_EQ(p, nullptr);
  // The cast comes before the addition, so the sum is formed in size_t.
  EXPECT_EQ(AutoAllocMem(size_t(IEMaxBlockSize) + 1), nullptr);
  EXPECT_GT(QueryPhysicalMemory(false), 0);
  EXPECT_GT(QueryPhysicalMemory(true), 0);
  EXPECT_LE(QueryPhysicalMemory(true), QueryPhysicalMemory(false));
}

TEST(Helpers, QuickSortItems) {
  int compares = 0, swaps = 0;
  // The arguments are the item count, the swap callback and the compare callback. Each callback
  // gets indexes, so the sorter never sees the items. With no items neither one may be called.
  QuickSortItems(0, [&](int32_t, int32_t) { ++swaps; }, [&](int32_t, int32_t) { return ++compares, 0; });
  EXPECT_EQ(compares + swaps, 0);
  std::vector<std::pair<int32_t, int32_t>> swapped;
  // A single item is still compared with itself twice and swapped with itself once. Callbacks
  // therefore have to tolerate equal indexes; a swap built on XOR, for instance, would wipe the
  // item.
  QuickSortItems(
      1, [&](int32_t i, int32_t j) { swapped.push_back({i, j}); },
      [&](int32_t i, int32_t j) {
        EXPECT_EQ(i, 0);
        EXPECT_EQ(j, 0);
        return ++compares, 0;
      });
  EXPECT_EQ(compares, 2);
  EXPECT_EQ(swapped, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));

  std::vector<int> v;
  uint32_t seed = 12345;
  // A fixed seed makes the same list on every run, and 500 values drawn from 0 to 49 guarantee
  // many duplicates. The shift drops the low bits, which repeat quickly in a generator of this
  // kind.
  for (int i = 0; i < 500; ++i) v.push_back(int((seed = seed * 1103515245u + 12345u) >> 16) % 50);
  auto sorted = v;
  std::sort(sorted.begin(), sorted.end());
  QuickSortItems(int32_t(v.size()), [&](int32_t i, int32_t j) { std::swap(v[size_t(i)], v[size_t(j)]); },
                 [&](int32_t i, int32_t j) { return v[size_t(i)] - v[size_t(j)]; });
  EXPECT_EQ(v, sorted);

  // A comparer that contradicts itself must not run off the collection or loop forever.
  std::vector<int> w(20, 0);
  // Access through at() turns an index outside the 20 items into an exception, so a run past
  // either end fails the test instead of silently touching other memory.
  QuickSortItems(20, [&](int32_t i, int32_t j) { std::swap(w.at(size_t(i)), w.at(size_t(j))); },
                 [](int32_t, int32_t) { return -1; });
  QuickSortItems(20, [&](int32_t i, int32_t j) { std::swap(w.at(size_t(i)), w.at(size_t(j))); },
                 [](int32_t, int32_t) { return 1; });
}

TEST(Helpers, FloatToRational) {
  struct Case {
    double value, precision;
    int32_t num, den;
  };
  // The fraction grows one continued-fraction step at a time and stops once it is within the
  // precision: pi gives 22/7 at 1e-2 but 355/113 at 1e-6. The sign is carried by the numerator.
  // Extremely large or small values, infinity included, are capped with 999999999 on one side and
  // 1 on the other, and NaN becomes 0/1, so the denominator is never 0.
  const Case cases[] = {
      {0.5, 1e-6, 1, 2},
      {-0.75, 1e-6, -3, 4},
      {1.0 / 3.0, 1e-9, 1, 3},
      {3.14159265358979, 1e-6, 355, 113},     // 333/106 is off by 8e-5, 355/113 by 3e-7
      {3.14159265358979, 1e-2, 22, 7},
      {2.0, 1e-6, 2, 1},
      {-7.0, 1e-6, -7, 1},
      {0.0, 1e-6, 0, 1},
      {1e-20, 1e-6, 1, 999999999},
      {-1e-20, 1e-6, -1, 999999999},
      {1e20, 1e-6, 999999999, 1},
      {-1e20, 1e-6, -999999999, 1},
      {1.25, 1e-9, 5, 4},
      {0.1, 0, 1, 10},                        // no precision: the expansion ends where it is exact
      {std::nan(""), 1e-6, 0, 1},
      {std::numeric_limits<double>::infinity(), 1e-6, 999999999, 1},
      // Beyond 32 bits no convergent fits: the nearest numerator the range holds.
      {3e9 + 0.5, 1e-6, INT32_MAX, 1},
      {-3e9 - 0.5, 1e-6, INT32_MIN, 1},
  };
  for (const auto& c : cases) {
    int32_t n = -12345, d = -12345;
    FloatToRational(c.value, c.precision, n, d);
    EXPECT_EQ(n, c.num) << c.value;
    EXPECT_EQ(d, c.den) << c.value;
  }
  // An irrational value with an impossible precision stops at the last 32-bit convergent.
  int32_t n = 0, d = 0;
  FloatToRational(std::sqrt(2.0), 0, n, d);
  EXPECT_GT(d, 100000000);
  // A convergent with denominator d is off by less than 1/d², so a denominator above 10^8 puts the
  // error below 1e-16, well inside this tolerance.
  EXPECT_NEAR(double(n) / d, std::sqrt(2.0), 1e-15);
  FloatToRational(1e-12, 1e-20, n, d);  // the first term's denominator does not fit: the nearest integer
  EXPECT_EQ(n, 0);
  EXPECT_EQ(d, 1);
}

TEST(Helpers, SameGUIDAndCopyList) {
  uint8_t a[16], b[16];
  // Multiples of 17 run from 0x00 to 0xFF, so all sixteen bytes differ.
  for (int i = 0; i < 16; ++i) a[i] = b[i] = uint8_t(i * 17);
  EXPECT_TRUE(SameGUID(a, b));
  for (int i : {0, 7, 15}) {
    // Flips one bit in the first, a middle and the last byte in turn, so a comparison that skips
    // either end is noticed. The second XOR restores the byte for the next round.
    b[i] ^= 1;
    EXPECT_FALSE(SameGUID(a, b)) << i;
    b[i] ^= 1;
  }
  std::vector<void*> src{a, b, nullptr, a};
  std::vector<void*> dst{b, b, b, b, b, b};
  // The destination is replaced, not merely overwritten: its six entries shrink to four, and null
  // and repeated pointers are kept in order.
  CopyList(src, dst);
  EXPECT_EQ(dst, src);
  CopyList(std::vector<void*>{}, dst);
  EXPECT_TRUE(dst.empty());
}

TEST(Helpers, StrNewAAndMemoryBlocks) {
  EXPECT_EQ(StrNewA(nullptr), nullptr);
  const char text[] = "caf\xC3\xA9";
  auto copy = StrNewA(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), text);
  EXPECT_STREQ(copy.get(), text);
  // An empty string still gets a block holding its terminator; only a null input gives a null
  // result.
  EXPECT_STREQ(StrNewA("").get(), "");

  void* p = GlobalAllocZero(4096);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::all_of(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + 4096, [](uint8_t v) { return v == 0; }));
  GlobalFreeAndNil(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(GlobalAllocZero(size_t(IEMaxBlockSize) + 1), nullptr);

  // The pointer starts as a non-null dummy, so a null after the failing call below must have been
  // stored by TryGetMem itself.
  void* q = reinterpret_cast<void*>(uintptr_t(1));
  TryGetMem(q, 100);
  ASSERT_NE(q, nullptr);
  // Index 99 is the last of the 100 bytes, which shows that the clearing reaches the end of the
  // block.
  EXPECT_EQ(static_cast<uint8_t*>(q)[99], 0);
  std::free(q);
  q = reinterpret_cast<void*>(uintptr_t(1));
  TryGetMem(q, size_t(-1) / 2);  // never raises: nullptr instead
  EXPECT_EQ(q, nullptr);
}

TEST(Helpers, FloatToStrFW) {
  struct Case {
    long double value;
    TFloatFormat format;
    int32_t precision, digits;
    const char* expected;
  };
  // Precision limits the significant digits. The last number sets the decimals in the fixed,
  // number and currency formats, but the minimum exponent digits in the general and exponent ones:
  // 1.5e20 with 4 gives E0020. 1234.5 at precision 3 has more integer digits than allowed, so it
  // becomes 1.23E3. A value that rounds to zero loses its minus sign, and the currency format adds
  // no symbol.
  const Case cases[] = {
      {1234.5, ffGeneral, 15, 0, "1234.5"},
      {1234.5, ffGeneral, 3, 0, "1.23E3"},
      {0.000012345, ffGeneral, 15, 0, "0.000012345"},
      {0.0000012345, ffGeneral, 15, 0, "1.2345E-6"},
      {1.5e20, ffGeneral, 15, 4, "1.5E0020"},
      {-0.1, ffGeneral, 15, 0, "-0.1"},
      {100, ffGeneral, 15, 0, "100"},
      {0, ffGeneral, 15, 0, "0"},
      {2.0 / 3.0, ffGeneral, 4, 0, "0.6667"},
      {1234.5, ffExponent, 4, 2, "1.235E+03"},
      {-0.00123, ffExponent, 3, 0, "-1.23E-3"},
      {0, ffExponent, 4, 2, "0.000E+00"},
      {7, ffExponent, 1, 1, "7E+0"},
      {3.14159, ffFixed, 15, 2, "3.14"},
      {3.14159, ffFixed, 3, 4, "3.1400"},     // three significant digits, then padded
      {0.125, ffFixed, 15, 2, "0.13"},        // decimal half rounds up
      {-0.001, ffFixed, 15, 2, "0.00"},
      {99.995, ffFixed, 15, 2, "100.00"},
      {5, ffFixed, 15, 0, "5"},
      {123456, ffFixed, 4, 2, "1.235E5"},     // more integer digits than the precision
      {1234567.891, ffNumber, 15, 2, "1,234,567.89"},
      {-999, ffNumber, 15, 1, "-999.0"},
      {1000, ffCurrency, 15, 0, "1,000"},
      {std::numeric_limits<double>::quiet_NaN(), ffFixed, 15, 2, "NAN"},
      {-std::numeric_limits<double>::infinity(), ffGeneral, 15, 2, "-INF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrFW(c.value, c.format, c.precision, c.digits), c.expected)
        << double(c.value) << " format " << c.format << " " << c.precision << " " << c.digits;
  // The library's decimal separator, never the C locale's.
  const char old = GetDecimalSeparator();
  SetDecimalSeparator(',');
  // With a comma as decimal mark, the grouping mark changes to a dot, so the two never coincide.
  EXPECT_EQ(FloatToStrFW(1234567.5, ffNumber, 15, 1), "1.234.567,5");
  EXPECT_EQ(FloatToStrFW(1.5, ffGeneral, 15, 0), "1,5");
  SetDecimalSeparator(old);
}

// Each creation disposition against a missing and an existing file: whether it opens, whether the
// old content survives, and the error of a refusal.
TEST(Helpers, WideCreateFileDispositions) {
  struct Case {
    const char* name;
    uint32_t creation;
    bool existing;
    int error;        // 0: opens
    bool keepsData;   // an existing file's bytes survive
  };
  const Case cases[] = {
      {"CREATE_NEW, missing", CREATE_NEW, false, 0, false},
      {"CREATE_NEW, existing", CREATE_NEW, true, EEXIST, true},
      {"CREATE_ALWAYS, missing", CREATE_ALWAYS, false, 0, false},
      {"CREATE_ALWAYS, existing", CREATE_ALWAYS, true, 0, false},
      {"OPEN_EXISTING, missing", OPEN_EXISTING, false, ENOENT, false},
      {"OPEN_EXISTING, existing", OPEN_EXISTING, true, 0, true},
      {"OPEN_ALWAYS, missing", OPEN_ALWAYS, false, 0, false},
      {"OPEN_ALWAYS, existing", OPEN_ALWAYS, true, 0, true},
      {"TRUNCATE_EXISTING, missing", TRUNCATE_EXISTING, false, ENOENT, false},
      {"TRUNCATE_EXISTING, existing", TRUNCATE_EXISTING, true, 0, false},
      {"invalid disposition", 9, true, EINVAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string name = dir.File("f.bin");
    if (c.existing) testutil::WriteFileBytes(name, std::string("abc"));
    // Cleared so that an error code left by an earlier call cannot pass for the one expected here.
    errno = 0;
    const int fd = WideCreateFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, c.creation,
                                  FILE_ATTRIBUTE_NORMAL, 0);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    } else {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "z", 1), 1);  // read and write access
      EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
      char buf[4] = {};
      // The "z" was written over the first byte. If the old "abc" survived, the file is now "zbc"
      // and 3 bytes come back; if it was emptied or new, only the "z" does.
      EXPECT_EQ(::read(fd, buf, 4), c.existing && c.keepsData ? 3 : 1);
      ::close(fd);
    }
    if (c.existing) {
      std::ifstream f(name, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The first byte is skipped for kept files because it is "z" after a successful open but
      // still "a" after a refusal; "bc" is what both have in common.
      EXPECT_EQ(c.keepsData ? data.substr(1) : data, c.keepsData ? "bc" : "z");
    }
  }
}

TEST(Helpers, WideCreateFileAccessAndFlags) {
  testutil::TempDir dir;
  const std::string name = dir.File("f.bin");
  testutil::WriteFileBytes(name, std::string("abc"));
  // Read-only access cannot write; write-only access cannot read; emptying needs write access.
  int fd = WideCreateFile(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "z", 1), -1);
  ::close(fd);
  fd = WideCreateFile(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), -1);
  ::close(fd);
  errno = 0;
  EXPECT_EQ(WideCreateFile(name, GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, 0), -1);
  // The refusal has to come before any emptying, as this access right does not allow changing the
  // file.
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(FileExistsW(name));
  // Delete-on-close: the name is gone at once, the open file still works.
  const std::string temp = dir.File("t.tmp");
  fd = WideCreateFile(temp, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                      FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY, 0);
  ASSERT_GE(fd, 0);
  // The name has already gone while the descriptor is open, so nothing else can open the file by
  // name from here on.
  EXPECT_FALSE(FileExistsW(temp));
  EXPECT_EQ(::write(fd, "xy", 2), 2);
  ::close(fd);
  // A new read-only file.
  const std::string ro = dir.File("ro.bin");
  // Write access is asked for together with the read-only attribute and must still succeed: on
  // POSIX, the permission bits of a file being created do not restrict the descriptor that creates
  // it.
  fd = WideCreateFile(ro, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, 0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st{};
  ASSERT_EQ(::stat(ro.c_str(), &st), 0);
  // The mask 0222 covers the write bits of owner, group and others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // Folders and pipes are refused without blocking.
  errno = 0;
  EXPECT_EQ(WideCreateFile(dir.Path().string(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0), -1);
  EXPECT_EQ(errno, EISDIR);
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  EXPECT_EQ(WideCreateFile(dir.File("pipe"), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, 0), -1);
}
