// Conversions whose image memory runs out: from the N-th allocation on, or the N-th alone, with the
// temporary folder usable or missing, in both modes, on one thread and on four. Whatever fails, no
// page goes out other than it goes out when nothing fails (rotated, resized, upright, its
// transparency on white), every page that is not written is reported, and no source is counted of
// which no page was written.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/imagemanager.h"
#include "imageio/pdfwriter.h"
#include "imaging/iebitmap.h"
#include "imaging/tempfile.h"
#include "pdfjob.h"
#include "platform/messagebox_qt.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Answers every question as a user going on would, and keeps their texts.
class NoteQuestions : public TQuestionAnswerer {
 public:
  NoteQuestions() : previous_(SetQuestionAnswerer(this)) {}
  ~NoteQuestions() override { SetQuestionAnswerer(previous_); }
  TAnswer Answer(const TQuestion& q) override {
    texts.push_back(q.text.toStdString());
    for (int r : {mrOk, mrYes})
      if (std::find(q.results.begin(), q.results.end(), r) != q.results.end()) return {r, false};
    return {q.closeResult, false};
  }
  std::vector<std::string> texts;

 private:
  TQuestionAnswerer* previous_;
};

// Image memory that runs out at the FailAt-th request (0: never), for that request alone or for it
// and every later one. A request is the memory of one image: its block, and the rows in fragments
// that a refused block falls back on (refused with it). Requests come from every thread that
// prepares pages.
class ExhaustedMemory {
 public:
  ExhaustedMemory(int64_t FailAt, bool Onward) : failAt_(FailAt), onward_(Onward) {
    hooks_.AllowAlloc = [this](TIEAllocKind Kind, int64_t) {
      if (Kind == TIEAllocKind::Fragment) return failAt_ == 0;  // asked only after a refused block
      const int64_t n = ++count_;
      return failAt_ == 0 || (onward_ ? n < failAt_ : n != failAt_);
    };
    SetIEMemoryHooks(&hooks_);
  }
  ~ExhaustedMemory() { SetIEMemoryHooks(nullptr); }
  ExhaustedMemory(const ExhaustedMemory&) = delete;
  ExhaustedMemory& operator=(const ExhaustedMemory&) = delete;
  int64_t Count() const { return count_; }

 private:
  int64_t failAt_;
  bool onward_;
  std::atomic<int64_t> count_{0};
  TIEMemoryHooks hooks_;
};

// The image objects of a document, in the order they are written (one a page): each from its
// "/Subtype /Image" to the end of its stream data.
std::vector<std::string> PageImages(const std::string& Pdf) {
  std::vector<std::string> images;
  for (size_t at = Pdf.find("/Subtype /Image"); at != std::string::npos; at = Pdf.find("/Subtype /Image", at + 1)) {
    const size_t length = Pdf.find("/Length ", at), data = Pdf.find(">>\nstream\n", at);
    if (length == std::string::npos || data == std::string::npos || length > data) return {"(unreadable)"};
    const size_t end = data + 10 + std::stoul(Pdf.substr(length + 8, 12));
    if (end > Pdf.size()) return {"(unreadable)"};
    images.push_back(Pdf.substr(at, end - at));
  }
  return images;
}

std::string Text(const std::string& Path) {
  const std::vector<uint8_t> b = testutil::ReadFileBytes(Path);
  return std::string(b.begin(), b.end());
}

struct Page {
  int source;  // index in the job
  std::string image;
  std::string name;  // the file's (separate files)
};

class ExhaustedMemoryConvert : public ::testing::Test {
 protected:
  static constexpr int kSources = 4;

  void SetUp() override {
    savedClock_ = PdfClock;
    PdfClock = FixedPdfClock;
    savedTemp_ = LibraryTempFolder;
    SetApplicationTitle("Test");
    // A photograph, a JPEG stored on its side (EXIF orientation 6), three TIFF pages of other
    // sizes stored on their other side (orientation 8), a PNG with graded transparency.
    const std::string script =
        "import sys\nfrom PIL import Image, ImageDraw\nd = sys.argv[1] + '/'\n"
        "def pic(mode, w, h, seed):\n"
        "    im = Image.new(mode, (w, h), (255, 255, 255, 0) if mode == 'RGBA' else (255, 255, 255))\n"
        "    dr = ImageDraw.Draw(im)\n"
        "    for k in range(8):\n"
        "        c = (seed * 37 + k * 53) % 256\n"
        "        fill = (c, 255 - c, (c * 7) % 256) + ((40 + k * 25,) if mode == 'RGBA' else ())\n"
        "        dr.ellipse([k * w // 12, k * h // 16, w - k * 2, h - k], fill=fill)\n"
        "    return im\n"
        "pic('RGB', 40, 30, 1).save(d + 'photo.jpg', quality=90)\n"
        "exif = Image.Exif()\nexif[274] = 6\n"
        "pic('RGB', 48, 30, 2).save(d + 'turned.jpg', quality=90, exif=exif)\n"
        "pages = [pic('RGB', 30 + 6 * k, 20 + 2 * k, 3 + k) for k in range(3)]\n"
        "pages[0].save(d + 'pages.tif', save_all=True, append_images=pages[1:], tiffinfo={274: 8})\n"
        "pic('RGBA', 34, 26, 7).save(d + 'alpha.png')\n";
    testutil::WriteFileBytes(dir_.File("make.py"), script);
    const auto r = testutil::RunCommand(testutil::SystemPython() + " " + testutil::ShellQuote(dir_.File("make.py")) +
                                        " " + testutil::ShellQuote(dir_.Path().string()));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    for (const char* name : {"photo.jpg", "turned.jpg", "pages.tif", "alpha.png"}) sources_ << Q(dir_.File(name));
    for (const QString& s : sources_) rotate_.InfoList.push_back({s, 90});
    fs::create_directory(dir_.File("temp"));
  }
  void TearDown() override {
    PdfClock = savedClock_;
    LibraryTempFolder = savedTemp_;
    SetApplicationTitle(QString());
  }

  struct Run {
    TConvertReturnInfo result;
    std::vector<std::string> told;  // the questions' texts
    std::vector<Page> pages;        // the pages written, in the order of the document or of the files
    int64_t allocations = 0;
    std::string document;           // the one document's path
    std::vector<std::string> outputs;  // the separate files' paths, one a source
  };

  // Converts the four sources (resized to half in separate files with the filter Filter, each turned
  // by 90 degrees) into a folder of its own.
  Run Convert(bool OneDocument, int32_t Workers, bool TempUsable, int64_t FailAt, bool Onward, int32_t Filter) {
    const std::string out = dir_.File("out" + std::to_string(++runs_));
    fs::create_directory(out);
    LibraryTempFolder = dir_.File(TempUsable ? "temp" : "no-temp");
    TPdfFormatInfo pdf;
    pdf.Compression = 0;  // the pixels as they are
    TConvertInfo info = PdfJob(out, sources_, pdf, "doc", OneDocument);
    TResizeByPercent half{50, Filter};
    TResizeInfo resize{1, &half};
    info.PSizeInfo = &resize;
    info.PRotate = &rotate_;
    Run run;
    run.document = out + "/doc.pdf";
    for (int k = 0; k < kSources; ++k) run.outputs.push_back(out + "/f" + std::to_string(k) + ".pdf");
    if (!OneDocument) {
      info.DesFiles = QStringList();
      for (const std::string& o : run.outputs) *info.DesFiles << Q(o);
    }
    TZarnImageManager manager;
    manager.Workers = Workers;
    NoteQuestions questions;
    {
      ExhaustedMemory memory(FailAt, Onward);
      run.result = manager.ConvertImages(info);
      run.allocations = memory.Count();
    }
    run.told = questions.texts;
    if (OneDocument) {
      if (fs::exists(run.document))
        for (std::string& image : PageImages(Text(run.document))) run.pages.push_back({-1, std::move(image), {}});
    } else {
      // A source's first page takes its own name, the next ones that name with their number.
      for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        const int source = name.size() > 1 && name[0] == 'f' ? name[1] - '0' : -1;
        run.pages.push_back({source, Text(e.path().string()), name});
      }
      // In source order, the first page of each (its own name) before the numbered ones.
      std::sort(run.pages.begin(), run.pages.end(), [](const Page& a, const Page& b) {
        return std::make_tuple(a.source, a.name.size(), a.name) < std::make_tuple(b.source, b.name.size(), b.name);
      });
    }
    return run;
  }

  // Checks a run against the run without failures.
  void Check(const Run& Reference, const Run& R, bool OneDocument) {
    // Every page written is a page of the reference, of the same source, each at most once and, in
    // the document, in the same order.
    std::vector<bool> written(Reference.pages.size(), false);
    size_t next = 0;
    for (const Page& p : R.pages) {
      size_t k = OneDocument ? next : 0;
      while (k < Reference.pages.size() &&
             (written[k] || Reference.pages[k].image != p.image ||
              (!OneDocument && Reference.pages[k].source != p.source)))
        ++k;
      ASSERT_LT(k, Reference.pages.size()) << "a page that the run without failures does not write: " << p.name
                                           << p.image.substr(0, p.image.find("stream"));
      written[k] = true;
      next = k + 1;
    }
    // Every page not written is reported, each in a message of its own that names its source or
    // its output file, unless the whole document is reported as failed.
    auto told = [&R](const std::string& Path) {
      return std::count_if(R.told.begin(), R.told.end(), [&](const std::string& t) { return t.find(Path) != std::string::npos; });
    };
    const bool documentFailed = OneDocument && told(R.document) > 0;
    std::vector<int> pagesOf(kSources, 0), writtenOf(kSources, 0);
    for (size_t k = 0; k < Reference.pages.size(); ++k) {
      ++pagesOf[size_t(Reference.pages[k].source)];
      if (written[k]) ++writtenOf[size_t(Reference.pages[k].source)];
    }
    for (int s = 0; s < kSources && !documentFailed; ++s) {
      const int64_t messages = told(sources_[s].toStdString()) + (OneDocument ? 0 : told(R.outputs[size_t(s)]));
      EXPECT_GE(messages, pagesOf[size_t(s)] - writtenOf[size_t(s)])
          << "pages of " << sources_[s].toStdString() << " were not written and not reported";
    }
    // A source is counted when all its pages were written, never when none was.
    int complete = 0, some = 0;
    for (int s = 0; s < kSources; ++s) {
      complete += writtenOf[size_t(s)] == pagesOf[size_t(s)];
      some += writtenOf[size_t(s)] > 0;
    }
    if (documentFailed) complete = some = 0;
    EXPECT_GE(R.result.Converted, complete);
    EXPECT_LE(R.result.Converted, some);
  }

  // The run without failures, its pages' sources noted (one page each but three of the TIFF's).
  Run Reference(bool OneDocument, int32_t Filter) {
    Run r = Convert(OneDocument, 1, true, 0, false, Filter);
    struct Expected {
      int source, width, height;
    };
    // Upright, turned by a quarter and, in separate files, halved first.
    const std::vector<Expected> one = {{0, 30, 40}, {1, 48, 30}, {2, 30, 20}, {2, 36, 22}, {2, 42, 24}, {3, 26, 34}};
    const std::vector<Expected> separate = {{0, 15, 20}, {1, 24, 15}, {2, 15, 10},
                                            {2, 18, 11}, {2, 21, 12}, {3, 13, 17}};
    const std::vector<Expected>& pages = OneDocument ? one : separate;
    EXPECT_EQ(r.pages.size(), pages.size());
    for (size_t k = 0; k < pages.size() && k < r.pages.size(); ++k) {
      r.pages[k].source = pages[k].source;
      const std::string size = "/Width " + std::to_string(pages[k].width) + "\n/Height " + std::to_string(pages[k].height) + "\n";
      EXPECT_NE(r.pages[k].image.find(size), std::string::npos) << "page " << k << " is not " << size;
    }
    EXPECT_TRUE(r.told.empty());
    EXPECT_EQ(r.result.Converted, kSources);
    return r;
  }

  testutil::TempDir dir_;
  QStringList sources_;
  TRotateInfoList rotate_;
  int runs_ = 0;
  TPdfClock savedClock_ = nullptr;
  std::string savedTemp_;
};

TEST_F(ExhaustedMemoryConvert, NoPageGoesOutWrongAndNoneIsLostWithoutAWord) {
  // Which allocations fail: the N-th alone or every one from it on, with the temporary folder
  // usable (an image memory refuses goes there) or missing. On one thread, every N of separate
  // files (whose steps are every step) alone without the folder (a step that fails while the next
  // ones succeed) and from it on, with the folder for every other N; every N of one document with
  // one of the four in turn. On four threads, whose requests come in an order that varies from run
  // to run, every sixth N with one of the four in turn. Separate files resize with the library's
  // bicubic resampling (filter 2) and, every third N on one thread, with the program's own smooth
  // scaling (filter 1); one document does not resize.
  struct Sweep {
    bool oneDocument;
    int32_t workers;
    int64_t stride;
    bool bothForEachN;
    int32_t filter;
  };
  const Sweep sweeps[] = {{false, 1, 1, true, 2},  {false, 1, 3, false, 1}, {true, 1, 1, false, 1},
                          {false, 4, 6, false, 2}, {true, 4, 6, false, 1}};
  std::map<std::pair<bool, int32_t>, Run> references;
  for (const Sweep& sweep : sweeps) {
    const auto key = std::make_pair(sweep.oneDocument, sweep.filter);
    if (references.count(key)) continue;
    SCOPED_TRACE(std::string(sweep.oneDocument ? "one document" : "separate files") + ", filter " +
                 std::to_string(sweep.filter));
    references[key] = Reference(sweep.oneDocument, sweep.filter);
    ASSERT_GT(references[key].allocations, 10);
  }
  ASSERT_FALSE(HasFailure());
  for (const Sweep& sweep : sweeps) {
    const Run& reference = references[std::make_pair(sweep.oneDocument, sweep.filter)];
    for (int64_t n = 1; n <= reference.allocations + 1; n += sweep.stride) {
      struct Variant {
        bool onward, tempUsable;
      };
      std::vector<Variant> variants;
      const int64_t k = n / sweep.stride;
      if (sweep.bothForEachN) variants = {{false, false}, {true, k % 2 == 1}};
      else variants = {{k % 2 == 1, k % 4 >= 2}};
      for (const Variant& v : variants) {
        SCOPED_TRACE(std::string(sweep.oneDocument ? "one document" : "separate files") + ", filter " +
                     std::to_string(sweep.filter) + ", workers " +
                     std::to_string(sweep.workers) + ", allocation " + std::to_string(n) +
                     (v.onward ? " on" : " alone") + (v.tempUsable ? ", temporary folder" : ", no temporary folder"));
        Check(reference, Convert(sweep.oneDocument, sweep.workers, v.tempUsable, n, v.onward, sweep.filter),
              sweep.oneDocument);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
