#include "imageio/ciff.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "codecs/exif.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

// Records handled of one heap's directory.
constexpr int32_t kMaxRecordsPerHeap = 256;
// Records handled over the whole walk, and the nesting of heaps: a crafted file cannot make the
// walk long or deep.
constexpr int32_t kMaxRecords = 16384;
constexpr int32_t kMaxDepth = 32;
// Words of maker-note data kept over the whole walk (real records hold a few dozen each).
constexpr int64_t kMaxMakerNoteBytes = int64_t(1) << 20;

struct TMakerNoteRecord {
  uint16_t Tag;
  std::vector<uint8_t> Words;  // little-endian
};

// The state of one walk: the file, its byte order, and what was gathered.
struct TCIFFWalk {
  TCIFFWalk(TStream& S, TIOParamsVals& P) : Stream(S), Params(P) {}
  TStream& Stream;
  TIOParamsVals& Params;
  int64_t Base = 0;  // stream position of the file's first byte
  int64_t Size = 0;  // bytes of the file
  bool Swap = false; // big-endian numbers
  std::vector<TMakerNoteRecord> MakerNote;
  int64_t MakerNoteBytes = 0;
  int64_t JpegPos = -1;  // offset of the smallest JPEG picture
  int32_t JpegWidth = 0x7FFFFFFE, JpegHeight = 0x7FFFFFFE;
  std::set<int64_t> Visited;  // offsets of the heaps walked
  int32_t Records = 0;

  // Reads Count bytes at file offset Offset; false when they are not all inside the file.
  bool ReadAt(int64_t Offset, void* Buffer, int64_t Count) {
    if (Offset < 0 || Count < 0 || Offset > Size - Count) return false;
    try {
      Stream.SetPosition(Base + Offset);
      return Stream.Read(Buffer, Count) == Count;
    } catch (...) {
      return false;
    }
  }
  uint32_t Number(const uint8_t* p, int Bytes) const {
    uint32_t v = 0;
    for (int i = 0; i < Bytes; ++i) v |= uint32_t(p[Swap ? Bytes - 1 - i : i]) << (8 * i);
    return v;
  }
  bool U16At(int64_t Offset, uint32_t& v) {
    uint8_t b[2];
    if (!ReadAt(Offset, b, 2)) return false;
    v = Number(b, 2);
    return true;
  }
  bool U32At(int64_t Offset, uint32_t& v) {
    uint8_t b[4];
    if (!ReadAt(Offset, b, 4)) return false;
    v = Number(b, 4);
    return true;
  }

  // The text at Offset up to its zero byte, at most MaxLength bytes and never past the file's end.
  // Used receives the bytes taken, the zero byte included.
  std::string Text(int64_t Offset, int64_t MaxLength, int64_t& Used) {
    const int64_t n = std::clamp<int64_t>(std::min(MaxLength, Size - Offset), 0, 65536);
    std::string s(size_t(n), '\0');
    if (n == 0 || !ReadAt(Offset, s.data(), n)) {
      Used = 0;
      return {};
    }
    const size_t end = s.find('\0');
    Used = end == std::string::npos ? n : int64_t(end) + 1;
    if (end != std::string::npos) s.resize(end);
    return s;
  }

  void Heap(int64_t A, int64_t L, int32_t Depth);
  void MakerNoteRecord(uint16_t Tag, int64_t Offset, int64_t Bytes);
  void JpegCandidate(int64_t Offset, int64_t Bytes);
};

void TCIFFWalk::MakerNoteRecord(uint16_t Tag, int64_t Offset, int64_t Bytes) {
  if (MakerNote.size() >= 0xFFFF) return;  // the directory's count is 16 bits
  int64_t words = std::min(Bytes, Size - Offset) / 2;
  words = std::min(words, (kMaxMakerNoteBytes - MakerNoteBytes) / 2);
  if (words < 0) return;
  TMakerNoteRecord r{Tag, std::vector<uint8_t>(size_t(words) * 2)};
  if (words > 0 && !ReadAt(Offset, r.Words.data(), words * 2)) return;
  if (Swap)
    for (size_t i = 0; i + 1 < r.Words.size(); i += 2) std::swap(r.Words[i], r.Words[i + 1]);
  MakerNoteBytes += words * 2;
  MakerNote.push_back(std::move(r));
}

void TCIFFWalk::JpegCandidate(int64_t Offset, int64_t Bytes) {
  if (Bytes <= 0 || Offset > Size - Bytes) return;  // only a picture wholly inside the file
  try {
    TImageIO scratch;
    Stream.SetPosition(Base + Offset);
    scratch.ParamsFromStreamFormat(Stream, ioJPEG);
    const TIOParamsVals& p = scratch.Params();
    if (scratch.Aborting() || p.FileType != ioJPEG || p.Width <= 0 || p.Height <= 0) return;
    if (p.Width < JpegWidth && p.Height < JpegHeight) {
      JpegPos = Offset;
      JpegWidth = p.Width;
      JpegHeight = p.Height;
    }
  } catch (...) {
    // A picture that cannot be measured is not a candidate.
  }
}

void TCIFFWalk::Heap(int64_t A, int64_t L, int32_t Depth) {
  // A heap is walked once, however many records name it.
  if (A < 0 || L < 6 || A > Size - L || Depth > kMaxDepth || !Visited.insert(A).second) return;
  uint32_t dirOffset = 0, count = 0;
  if (!U32At(A + L - 4, dirOffset)) return;
  const int64_t dir = A + int64_t(dirOffset);
  if (!U16At(dir, count)) return;
  count = std::min<uint32_t>(count, kMaxRecordsPerHeap);
  for (uint32_t i = 0; i < count; ++i) {
    if (++Records > kMaxRecords) return;
    const int64_t rec = dir + 2 + 10 * int64_t(i);
    uint8_t r[10];
    if (!ReadAt(rec, r, 10)) return;
    const uint32_t type = Number(r, 2);
    int64_t size = Number(r + 2, 4);
    int64_t data = A + int64_t(Number(r + 6, 4));
    if (type >= 0x4000) {  // the 8 bytes of data are the record's own size and offset fields
      data = rec + 2;
      size = 8;
    }
    if (data < 0 || data >= Size) return;
    const int64_t left = Size - data;
    int64_t used = 0;
    switch (type & 0x3FFF) {
      case 0x0805: Params.EXIF_ImageDescription = Text(data, size, used); break;
      case 0x080A:
        Params.EXIF_Make = Text(data, size, used);
        Params.EXIF_Model = Text(data + used, size - used, used);
        break;
      case 0x080B: Params.EXIF_Software = Text(data, size, used); break;
      case 0x1810: {
        uint32_t w = 0, h = 0;
        if (size >= 8 && U32At(data, w) && U32At(data + 4, h)) {
          Params.SetEXIF_ExifImageWidth(int32_t(std::min<uint32_t>(w, std::numeric_limits<int32_t>::max())));
          Params.SetEXIF_ExifImageHeight(int32_t(std::min<uint32_t>(h, std::numeric_limits<int32_t>::max())));
        }
        break;
      }
      case 0x102A: MakerNoteRecord(4, data, size); break;
      case 0x102D: MakerNoteRecord(1, data, size); break;
      case 0x2007:
      case 0x2008: JpegCandidate(data, size); break;
      case 0x2800: case 0x2807: case 0x3000: case 0x3002: case 0x3003: case 0x3004: case 0x300A: case 0x300B:
        Heap(data, std::min(size, left), Depth + 1);
        break;
      default: break;
    }
  }
}

// The maker-note directory: count, 12-byte entries, then the words of each record in order.
std::vector<uint8_t> MakerNoteDirectory(const std::vector<TMakerNoteRecord>& Records) {
  std::vector<uint8_t> d;
  auto put = [&](uint32_t v, int Bytes) {
    for (int i = 0; i < Bytes; ++i) d.push_back(uint8_t(v >> (8 * i)));
  };
  put(uint32_t(Records.size()), 2);
  uint32_t offset = uint32_t(2 + 12 * Records.size());
  for (const TMakerNoteRecord& r : Records) {
    put(r.Tag, 2);
    put(3, 2);  // SHORT
    put(uint32_t(r.Words.size() / 2), 4);
    put(offset, 4);
    offset += uint32_t(r.Words.size());
  }
  for (const TMakerNoteRecord& r : Records) d.insert(d.end(), r.Words.begin(), r.Words.end());
  return d;
}

// The record's maker note becomes Directory: cleared, Directory as its data, its entries loaded.
void StoreMakerNoteInExifTags(TIOParamsVals& IOParams, const std::vector<uint8_t>& Directory) {
  TIETagsHandler& note = IOParams.EXIF_MakerNote();
  note.Clear();
  note.Data().WriteBuffer(Directory.data(), int64_t(Directory.size()));
  note.Update();
}

}  // namespace

bool ReadCIFFMetadata(TIEBufferedReadStream& Stream, TIOParamsVals& IOParams, std::vector<uint8_t>* MakerNote) {
  TCIFFWalk walk(Stream, IOParams);
  uint8_t h[14];
  try {
    walk.Base = Stream.Position();
    walk.Size = std::max<int64_t>(Stream.Size() - walk.Base, 0);
  } catch (...) {
    return false;
  }
  if (!walk.ReadAt(0, h, 14)) return false;
  const bool ii = h[0] == 'I' && h[1] == 'I', mm = h[0] == 'M' && h[1] == 'M';
  if (!ii && !mm && std::memcmp(h + 6, "HEAPCCDR", 8) != 0) return false;
  walk.Swap = mm;
  const int64_t root = walk.Number(h + 2, 4);
  walk.Heap(root, walk.Size - root, 0);

  TIEBitmap& thumbnail = IOParams.CreateEXIF_Bitmap();
  thumbnail.FreeImage(true);
  if (walk.JpegPos >= 0) {
    try {
      auto io = TImageIO::CreateFromBitmap(&thumbnail);
      Stream.SetPosition(walk.Base + walk.JpegPos);
      io->LoadFromStreamJpeg(Stream);
      if (io->Aborting()) thumbnail.FreeImage(true);
    } catch (...) {
      thumbnail.FreeImage(true);
    }
  }

  const std::vector<uint8_t> directory = MakerNoteDirectory(walk.MakerNote);
  StoreMakerNoteInExifTags(IOParams, directory);
  if (MakerNote) *MakerNote = directory;
  return false;
}
