#include "imaging/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imaging/startup.h"
#include "imaging/streams.h"
#include "testutil.h"

TEST(TIEByteArray, GrowsGeometricallyAndKeepsTheBytes) {
  TIEByteArray a(16);
  EXPECT_EQ(a.Reserved(), 16);
  for (int i = 0; i < 20; ++i) {
    a.AddByte(uint8_t(i));
    if (i == 16) {
      EXPECT_EQ(a.Reserved(), 33);  // 17 + one block
    }
  }
  ASSERT_EQ(a.Size(), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a.Data()[i], i);
  // A byte at a time: the reserve at least doubles, so a million bytes need few reallocations.
  int32_t grows = 0, last = a.Reserved();
  for (int i = 0; i < 1000000; ++i) {
    a.AddByte(uint8_t(i));
    if (a.Reserved() != last) ++grows;
    last = a.Reserved();
  }
  EXPECT_LT(grows, 20);
  EXPECT_EQ(a.Data()[20 + 999999], uint8_t(999999));
  // Shrinking below the reserve minus a block gives back memory and keeps the head.
  a.SetSize(10);
  EXPECT_EQ(a.Reserved(), 26);
  EXPECT_EQ(a.Data()[9], 9);
  a.SetSize(12);
  EXPECT_EQ(a.Data()[11], 0);  // new bytes are zero
  EXPECT_THROW(a.SetSize(-1), std::length_error);
  a.Clear();
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(a.Reserved(), 16);
}

TEST(TIEByteArray, AppendFromStreamKeepsOnlyTheBytesRead) {
  TMemoryStream m;
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  m.Write(bytes, 5);
  m.SetPosition(0);
  TIEByteArray a(4);
  a.AddByte(9);
  EXPECT_EQ(a.AppendFromStream(m, 3), 3);
  EXPECT_EQ(a.AppendFromStream(m, 100), 2);
  ASSERT_EQ(a.Size(), 6);
  EXPECT_EQ(a.Data()[0], 9);
  EXPECT_EQ(a.Data()[5], 5);
  EXPECT_EQ(a.AppendFromStream(m, 10), 0);
  EXPECT_EQ(a.Size(), 6);
}

TEST(THash1, ChainsKeysOfOneBucketAndKeepsTheirValues) {
  THash1 h(3);
  EXPECT_EQ(h.Hdim(), 8);
  EXPECT_FALSE(h.IterateBegin());  // empty table
  int32_t p1 = -1;
  THash1Item* p2 = reinterpret_cast<THash1Item*>(uintptr_t(8));
  ASSERT_TRUE(h.Insert2(1, p1, p2));
  EXPECT_EQ(p1, 1);
  EXPECT_EQ(p2, nullptr);  // held directly
  h.SetValue(p1, p2, 100);
  // A second key of the bucket: the first key moves into the chain with its value.
  ASSERT_TRUE(h.Insert2(9, p1, p2));
  EXPECT_EQ(p1, 1);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(p2->key, 9);
  h.SetValue(p1, p2, 900);
  THash1Item* item17 = nullptr;
  ASSERT_TRUE(h.Insert2(17, p1, item17));
  h.SetValue(p1, item17, 1700);
  EXPECT_EQ(h.nkeys, 3);
  EXPECT_FALSE(h.Insert(9));
  EXPECT_FALSE(h.Insert(1));
  EXPECT_EQ(h.nkeys, 3);
  for (int32_t k : {1, 9, 17}) EXPECT_TRUE(h.KeyPresent(k)) << k;
  for (int32_t k : {25, 2, 0, -7}) EXPECT_FALSE(h.KeyPresent(k)) << k;
  EXPECT_EQ(h.GetValue(1, item17), 1700);
  EXPECT_EQ(h.GetValue(1, p2), 900);

  // Negative keys fall into the bucket of their low bits.
  ASSERT_TRUE(h.Insert2(-1, p1, p2));
  EXPECT_EQ(p1, 7);
  h.SetValue(p1, p2, -5);
  ASSERT_TRUE(h.Insert(4));

  // Buckets in index order; the chain of bucket 1 from its first item (the old direct key).
  std::vector<int32_t> values;
  for (bool more = h.IterateBegin(); more; more = h.IterateNext()) values.push_back(h.IterateGetValue());
  EXPECT_EQ(values, (std::vector<int32_t>{100, 900, 1700, 0, -5}));
  EXPECT_FALSE(h.IterateNext());
}

TEST(THash1, CountsAgainstAReferenceSet) {
  // Counting colours the way the image processor does: a table of ~4000 random keys.
  THash1 h(8);
  std::map<int32_t, int32_t> ref;
  uint32_t seed = 7;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int32_t key = int32_t(seed >> 20);
    int32_t p1;
    THash1Item* p2;
    if (!h.Insert2(key, p1, p2)) {
      EXPECT_TRUE(h.KeyPresent(key));
      continue;
    }
    h.SetValue(p1, p2, key * 3);
    ref[key] = key * 3;
  }
  EXPECT_EQ(h.nkeys, int32_t(ref.size()));
  int64_t sum = 0, refSum = 0;
  int32_t count = 0;
  for (bool more = h.IterateBegin(); more; more = h.IterateNext(), ++count) sum += h.IterateGetValue();
  for (const auto& kv : ref) refSum += kv.second;
  EXPECT_EQ(count, h.nkeys);
  EXPECT_EQ(sum, refSum);
  EXPECT_THROW(THash1(-1), std::invalid_argument);
  EXPECT_THROW(THash1(25), std::invalid_argument);
  THash1 one(0);  // a single bucket: everything chains
  for (int32_t k = 0; k < 5; ++k) EXPECT_TRUE(one.Insert(k * 1000));
  EXPECT_TRUE(one.KeyPresent(4000));
}

TEST(TIEWorkBitmap, RowsBottomUpAndTypedElements) {
  TIEWorkBitmap w(5, 3, 24);
  ASSERT_NE(w.Bits(), nullptr);
  EXPECT_EQ(w.RowLen(), 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.Bits()) % 64, 0u);
  EXPECT_EQ(w.ScanLine(0), w.Bits() + 2 * 16);  // the top row is the last of the block
  EXPECT_EQ(w.ScanLine(2), w.Bits());
  *w.GetPRGB(1, 4) = CreateRGB(1, 2, 3);
  EXPECT_EQ(w.Bits()[16 + 12], 3);  // blue first
  EXPECT_EQ(w.Bits()[16 + 14], 1);
  uint8_t* bits = w.Bits();
  EXPECT_TRUE(w.AllocateBits(5, 3, 24));  // same size: same bits, content kept
  EXPECT_EQ(w.Bits(), bits);
  EXPECT_EQ(w.GetPRGB(1, 4)->r, 1);

  struct Case {
    int32_t bits;
    int32_t elementSize;
  };
  for (const Case c : {Case{8, 1}, Case{32, 4}, Case{64, 8}}) {
    ASSERT_TRUE(w.AllocateBits(3, 2, c.bits));
    EXPECT_EQ(w.RowLen(), (3 * c.bits + 31) / 32 * 4);
    EXPECT_EQ(w.GetPByte(1, 2), w.Bits() + 2);
    if (c.elementSize == 4) {
      *w.GetPSingle(0, 1) = 0.5f;
      EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPInteger(0, 1)), w.ScanLine(0) + 4);
      EXPECT_EQ(*w.GetPSingle(0, 1), 0.5f);
    }
    if (c.elementSize == 8) {
      *w.GetPDouble(0, 2) = 0.25;
      EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPDouble(0, 2)), w.ScanLine(0) + 16);
      EXPECT_EQ(*w.GetPDouble(0, 2), 0.25);
    }
  }
  ASSERT_TRUE(w.AllocateBits(10, 2, 1));
  EXPECT_EQ(w.ScanLine(0)[0], 0);  // new bits are zero
  w.SetBit(0, 0, true);
  w.SetBit(0, 9, true);
  w.SetBit(1, 3, true);
  EXPECT_EQ(w.ScanLine(0)[0], 0x80);
  EXPECT_EQ(w.ScanLine(0)[1], 0x40);
  EXPECT_EQ(w.ScanLine(1)[0], 0x10);
  w.SetBit(0, 0, false);
  EXPECT_EQ(w.ScanLine(0)[0], 0);

  EXPECT_FALSE(w.AllocateBits(0, 5, 8));
  EXPECT_EQ(w.Bits(), nullptr);
  EXPECT_EQ(w.Width(), 0);
  EXPECT_FALSE(w.AllocateBits(1 << 30, 1 << 30, 8));  // beyond the library's limit
  TIEWorkBitmap empty(0, 0, 8);
  EXPECT_EQ(empty.Bits(), nullptr);
}

TEST(TIEThreadPool, JoinsEveryWorkerAndPassesOnTheirFailure) {
  std::atomic<int32_t> done{0};
  std::vector<int32_t> results(8, 0);
  {
    TIEThreadPool pool;
    for (int32_t i = 0; i < 8; ++i)
      pool.Add([&, i] {
        results[size_t(i)] = i * i;
        done.fetch_add(1);
      });
    EXPECT_EQ(pool.Count(), 8);
    pool.Join();
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(done.load(), 8);  // every worker ended before Join returned
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(results[size_t(i)], i * i);

    pool.Add([] { throw std::runtime_error("first"); });
    pool.Add([&] { done.fetch_add(1); });
    EXPECT_THROW(pool.Join(), std::runtime_error);
    EXPECT_EQ(done.load(), 9);
    pool.Join();  // the failure was handed out once
    pool.Add([&] { done.fetch_add(1); });
  }  // the destructor joins
  EXPECT_EQ(done.load(), 10);
}

// Physical cores from a system's topology, on topologies written at test time: two logical
// processors per core count once, cores of different packages, dies or clusters are different
// cores, and the cpuinfo text is read when the topology folders say nothing.
TEST(ProcessorCoreCount, CountsPhysicalCores) {
  struct Cpu {
    int package, die, core;  // die -1: no die_id file
    int cluster = -1;        // -1: no cluster_id file
  };
  struct Case {
    const char* name;
    std::vector<Cpu> sysfs;
    std::string cpuinfo;
    int32_t cores;
  };
  const std::string twoByTwo =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n";
  const Case cases[] = {
      {"two threads a core", {{0, -1, 0}, {0, -1, 1}, {0, -1, 0}, {0, -1, 1}}, "", 2},
      {"one thread a core", {{0, -1, 0}, {0, -1, 1}, {0, -1, 2}}, "", 3},
      {"two packages with the same core numbers", {{0, -1, 0}, {1, -1, 0}, {0, -1, 0}, {1, -1, 0}}, "", 2},
      {"two dies of one package", {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}}, "", 4},
      // Core numbers that start again in each cluster, as on machines with big and little cores.
      {"two clusters numbering their cores alike",
       {{0, -1, 0, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}, {0, -1, 1, 1}}, "", 4},
      {"clusters in two dies", {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 1}}, "", 4},
      {"an offline processor", {{0, -1, 0}, {0, -1, 1}, {0, -1, 5}}, "", 2},
      {"no topology: cpuinfo pairs", {}, twoByTwo, 2},
      {"cpuinfo of two packages", {},
       "processor : 0\nphysical id : 0\ncore id : 0\n\nprocessor : 1\nphysical id : 1\ncore id : 0\n", 2},
      {"nothing tells", {}, "processor : 0\nmodel name : x\n\nprocessor : 1\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::filesystem::path sys = dir.Path() / "cpu";
    std::filesystem::create_directories(sys / "cpufreq");  // not a processor folder
    for (size_t i = 0; i < c.sysfs.size(); ++i) {
      const std::filesystem::path t = sys / ("cpu" + std::to_string(i)) / "topology";
      std::filesystem::create_directories(t);
      std::ofstream(t / "core_id") << c.sysfs[i].core << "\n";
      std::ofstream(t / "physical_package_id") << c.sysfs[i].package << "\n";
      if (c.sysfs[i].die >= 0) std::ofstream(t / "die_id") << c.sysfs[i].die << "\n";
      if (c.sysfs[i].cluster >= 0) std::ofstream(t / "cluster_id") << c.sysfs[i].cluster << "\n";
      if (c.sysfs[i].core == 5) std::ofstream(t.parent_path() / "online") << "0\n";
    }
    const std::string cpuinfo = dir.File("cpuinfo");
    std::ofstream(cpuinfo) << c.cpuinfo;
    EXPECT_EQ(CountPhysicalCores(sys.string(), cpuinfo), c.cores);
  }
  EXPECT_EQ(CountPhysicalCores("/nonexistent-folder", "/nonexistent-file"), 0);
  // This machine: at least one core, and no more cores than logical processors.
  EXPECT_GE(ProcessorCoreCount(), 1);
  if (std::thread::hardware_concurrency() > 0) {
    EXPECT_LE(ProcessorCoreCount(), int32_t(std::thread::hardware_concurrency()));
  }
}
