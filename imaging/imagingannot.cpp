// Imaging annotations: reading the annotation block of a TIFF page.
#include "imaging/imagingannot.h"

#include <cmath>
#include <cstring>
#include <map>

#include "imaging/dib.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"

TIEImagingObject::TIEImagingObject() = default;
TIEImagingObject::~TIEImagingObject() = default;

TIEImagingAnnot::TIEImagingAnnot() = default;
TIEImagingAnnot::~TIEImagingAnnot() = default;

void TIEImagingAnnot::Clear() { fObjects.clear(); }

void TIEImagingAnnot::Assign(const TIEImagingAnnot& Source) {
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
  const int64_t head = ShortHeader ? 12 : 16;
  if (Len - Pos < head) return false;
  const char* n = reinterpret_cast<const char*>(b + Pos);
  const std::string name(n, strnlen(n, 8));
  const int64_t size = LE32(b + Pos + 8);
  if (size > Len - Pos - head) return false;
  const uint8_t* data = b + Pos + head;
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

  auto finish = [&]() {
    if (attrib.uType < 1) return;
    auto o = std::make_unique<TIEImagingObject>();
    o->attrib = attrib;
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
          if (r == 0) r = 7500;
          const long double scaled = ClampTrunc(1000.0L / r * o->attrib.lfFont.lfHeight);
          o->attrib.lfFont.lfHeight = -ClampTrunc(-scaled * 7.5L);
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
      blocks.clear();
      if (BufLen - pos < int64_t(sizeof attrib)) {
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
