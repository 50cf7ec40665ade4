// Imaging annotations: reading and writing the annotation block of a TIFF page.
#include "imaging/imagingannot.h"

#include <cmath>
#include <cstring>
#include <map>

#include "imaging/dib.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"

// Converts between a list of page marks and the flat annotation block of a TIFF page.
// LoadFromStandardBuffer walks the records, gathers named blocks until the next mark record or the
// end, and then turns them into one object; SaveToStandardBuffer writes the same layout back
// through TAnnotWriter. Both switch on uType, so a change to the data kept for a mark type has to
// be made on both sides. The container owns its marks and Assign copies them in depth. Loading
// clears the changed flag, while AddMark sets it.
TIEImagingObject::TIEImagingObject() = default;
TIEImagingObject::~TIEImagingObject() = default;

TIEImagingAnnot::TIEImagingAnnot() = default;
TIEImagingAnnot::~TIEImagingAnnot() = default;

void TIEImagingAnnot::Clear() { fObjects.clear(); }

void TIEImagingAnnot::SaveToStream(TStream&) const {}

void TIEImagingAnnot::LoadFromStream(TStream&) {}

// The pointer has to be non-null, because Assign and SaveToStandardBuffer dereference every entry
// unchecked.
int32_t TIEImagingAnnot::AddMark(std::unique_ptr<TIEImagingObject> Mark) {
  fObjects.push_back(std::move(Mark));
  fUserChanged = true;
  return MarkCount() - 1;
}

void TIEImagingAnnot::Assign(const TIEImagingAnnot& Source) {
  // Clearing first would destroy the marks about to be copied if source and target were the same.
  if (&Source == this) return;
  Clear();
  for (const auto& s : Source.fObjects) {
    auto o = std::make_unique<TIEImagingObject>();
    o->attrib = s->attrib;
    o->points = s->points;
    o->text = s->text;
    if (s->image) {
      o->image = std::make_unique<TIEBitmap>();
      o->image->Assign(s->image.get());
    }
    fObjects.push_back(std::move(o));
  }
  fUserChanged = Source.fUserChanged;
}

namespace {

// The creation resolution at which a text mark's font height needs no scaling.
constexpr int32_t kCreationResolution = 7500;

uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

using TNamedBlocks = std::map<std::string, std::vector<uint8_t>>;

bool IsKnownBlock(const std::string& Name) {
  return Name == "OiAnoDat" || Name == "OiFilNam" || Name == "OiDIB" || Name == "OiGroup" || Name == "OiIndex" ||
         Name == "OiAnText";
}

// Reads a named block at Pos into Blocks; false when it does not fit in the buffer.
bool ReadNamedBlock(const uint8_t* b, int64_t Len, int64_t& Pos, bool ShortHeader, TNamedBlocks& Blocks) {
  // Both header forms start with 8 bytes of name and 4 of size; the long one has 4 more bytes,
  // which are skipped.
  const int64_t head = ShortHeader ? 12 : 16;
  if (Len - Pos < head) return false;
  const char* n = reinterpret_cast<const char*>(b + Pos);
  // An eight-letter name such as OiAnoDat fills its field and has no terminating zero, so the
  // length is capped at 8.
  const std::string name(n, strnlen(n, 8));
  const int64_t size = LE32(b + Pos + 8);
  // The unsigned 32-bit size is held in 64 bits, so a huge one cannot turn negative and pass this
  // test. With 20 bytes left and a 12-byte header, a size of 9 is refused.
  if (size > Len - Pos - head) return false;
  const uint8_t* data = b + Pos + head;
  // An unknown name is stepped over; a repeated known one replaces the earlier data.
  if (IsKnownBlock(name)) Blocks[name].assign(data, data + size);
  Pos += head + size;
  return true;
}

}  // namespace

void TIEImagingAnnot::LoadFromStandardBuffer(const void* Buffer, int64_t BufLen) {
  if (!Buffer || BufLen < 8) return;
  const auto* b = static_cast<const uint8_t*>(Buffer);
  const bool shortHeader = LE32(b + 4) == 1;
  TNamedBlocks defaults, blocks;
  OIAN_MARK_ATTRIBUTES attrib{};

  // A mark's blocks follow its attributes, so the object is built when the next mark record or the
  // end of the data is reached. The call made before the first mark finds uType 0 and adds
  // nothing.
  auto finish = [&]() {
    if (attrib.uType < 1) return;
    auto o = std::make_unique<TIEImagingObject>();
    o->attrib = attrib;
    // The mark's own block wins over a default of the same name.
    auto find = [&](const char* name) -> const std::vector<uint8_t>* {
      auto it = blocks.find(name);
      if (it != blocks.end()) return &it->second;
      it = defaults.find(name);
      return it != defaults.end() ? &it->second : nullptr;
    };
    switch (attrib.uType) {
      case 1:
        if (const auto* dib = find("OiDIB")) {
          auto image = std::make_unique<TIEBitmap>();
          if (CopyDIBToBitmap(dib->data(), int64_t(dib->size()), *image) != 0) o->image = std::move(image);
        }
        break;
      case 3:
      case 4:
        if (const auto* d = find("OiAnoDat"); d && d->size() >= 8) {
          // The stored count is capped by what the block holds: 24 bytes claiming 5 points give
          // (24 - 8) / 8 = 2.
          const int64_t n = std::min<int64_t>(LE32(d->data() + 4), int64_t(d->size() - 8) / 8);
          o->points.resize(size_t(n));
          for (int64_t i = 0; i < n; ++i) {
            o->points[size_t(i)].x = int32_t(LE32(d->data() + 8 + 8 * i));
            o->points[size_t(i)].y = int32_t(LE32(d->data() + 12 + 8 * i));
          }
        }
        break;
      case 7:
      case 8:
      case 9:
      case 10:
        if (const auto* d = find("OiAnText"); d && d->size() >= 16) {
          int32_t r = int32_t(LE32(d->data() + 8));
          const int64_t len = std::min<int64_t>(LE32(d->data() + 12), int64_t(d->size()) - 16);
          const char* t = reinterpret_cast<const char*>(d->data() + 16);
          o->text.assign(t, strnlen(t, size_t(len)));
          // The height at the creation resolution R, scaled to 7,500 in one step (1,000 / R x 7.5):
          // truncating an intermediate value would change most heights even at R = 7,500.
          if (r == 0) r = kCreationResolution;
          // A height of -12 recorded at 3750 becomes 7500 * -12 / 3750 = -24.
          o->attrib.lfFont.lfHeight = ClampTrunc(7500.0L * o->attrib.lfFont.lfHeight / r);
        }
        break;
      default:
        break;
    }
    fObjects.push_back(std::move(o));
  };

  int64_t pos = 8;
  while (pos + 8 <= BufLen) {
    const uint32_t type = LE32(b + pos);
    pos += 8;
    if (type == 2) {
      if (!ReadNamedBlock(b, BufLen, pos, shortHeader, defaults)) break;
    } else if (type == 6) {
      if (!ReadNamedBlock(b, BufLen, pos, shortHeader, blocks)) break;
    } else if (type == 5) {
      finish();
      // Defaults stay in force for later marks, but a mark's own blocks must not leak into the
      // next.
      blocks.clear();
      if (BufLen - pos < int64_t(sizeof attrib)) {
        // The previous mark has just been added, so its attributes are wiped to keep the closing
        // finish() from adding it again.
        attrib = OIAN_MARK_ATTRIBUTES{};
        break;
      }
      std::memcpy(&attrib, b + pos, sizeof attrib);
      pos += int64_t(sizeof attrib);
    }
  }
  finish();
  fUserChanged = false;
}

namespace {

// Writes the annotation block piece by piece.
class TAnnotWriter {
 public:
  std::vector<uint8_t> Out;
  void Put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) Out.push_back(uint8_t(v >> (8 * i)));
  }
  // A record holding a named block (12-byte header): its type, its length, the name, the data's
  // size and the data.
  void Named(uint32_t RecordType, const char* Name, const std::vector<uint8_t>& Data) {
    // Two bytes of data give a length of 12 + 2 = 14, and the whole record takes 8 + 14 = 22
    // bytes.
    Put32(RecordType);
    Put32(uint32_t(12 + Data.size()));
    char name[8] = {};
    std::memcpy(name, Name, std::min<size_t>(std::strlen(Name), 8));
    Out.insert(Out.end(), name, name + 8);
    Put32(uint32_t(Data.size()));
    Out.insert(Out.end(), Data.begin(), Data.end());
  }
  void Named(uint32_t RecordType, const char* Name, std::initializer_list<uint32_t> Numbers,
             const std::string& Text = {}, bool WithText = false) {
    TAnnotWriter d;
    for (uint32_t n : Numbers) d.Put32(n);
    if (WithText) {
      d.Out.insert(d.Out.end(), Text.begin(), Text.end());
      d.Out.push_back(0);
    }
    Named(RecordType, Name, d.Out);
  }
};

constexpr uint32_t kDefaultBlock = 2, kMark = 5, kMarkBlock = 6;
// The resolution an image mark is recorded at (the block keeps the screen's).
constexpr uint32_t kScreenResolution = 96;

}  // namespace

void TIEImagingAnnot::SaveToStandardBuffer(std::vector<uint8_t>& Buffer) const {
  Buffer.clear();
  if (fObjects.empty()) return;
  TAnnotWriter w;
  w.Put32(0);
  w.Put32(1);  // 12-byte named-block headers
  const std::string zero("0", 2), one("1", 2);  // with their terminating zeros
  w.Named(kDefaultBlock, "OiGroup", std::vector<uint8_t>(zero.begin(), zero.end()));
  w.Named(kDefaultBlock, "OiIndex", std::vector<uint8_t>(one.begin(), one.end()));
  for (const auto& o : fObjects) {
    w.Put32(kMark);
    w.Put32(uint32_t(sizeof o->attrib));
    // The packed record goes out as it lies in memory, matching the memcpy in the loader; both
    // count on a little-endian machine.
    const auto* a = reinterpret_cast<const uint8_t*>(&o->attrib);
    w.Out.insert(w.Out.end(), a, a + sizeof o->attrib);
    switch (o->attrib.uType) {
      case 1:
        // Rotation, scale, then the resolution it shows at and was made at; the rest reserved.
        w.Named(kMarkBlock, "OiAnoDat",
                {1, 1000, kScreenResolution, kScreenResolution, kScreenResolution, kScreenResolution, 0, 0, 0, 0, 0,
                 0, 0, 0});
        if (o->image && !o->image->IsEmpty()) w.Named(kMarkBlock, "OiDIB", CreateDIB(*o->image));
        break;
      case 3:
      case 4: {
        TAnnotWriter d;
        // The count is written twice; the loader takes the second, at offset 4.
        d.Put32(uint32_t(o->points.size()));
        d.Put32(uint32_t(o->points.size()));
        for (const TIEImagingPoint& p : o->points) d.Put32(uint32_t(p.x)), d.Put32(uint32_t(p.y));
        w.Named(kMarkBlock, "OiAnoDat", d.Out);
        break;
      }
      case 7:
      case 8:
      case 9:
      case 10:
        // The loader finds the resolution at offset 8, the length at 12 and the text at 16. The
        // length leaves out the terminating zero that follows the text.
        w.Named(kMarkBlock, "OiAnText", {0, 1000, uint32_t(kCreationResolution), uint32_t(o->text.size())}, o->text,
                true);
        break;
      default:
        break;
    }
    w.Named(kMarkBlock, "OiGroup", std::vector<uint8_t>(zero.begin(), zero.end()));
  }
  Buffer = std::move(w.Out);
}
