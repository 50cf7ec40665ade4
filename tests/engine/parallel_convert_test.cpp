// Pages prepared by worker threads: the documents and files are those of a job prepared on one
// thread, byte for byte; the questions come in source order; a cancel keeps what one thread keeps
// and leaves no thread behind; a page's encoding never depends on the sources read before it.
#include <gtest/gtest.h>

#include <QTimer>
#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "engine/pagefeed.h"
#include "imageio/pdfwriter.h"
#include "pdfjob.h"
#include "platform/messagebox_qt.h"
#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The threads of this process that prepare pages.
int PageThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == TPagePool::kPageThreadName) ++n;
    }
    closedir(d);
  }
  return n;
}

// Answers every question as a user going on would (OK, Yes; Yes to stop on Cancel) and notes
// each with the gauge's value when it was asked.
class GoingOn : public TQuestionAnswerer {
 public:
  explicit GoingOn(TZarnImageManager& M) : m_(M), previous_(SetQuestionAnswerer(this)) {}
  ~GoingOn() override { SetQuestionAnswerer(previous_); }
  TAnswer Answer(const TQuestion& q) override {
    const TprocessDlg* d = m_.ConvertDialog();
    asked.emplace_back(q.text.toStdString(), d ? d->ProgressValue() : -1);
    for (int r : {mrYes, mrOk})
      if (std::find(q.results.begin(), q.results.end(), r) != q.results.end()) return {r, false};
    return {q.closeResult, false};
  }
  std::vector<std::pair<std::string, int>> asked;

 private:
  TZarnImageManager& m_;
  TQuestionAnswerer* previous_;
};

class ParallelConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = PdfClock;
    PdfClock = FixedPdfClock;
    SetApplicationTitle("Test");
    // A mixed job: JPEG (progressive, with a resolution), PNG with alpha and without a resolution,
    // a 1-bit PNG, a grey JPEG, TIFF pages (a three-page file), an animated GIF, a file that is no
    // image, a single-page TIFF.
    const std::string script =
        "import sys\nfrom PIL import Image, ImageDraw\nd = sys.argv[1] + '/'\n"
        "def pic(mode, w, h, seed):\n"
        "    im = Image.new(mode, (w, h))\n"
        "    dr = ImageDraw.Draw(im)\n"
        "    for k in range(12):\n"
        "        c = (seed * 37 + k * 53) % 256\n"
        "        fill = c if mode in ('L', '1') else ((c, 255 - c, (c * 7) % 256) + ((c,) if mode == 'RGBA' else ()))\n"
        "        dr.ellipse([k * w // 14, k * h // 20, w - k * 3, h - k * 2], fill=fill)\n"
        "    return im\n"
        "pic('RGB', 120, 90, 1).save(d + 's1.jpg', quality=90, progressive=True, dpi=(150, 150))\n"
        "pic('RGBA', 100, 80, 2).save(d + 's2.png')\n"
        "pic('1', 130, 70, 3).save(d + 's3.png')\n"
        "pic('L', 90, 60, 4).save(d + 's4.jpg', quality=85)\n"
        "pages = [pic('RGB', 70 + 10 * k, 50, 5 + k) for k in range(3)]\n"
        "pages[0].save(d + 's5.tif', save_all=True, append_images=pages[1:], compression='tiff_lzw')\n"
        "frames = [pic('P', 60, 40, 9 + k) for k in range(2)]\n"
        "frames[0].save(d + 's6.gif', save_all=True, append_images=frames[1:], duration=100)\n"
        "open(d + 's7.jpg', 'wb').write(b'this is no image')\n"
        "pic('RGB', 80, 80, 12).save(d + 's8.tif')\n";
    testutil::WriteFileBytes(dir_.File("make.py"), script);
    const auto r = RunCommand(testutil::SystemPython() + " " + ShellQuote(dir_.File("make.py")) + " " +
                              ShellQuote(dir_.Path().string()));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    for (int k = 1; k <= 8; ++k) {
      const std::string ext = k == 2 || k == 3 ? ".png" : k == 5 || k == 8 ? ".tif" : k == 6 ? ".gif" : ".jpg";
      sources_ << Q(dir_.File("s" + std::to_string(k) + ext));
    }
  }
  void TearDown() override {
    PdfClock = saved_;
    SetApplicationTitle(QString());
  }

  struct Run {
    TConvertReturnInfo result;
    std::vector<std::pair<std::string, int>> asked;
    std::vector<std::vector<uint8_t>> files;  // the bytes of each output, in order (none: empty)
  };

  // Converts the job with Workers threads into the folder Out; OnShown runs when the progress
  // dialog is up.
  Run Convert(int32_t Workers, const std::string& Out, bool OneDocument, int32_t Compression,
              std::function<void(TprocessDlg&)> OnShown = {}) {
    std::filesystem::create_directory(dir_.File(Out));
    TPdfFormatInfo pdf;
    pdf.Compression = Compression;
    pdf.Title = QStringLiteral("Pages");
    TConvertInfo info = PdfJob(dir_.File(Out), sources_, pdf, "out", OneDocument);
    std::vector<std::string> outputs{dir_.File(Out + "/out.pdf")};
    if (!OneDocument) {
      outputs.clear();
      info.DesFiles = QStringList();
      for (int k = 0; k < sources_.size(); ++k) {
        outputs.push_back(dir_.File(Out + "/f" + std::to_string(k) + ".pdf"));
        *info.DesFiles << Q(outputs.back());
      }
      // The later pages of a multipage source.
      for (int p = 1; p < 3; ++p) outputs.push_back(dir_.File(Out + "/f4(" + std::to_string(p) + ").pdf"));
      outputs.push_back(dir_.File(Out + "/f5(1).pdf"));
    }
    TZarnImageManager manager;
    manager.Workers = Workers;
    manager.OnConvertDialogShown = std::move(OnShown);
    GoingOn answers(manager);
    Run run;
    run.result = manager.ConvertImages(info);
    run.asked = answers.asked;
    for (const std::string& f : outputs)
      run.files.push_back(std::filesystem::exists(f) ? testutil::ReadFileBytes(f) : std::vector<uint8_t>());
    return run;
  }

  testutil::TempDir dir_;
  QStringList sources_;
  TPdfClock saved_ = nullptr;
};

struct JobCase {
  const char* name;
  bool oneDocument;
  int32_t compression;
};

class ParallelJobs : public ParallelConvert, public ::testing::WithParamInterface<JobCase> {};

TEST_P(ParallelJobs, FourWorkersWriteWhatOneWrites) {
  const JobCase& c = GetParam();
  const Run one = Convert(1, "one", c.oneDocument, c.compression);
  const Run four = Convert(4, "four", c.oneDocument, c.compression);
  // Ten pages (the file that is no image is reported and skipped).
  if (c.oneDocument) {
    EXPECT_EQ(testutil::QpdfCheck(dir_.File("one/out.pdf")), "");
    EXPECT_EQ(RunCommand("qpdf --show-npages " + ShellQuote(dir_.File("one/out.pdf"))).Output, "10\n");
  }
  for (size_t k = 0; k < one.files.size(); ++k) EXPECT_EQ(one.files[k].empty(), !c.oneDocument && k == 6) << k;
  EXPECT_EQ(one.result.Converted, four.result.Converted);
  EXPECT_EQ(one.result.Total, four.result.Total);
  EXPECT_EQ(one.result.Incomplete, four.result.Incomplete);
  EXPECT_EQ(one.asked, four.asked);
  ASSERT_EQ(one.asked.size(), 1u);
  EXPECT_EQ(one.asked[0].first, "Can not open file:" + dir_.File("s7.jpg"));
  ASSERT_EQ(one.files.size(), four.files.size());
  for (size_t k = 0; k < one.files.size(); ++k) EXPECT_TRUE(one.files[k] == four.files[k]) << "output " << k;
}

INSTANTIATE_TEST_SUITE_P(Compressions, ParallelJobs,
                         ::testing::Values(JobCase{"OneDocNone", true, 0}, JobCase{"OneDocRle", true, 1},
                                           JobCase{"OneDocG4", true, 2}, JobCase{"OneDocJpeg", true, 4},
                                           JobCase{"OneDocLzw", true, 5}, JobCase{"SeparateJpeg", false, 4},
                                           JobCase{"SeparateLzw", false, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParallelConvert, QuestionsComeInSourceOrderAfterThePagesBefore) {
  // s4 is gone by the time the job reaches it, s7 is no image: each question comes when the
  // sources before it are done, whatever the workers have prepared ahead.
  auto remove = [this](TprocessDlg&) { std::filesystem::remove(dir_.File("s4.jpg")); };
  std::filesystem::copy_file(dir_.File("s4.jpg"), dir_.File("s4.keep"));
  const Run one = Convert(1, "one", true, 4, remove);
  std::filesystem::copy_file(dir_.File("s4.keep"), dir_.File("s4.jpg"));
  const Run four = Convert(4, "four", true, 4, remove);
  const std::vector<std::pair<std::string, int>> expected{
      {"Source file does not exist. Skip all?", 3}, {"Can not open file:" + dir_.File("s7.jpg"), 5}};
  EXPECT_EQ(one.asked, expected);
  EXPECT_EQ(four.asked, expected);
  EXPECT_TRUE(one.files == four.files);
}

TEST_F(ParallelConvert, CancelKeepsWhatOneWorkerKeepsAndLeavesNoThread) {
  // Cancel (and Yes to stop) once three sources are done; the page threads running then are noted.
  int during = -1;
  auto cancel = [&during](TprocessDlg& d) {
    auto* timer = new QTimer(&d);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, [timer, &d, &during] {
      if (d.ProgressValue() < 3) return;
      timer->stop();
      during = PageThreads();
      d.btn_cancelClick();
    });
    timer->start();
  };
  const Run one = Convert(1, "one", true, 5, cancel);
  EXPECT_EQ(during, 0);
  const Run four = Convert(4, "four", true, 5, cancel);
  EXPECT_EQ(during, 4);
  EXPECT_EQ(PageThreads(), 0);
  EXPECT_EQ(one.result.Converted, 3);
  EXPECT_TRUE(one.result.Incomplete);
  EXPECT_EQ(four.result.Converted, one.result.Converted);
  EXPECT_EQ(four.result.Incomplete, one.result.Incomplete);
  EXPECT_EQ(four.asked, one.asked);
  EXPECT_TRUE(one.files == four.files);
  EXPECT_EQ(RunCommand("qpdf --show-npages " + ShellQuote(dir_.File("four/out.pdf"))).Output, "3\n");
}

TEST_F(ParallelConvert, WorkersLeaveASourceTheDriverWentPast) {
  // Two six-page TIFFs and a JPEG, two workers. The driver takes one page of each TIFF and goes on,
  // as it does past a source whose file was gone when it came to it: the workers leave the rest of
  // them, and the JPEG is prepared.
  const std::string six = dir_.File("six.tif");
  const std::string three = ShellQuote(dir_.File("s5.tif"));
  ASSERT_EQ(RunCommand("tiffcp " + three + " " + three + " " + ShellQuote(six)).ExitCode, 0);
  TPdfFormatInfo pdf;
  const TConvertInfo info = PdfJob(dir_.Path().string(), {Q(six), Q(six), sources_[0]}, pdf);
  TZarnImageManager manager;
  TPagePool pool(manager, info, 0, false, {true, true, true}, 2, [] { return false; });
  int32_t type = 0, pages = 0;
  for (int32_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(pool.Open(k, type, pages));
    EXPECT_EQ(pages, 6);
    EXPECT_EQ(pool.Load(k, 0), plLoaded);
  }
  ASSERT_TRUE(pool.Open(2, type, pages));
  EXPECT_EQ(pool.Load(2, -1), plLoaded);
}

TEST_F(ParallelConvert, APageIsEncodedAsIfNoSourceCameBeforeIt) {
  // The PNG after a progressive JPEG with a resolution: its page is the page of the PNG alone.
  const QStringList all = sources_;
  sources_ = {all[0], all[1]};
  const Run both = Convert(1, "both", false, 4);
  sources_ = {all[1]};
  const Run alone = Convert(1, "alone", false, 4);
  EXPECT_TRUE(both.files[1] == alone.files[0]);
}

}  // namespace

// HD Photo sources decode in a helper process while the other workers load, encode and allocate:
// with several workers every page comes, as with one. Twelve files of the layouts the reader
// delivers, made by jxrlib's encoder tool; the job runs a few times, for a helper started while
// another thread held a lock of this process would wait for it for ever.
TEST_F(ParallelConvert, HDPhotoPagesWithSeveralWorkersAreThePagesOfOne) {
  if (RunCommand("command -v JxrEncApp").ExitCode != 0) GTEST_SKIP() << "JxrEncApp (libjxr-tools) is not installed";
  const std::string script = R"PY(
import struct, sys
d = sys.argv[1] + '/'
def px(x, y, k): return (x * (5 + 3 * k) + y * (7 + k) + (x ^ y) * k) % 256
def tiff(name, w, h, bps, spp, photometric, samples, extra=None):
    data = b''.join(struct.pack('<H', v * 257) if bps == 16 else bytes([v]) for v in samples)
    tags = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, spp, None), (259, 3, 1, 1), (262, 3, 1, photometric),
            (273, 4, 1, None), (277, 3, 1, spp), (278, 4, 1, h), (279, 4, 1, len(data))]
    if extra is not None: tags.append((338, 3, 1, extra))
    n = len(tags); after = 8 + 2 + 12 * n + 4; dataAt = after + (2 * spp if spp > 2 else 0)
    b = bytearray(b'II*\x00' + struct.pack('<IH', 8, n))
    for tag, typ, count, value in tags:
        if tag == 258: value = after if spp > 2 else bps
        if tag == 273: value = dataAt
        b += struct.pack('<HHII', tag, typ, count, value) if typ == 4 or (tag == 258 and spp > 2) else struct.pack('<HHIHH', tag, typ, count, value, 0)
    b += b'\0\0\0\0' + (struct.pack('<' + 'H' * spp, *([bps] * spp)) if spp > 2 else b'') + data
    open(d + name, 'wb').write(bytes(b))
W, H = 240, 180
tiff('grey.tif', W, H, 8, 1, 1, [px(x, y, 0) for y in range(H) for x in range(W)])
tiff('grey16.tif', W, H, 16, 1, 1, [px(x, y, 1) for y in range(H) for x in range(W)])
tiff('rgb.tif', W, H, 8, 3, 2, [px(x, y, k) for y in range(H) for x in range(W) for k in range(3)])
tiff('rgba.tif', W, H, 8, 4, 2, [px(x, y, k) for y in range(H) for x in range(W) for k in range(4)], 2)
rows = b''.join(bytes(((x // 8 + y // 5) % 3 == 0) * 0xA5 for x in range(0, W, 8)) for y in range(H))
tiff('bw.tif', W, H, 1, 1, 1, list(rows))
)PY";
  testutil::WriteFileBytes(dir_.File("hdp.py"), script);
  const auto made = RunCommand(testutil::SystemPython() + " " + ShellQuote(dir_.File("hdp.py")) + " " +
                               ShellQuote(dir_.Path().string()) + " 2>&1");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  const std::pair<const char*, const char*> encodings[] = {
      {"rgb.tif", "-q 1"},          {"rgb.tif", "-q 0.6"},         {"rgb.tif", "-q 0.3 -d 1 -U 2 2"},
      {"rgb.tif", "-q 0.8 -f -p"},  {"grey.tif", "-q 1"},          {"grey.tif", "-q 0.5"},
      {"grey16.tif", "-q 1"},       {"grey16.tif", "-q 0.7"},      {"rgba.tif", "-q 1 -a 2"},
      {"rgba.tif", "-q 0.9 -a 3"},  {"bw.tif", "-q 1"},            {"rgb.tif", "-q 0.9 -l 2 -V 6 9"},
  };
  sources_.clear();
  for (const auto& [source, args] : encodings) {
    const std::string out = dir_.File("h" + std::to_string(sources_.size()) + ".jxr");
    const auto r = RunCommand("JxrEncApp -i " + ShellQuote(dir_.File(source)) + " -o " + ShellQuote(out) + " " +
                              args + " 2>&1");
    ASSERT_EQ(r.ExitCode, 0) << source << " " << args << ": " << r.Output;
    sources_ << Q(out);
  }
  // Another thread allocates and frees blocks of many sizes all the while, as the program's other
  // threads do (the thumbnail list's loaders, the window).
  struct Churn {
    std::atomic<bool> done{false};
    std::thread thread{[this] {
      std::vector<std::vector<uint8_t>> blocks(64);
      for (uint32_t k = 0; !done; ++k) blocks[k % 64].assign(size_t(64) << (k * 7 % 15), uint8_t(k));
    }};
    ~Churn() {
      done = true;
      thread.join();
    }
  } churn;
  const Run one = Convert(1, "one", true, 0);
  ASSERT_EQ(one.result.Converted, 12);
  EXPECT_FALSE(one.result.Incomplete);
  EXPECT_TRUE(one.asked.empty());
  EXPECT_EQ(RunCommand("qpdf --show-npages " + ShellQuote(dir_.File("one/out.pdf"))).Output, "12\n");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Run four = Convert(4, "four" + std::to_string(round), true, 0);
    EXPECT_EQ(four.result.Converted, 12);
    EXPECT_FALSE(four.result.Incomplete);
    EXPECT_TRUE(four.asked.empty());
    EXPECT_TRUE(one.files == four.files);
  }
}
