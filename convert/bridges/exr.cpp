// OpenEXR bridge over the OpenEXR library.  Reads scanline and tiled files
// (level 0 of a tiled one; the first part of a multi-part one) with half,
// float or uint channels in any compression the library decodes: the RGBA or
// Y/YA channels at the top by default, another layer by its name.  The data
// window lands where it lies in the display window; pixels outside it are
// transparent black.  Linear values become integers through the sRGB
// encoding (or none with `linear`), after `exposure`.  Writes half RGB or
// RGBA through the inverse of the same transfer, so 8-bit pictures read back
// exactly.  OpenEXR stores colour premultiplied by alpha in linear light; the
// transfer applies to colour apart from alpha, so a picture read is the
// encoded colour divided by alpha and multiplied again as integers: the
// premultiplied picture every integer format holds, which the core turns
// straight for the formats that store it so, within rounding.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <tuple>
#include <unistd.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/Iex.h>
#include <Imath/half.h>

#include "fb.h"
#include "exr.h"

namespace fbconv {

namespace {
thread_local ExrOptions *t_threadOptions = nullptr;  // this thread's ThreadExrOptions, innermost
}

ExrOptions &exrOptions() {
    static ExrOptions options;
    return t_threadOptions ? *t_threadOptions : options;
}

ThreadExrOptions::ThreadExrOptions(const ExrOptions &start) : own_(start), outer_(t_threadOptions) {
    t_threadOptions = &own_;
}

ThreadExrOptions::~ThreadExrOptions() { t_threadOptions = outer_; }

namespace {

struct CompressionName {
    const char *name;
    Imf::Compression value;
    int linesPerChunk;
};

const CompressionName kCompressions[] = {
    {"none", Imf::NO_COMPRESSION, 1},     {"rle", Imf::RLE_COMPRESSION, 1},
    {"zips", Imf::ZIPS_COMPRESSION, 1},   {"zip", Imf::ZIP_COMPRESSION, 16},
    {"piz", Imf::PIZ_COMPRESSION, 32},    {"pxr24", Imf::PXR24_COMPRESSION, 16},
    {"b44", Imf::B44_COMPRESSION, 32},    {"b44a", Imf::B44A_COMPRESSION, 32},
    {"dwaa", Imf::DWAA_COMPRESSION, 32},  {"dwab", Imf::DWAB_COMPRESSION, 256},
};

const CompressionName *compressionByValue(int v) {
    for (const auto &c : kCompressions)
        if (int(c.value) == v) return &c;
    return nullptr;
}

// ---- what the file claims, checked before the library allocates ----

// The header's sizes as the file states them, read by a bounded cursor.
struct Claims {
    int64_t dataX0 = 0, dataY0 = 0, dataX1 = -1, dataY1 = -1;
    int64_t dispX0 = 0, dispY0 = 0, dispX1 = -1, dispY1 = -1;
    bool tiled = false, deepData = false, multiPart = false;
    int64_t tileW = 0, tileH = 0;
    int tileMode = 0;  // 0 one level, 1 mipmap, 2 ripmap
    int compression = -1;
    int64_t channelBytes = 0;  // per pixel, over every channel
};

inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t sle32(const uint8_t *p) { return int32_t(le32(p)); }

// The library reads the values of the types it knows by their own layout,
// not by the size the file gives them, and goes on from where it stopped;
// some hold sizes of their own it allocates.  A value whose layout does
// not fill its size exactly, or claims more than it has, is refused.
bool valueFits(const std::string &type, const uint8_t *v, uint32_t len, size_t longest) {
    static const std::pair<const char *, uint32_t> fixed[] = {
        {"box2i", 16}, {"box2f", 16}, {"compression", 1}, {"lineOrder", 1}, {"float", 4},
        {"double", 8}, {"int", 4}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12},
        {"v3d", 24}, {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128}, {"chromaticities", 32},
        {"tiledesc", 9}, {"envmap", 1}, {"keycode", 28}, {"timecode", 8}, {"rational", 8},
        {"deepImageState", 1},
    };
    for (const auto &[name, size] : fixed)
        if (type == name) return len == size;
    if (type == "chlist") {
        // Each channel: its name, then 16 bytes; an empty name ends the list.
        size_t p = 0;
        while (p < len && v[p]) {
            const void *nul = memchr(v + p, 0, std::min<size_t>(len - p, longest + 1));
            if (!nul) return false;
            p = size_t(static_cast<const uint8_t *>(nul) - v) + 1;
            if (len - p < 16) return false;
            p += 16;
        }
        return p + 1 == len;
    }
    if (type == "stringvector") {
        for (size_t p = 0; p < len;) {
            if (len - p < 4) return false;
            const uint32_t n = le32(v + p);
            p += 4;
            if (n > len - p) return false;
            p += n;
        }
        return true;
    }
    if (type == "preview") {
        return len >= 8 && uint64_t(le32(v)) * le32(v + 4) * 4 == uint64_t(len - 8);
    }
    return type != "idmanifest";  // sized by a count of its own inside compressed data
}

bool readClaims(const uint8_t *f, size_t size, Claims &c, std::string &error) {
    if (size < 8 || le32(f) != 20000630u) {
        error = "not an OpenEXR file";
        return false;
    }
    const uint32_t flags = le32(f + 4);
    c.tiled = flags & 0x200;
    c.deepData = flags & 0x800;
    c.multiPart = flags & 0x1000;
    size_t at = 8;
    bool sawData = false, sawDisplay = false;
    // The library reads names of at most this many bytes and goes on after
    // them: a longer one would make it take other bytes for an attribute's
    // size than this walk does, and allocate whatever they say.
    const size_t longest = flags & 0x400 ? 255 : 31;
    auto text = [&](std::string &out) {
        const void *nul = at < size ? memchr(f + at, 0, std::min(size - at, longest + 1)) : nullptr;
        if (!nul) return false;
        out.assign(reinterpret_cast<const char *>(f + at));
        at = size_t(static_cast<const uint8_t *>(nul) - f) + 1;
        return true;
    };
    bool first = true;  // the first part's header; the others are only walked
    for (;;) {
        std::string name, type;
        if (!text(name)) break;
        if (name.empty()) {
            if (!sawData || !sawDisplay || c.compression < 0) break;
            // A multi-part file has a header per part and an empty one after them.
            if (!c.multiPart || (at < size && f[at] == 0)) return true;
            first = false;
            continue;
        }
        if (!text(type) || size - at < 4) break;
        const uint32_t len = le32(f + at);
        at += 4;
        if (len > size - at) break;
        const uint8_t *v = f + at;
        if (!valueFits(type, v, len, longest)) break;
        if (!first) {
            at += len;
            continue;
        }
        if ((name == "dataWindow" || name == "displayWindow") && type == "box2i" && len == 16) {
            int64_t *box = name == "dataWindow" ? &c.dataX0 : &c.dispX0;
            for (int k = 0; k < 4; ++k) box[k] = sle32(v + 4 * k);
            (name == "dataWindow" ? sawData : sawDisplay) = true;
        } else if (name == "tiles" && type == "tiledesc" && len == 9) {
            c.tileW = le32(v);
            c.tileH = le32(v + 4);
            c.tileMode = v[8] & 0x0f;
        } else if (name == "compression" && type == "compression" && len == 1) {
            c.compression = v[0];
        } else if (name == "channels" && type == "chlist") {
            size_t p = 0;
            while (p < len && v[p]) {
                const void *nul = memchr(v + p, 0, len - p);
                if (!nul) break;
                p = size_t(static_cast<const uint8_t *>(nul) - v) + 1;
                if (len - p < 16) break;
                const uint32_t pixelType = le32(v + p);
                c.channelBytes += pixelType == 1 ? 2 : 4;
                p += 16;
            }
        }
        at += len;
    }
    error = "damaged OpenEXR header";
    return false;
}

// Memory stays bounded by what the file can decode to: the chunk table must
// fit in the file, and no compression the format has expands its data by
// more than zlib's limit of about a thousand to one (DWA runs the zeros of
// its AC data through run-length and zlib both, so it gets more room).  The
// display window around the data costs memory too, but a tight data window
// in a large frame is common: up to an 8K frame is taken from any file.
bool checkClaims(const Claims &c, size_t size, std::string &error) {
    if (c.deepData) {
        error = "OpenEXR deep data is not read (only flat images)";
        return false;
    }
    const int64_t dw = c.dataX1 - c.dataX0 + 1, dh = c.dataY1 - c.dataY0 + 1;
    const int64_t pw = c.dispX1 - c.dispX0 + 1, ph = c.dispY1 - c.dispY0 + 1;
    if (dw <= 0 || dh <= 0 || pw <= 0 || ph <= 0) {
        error = "image has no pixels";
        return false;
    }
    for (auto [w, h, what] : {std::tuple{dw, dh, "data window"}, std::tuple{pw, ph, "display window"}}) {
        if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) {
            error = std::string("a ") + what + " of " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels is more than the tools hold (" + std::to_string(kMaxPixels) + " pixels)";
            return false;
        }
    }
    const CompressionName *comp = compressionByValue(c.compression);
    if (!comp) {
        error = "unknown OpenEXR compression " + std::to_string(c.compression);
        return false;
    }
    int64_t chunks;
    if (c.tiled) {
        if (c.tileW <= 0 || c.tileH <= 0 || c.tileW > kMaxSide || c.tileH > kMaxSide) {
            error = "damaged OpenEXR tile description";
            return false;
        }
        chunks = ((dw + c.tileW - 1) / c.tileW) * ((dh + c.tileH - 1) / c.tileH);
    } else {
        chunks = (dh + comp->linesPerChunk - 1) / comp->linesPerChunk;
    }
    // Every chunk has an 8-byte table entry and at least a 9-byte body.
    const int64_t bytes = int64_t(size);
    const int64_t ratio = c.compression == Imf::DWAA_COMPRESSION || c.compression == Imf::DWAB_COMPRESSION
                              ? int64_t(1) << 14 : c.compression == Imf::NO_COMPRESSION ? 1 : 1100;
    const int64_t decoded = dw * dh * std::max<int64_t>(c.channelBytes, 1);
    if (chunks > bytes / 17 || decoded / ratio > bytes) {
        error = "the file is too short for its " + std::to_string(dw) + " x " + std::to_string(dh) +
                " data window (truncated or damaged)";
        return false;
    }
    constexpr int64_t kAnyFrame = int64_t(1) << 25;
    if (pw * ph > kAnyFrame && pw * ph / 1100 > bytes) {
        error = "the file is too short for its " + std::to_string(pw) + " x " + std::to_string(ph) +
                " display window (damaged?)";
        return false;
    }
    return true;
}

// ---- streams over memory ----

class MemoryInput : public Imf::IStream {
public:
    MemoryInput(const uint8_t *data, size_t size) : Imf::IStream("exr"), data_(data), size_(size) {}
    bool isMemoryMapped() const override { return true; }
    char *readMemoryMapped(int n) override {
        take(n);
        return const_cast<char *>(reinterpret_cast<const char *>(data_ + pos_ - size_t(n)));
    }
    bool read(char c[], int n) override {
        take(n);
        memcpy(c, data_ + pos_ - size_t(n), size_t(n));
        return pos_ < size_;
    }
    uint64_t tellg() override { return pos_; }
    void seekg(uint64_t pos) override { pos_ = pos; }

private:
    void take(int n) {
        if (n < 0 || pos_ > size_ || size_t(n) > size_ - pos_) throw Iex::InputExc("file ends early");
        pos_ += size_t(n);
    }
    const uint8_t *data_;
    size_t size_;
    uint64_t pos_ = 0;
};

class MemoryOutput : public Imf::OStream {
public:
    MemoryOutput() : Imf::OStream("exr") {}
    void write(const char c[], int n) override {
        if (n <= 0) return;
        if (bytes.size() < pos_ + size_t(n)) bytes.resize(pos_ + size_t(n));
        memcpy(bytes.data() + pos_, c, size_t(n));
        pos_ += size_t(n);
    }
    uint64_t tellp() override { return pos_; }
    void seekp(uint64_t pos) override { pos_ = pos; }
    std::vector<uint8_t> bytes;

private:
    uint64_t pos_ = 0;
};

// The library decodes chunks on its worker threads; set up once, whichever
// thread decodes or codes first.
void startThreads() {
    static const bool started = [] {
        unsigned n = std::thread::hardware_concurrency();
        Imf::setGlobalThreadCount(int(std::clamp(n, 1u, 16u)));
        Imf::Header::setMaxImageSize(int(kMaxSide), int(kMaxSide));
        Imf::Header::setMaxTileSize(int(kMaxSide), int(kMaxSide));
        return true;
    }();
    (void)started;
}

// ---- transfer ----

double srgbEncode(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }
double srgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A linear value to 0..1: NaN and what lies below 0 become 0, above 1
// (infinity included) 1.
inline double toUnit(double x, bool linear) {
    if (!(x > 0)) return 0;
    if (x >= 1) return 1;
    return linear ? x : srgbEncode(x);
}

// Per half value: the 8- and 16-bit integer a colour or an alpha sample becomes.
struct HalfTables {
    std::vector<uint8_t> colour8, alpha8;
    std::vector<uint16_t> colour16, alpha16;
    HalfTables(double gain, bool linear) : colour8(65536), alpha8(65536), colour16(65536), alpha16(65536) {
        for (uint32_t bits = 0; bits < 65536; ++bits) {
            half h;
            h.setBits(uint16_t(bits));
            const double x = double(float(h));
            const double c = toUnit(x * gain, linear), a = toUnit(x, true);
            colour8[bits] = uint8_t(std::lrint(c * 255));
            colour16[bits] = uint16_t(std::lrint(c * 65535));
            alpha8[bits] = uint8_t(std::lrint(a * 255));
            alpha16[bits] = uint16_t(std::lrint(a * 65535));
        }
    }
};

// One channel of the chosen layer, read over the whole data window.
struct Plane {
    std::string name;
    Imf::PixelType type = Imf::HALF;
    std::vector<uint8_t> data;  // half or float samples (uint are read as float)
    float scale = 1;            // uint samples: to 0..1
};

// Channels by layer: "diffuse.R" is channel R of layer "diffuse"; "R" is of "".
std::map<std::string, std::vector<std::string>> layersOf(const Imf::ChannelList &list) {
    std::map<std::string, std::vector<std::string>> layers;
    for (auto it = list.begin(); it != list.end(); ++it) {
        std::string name = it.name();
        size_t dot = name.rfind('.');
        layers[dot == std::string::npos ? "" : name.substr(0, dot)].push_back(
            dot == std::string::npos ? name : name.substr(dot + 1));
    }
    return layers;
}

const char *typeName(Imf::PixelType t) {
    return t == Imf::HALF ? "half" : t == Imf::FLOAT ? "float" : "uint";
}

// The channels to read for R, G, B, A (grey: one name in R); empty names are absent.
bool chooseChannels(const Imf::ChannelList &list, const std::string &layer, std::string names[4],
                    bool &grey, std::string &error) {
    const std::string prefix = layer.empty() ? "" : layer + ".";
    auto find = [&](const char *base) -> std::string {
        for (std::string b : {std::string(base), std::string(1, char(tolower(base[0])))})
            if (list.findChannel(prefix + b)) return prefix + b;
        return "";
    };
    names[0] = find("R");
    names[1] = find("G");
    names[2] = find("B");
    names[3] = find("A");
    grey = names[0].empty() && names[1].empty() && names[2].empty();
    if (grey && (list.findChannel(prefix + "RY") || list.findChannel(prefix + "BY"))) {
        // Its Y alone would pass for the picture in grey.
        error = "luminance and chroma channels (Y, RY, BY) are not read";
        return false;
    }
    if (grey) names[0] = find("Y");
    if (grey && names[0].empty() && !layer.empty()) {
        // A layer of one channel, or a channel named in full, reads as grey.
        auto layers = layersOf(list);
        auto it = layers.find(layer);
        if (list.findChannel(layer))
            names[0] = layer;
        else if (it != layers.end() && it->second.size() == 1)
            names[0] = prefix + it->second[0];
    }
    if (!names[0].empty()) return true;
    std::string known;
    for (const auto &[name, channels] : layersOf(list))
        if (!name.empty()) known += (known.empty() ? "" : ", ") + name;
    error = layer.empty() ? "no RGB, RGBA, Y or YA channels at the top"
                          : "no layer or channel \"" + layer + "\"";
    error += known.empty() ? "" : "; layers: " + known + " (--layer NAME)";
    return false;
}

// Channel names can hold anything: only printable ASCII, no quotes, is shown.
std::string shown(std::string s) {
    for (char &ch : s)
        if (ch < 0x20 || ch > 0x7e || ch == '\\' || ch == '"') ch = '?';
    return s;
}

void describe(const Imf::Header &h, const Claims &c, Header &info) {
    const CompressionName *comp = compressionByValue(h.compression());
    std::string text = std::string(comp ? comp->name : "unknown") + (c.tiled ? ", tiled" : "") +
                       ", data window " + std::to_string(c.dataX0) + "," + std::to_string(c.dataY0) +
                       "-" + std::to_string(c.dataX1) + "," + std::to_string(c.dataY1) + "; layers:";
    std::string json = ",\"compression\":\"" + std::string(comp ? comp->name : "unknown") +
                       "\",\"tiled\":" + (c.tiled ? "true" : "false") + ",\"dataWindow\":[" +
                       std::to_string(c.dataX0) + "," + std::to_string(c.dataY0) + "," +
                       std::to_string(c.dataX1) + "," + std::to_string(c.dataY1) +
                       "],\"displayWindow\":[" + std::to_string(c.dispX0) + "," + std::to_string(c.dispY0) +
                       "," + std::to_string(c.dispX1) + "," + std::to_string(c.dispY1) + "],\"layers\":[";
    bool firstLayer = true;
    for (const auto &[layer, channels] : layersOf(h.channels())) {
        const std::string name = shown(layer);
        text += std::string(firstLayer ? " " : "; ") + (name.empty() ? "(top)" : name);
        json += std::string(firstLayer ? "" : ",") + "{\"name\":\"" + name + "\",\"channels\":{";
        for (size_t k = 0; k < channels.size(); ++k) {
            const Imf::Channel *ch =
                h.channels().findChannel(layer.empty() ? channels[k] : layer + "." + channels[k]);
            const char *type = ch ? typeName(ch->type) : "?";
            const std::string channel = shown(channels[k]);
            text.append(" ").append(channel).append(":").append(type);
            json.append(k ? ",\"" : "\"").append(channel).append("\":\"").append(type).append("\"");
        }
        json += "}}";
        firstLayer = false;
    }
    info.details = text;
    info.json = json + "]";
}

bool decode(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error,
            Alpha fileAlpha) {
    Claims claims;
    if (!readClaims(file, size, claims, error) || !checkClaims(claims, size, error)) return false;
    startThreads();
    MemoryInput stream(file, size);
    Imf::InputFile in(stream);
    const Imf::Header &h = in.header();
    const Imath::Box2i dw = h.dataWindow(), disp = h.displayWindow();
    const ExrOptions &opt = exrOptions();
    std::string names[4];
    bool grey = false;
    if (!chooseChannels(h.channels(), opt.layer, names, grey, error)) return false;
    int bits = 16;
    int count = 0;
    for (const auto &n : names) {
        if (n.empty()) continue;
        ++count;
        const Imf::Channel *ch = h.channels().findChannel(n);
        if (ch->type != Imf::HALF) bits = 32;
        if (ch->xSampling != 1 || ch->ySampling != 1) {
            error = "subsampled channel " + n + " is not read";
            return false;
        }
    }
    const int64_t dw0 = dw.min.x, dh0 = dw.min.y;
    const size_t dataW = size_t(int64_t(dw.max.x) - dw0 + 1), dataH = size_t(int64_t(dw.max.y) - dh0 + 1);
    const int64_t width = int64_t(disp.max.x) - disp.min.x + 1, height = int64_t(disp.max.y) - disp.min.y + 1;
    // Where the data window covers less than the display window, the rest is transparent.
    const bool covers = dw.min.x <= disp.min.x && dw.min.y <= disp.min.y && dw.max.x >= disp.max.x &&
                        dw.max.y >= disp.max.y;
    const bool alpha = !names[3].empty() || !covers;
    info.format = "exr";
    info.width = int(width);
    info.height = int(height);
    info.channels = count;
    info.bits = bits;
    describe(h, claims, info);
    if (!pic) return true;

    Plane planes[4];
    Imf::FrameBuffer fb;
    for (int k = 0; k < 4; ++k) {
        if (names[k].empty()) continue;
        Plane &p = planes[k];
        const Imf::Channel *ch = h.channels().findChannel(names[k]);
        p.name = names[k];
        p.type = ch->type == Imf::HALF ? Imf::HALF : Imf::FLOAT;
        p.scale = ch->type == Imf::UINT ? float(1.0 / 4294967295.0) : 1.0f;
        const size_t sample = p.type == Imf::HALF ? 2 : 4;
        p.data.assign(dataW * dataH * sample, 0);
        // The library addresses samples by their window coordinates.
        char *origin = reinterpret_cast<char *>(uintptr_t(p.data.data()) -
                                                uintptr_t((dw0 + dh0 * int64_t(dataW)) * int64_t(sample)));
        fb.insert(names[k], Imf::Slice(p.type, origin, sample, sample * dataW));
    }
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);

    // Colour premultiplied in linear light is divided by alpha before the
    // transfer, and multiplied by it again after; a file of straight colour
    // (--alpha-in straight) is taken as it is.
    const bool straight = fileAlpha != Alpha::Straight && !names[3].empty();
    const double gain = std::exp2(opt.exposure);
    HalfTables tables(gain, opt.linear);
    const size_t w = size_t(width), n = size_t(width) * size_t(height);
    pic->pixels.assign(n * 4, 0);
    if (opt.deep) pic->deep.assign(n * 4, 0);
    else pic->deep.clear();
    // Display rows and columns the data window covers.
    const int64_t x0 = std::max<int64_t>(dw.min.x, disp.min.x), x1 = std::min<int64_t>(dw.max.x, disp.max.x);
    const int64_t y0 = std::max<int64_t>(dw.min.y, disp.min.y), y1 = std::min<int64_t>(dw.max.y, disp.max.y);
    auto value = [&](const Plane &p, size_t i) -> float {
        if (p.type == Imf::HALF) {
            half v;
            v.setBits(reinterpret_cast<const uint16_t *>(p.data.data())[i]);
            return float(v);
        }
        return reinterpret_cast<const float *>(p.data.data())[i] * p.scale;
    };
    auto bitsOf = [&](const Plane &p, size_t i) { return reinterpret_cast<const uint16_t *>(p.data.data())[i]; };
    for (int64_t y = y0; y <= y1; ++y) {
        const size_t row = size_t(height - 1 - (y - disp.min.y));  // bottom row first
        for (int64_t x = x0; x <= x1; ++x) {
            const size_t src = size_t(y - dh0) * dataW + size_t(x - dw0);
            const size_t dst = (row * w + size_t(x - disp.min.x)) * 4;
            uint8_t *q8 = &pic->pixels[dst];
            uint16_t *q16 = opt.deep ? &pic->deep[dst] : nullptr;
            float a = 1;
            if (!names[3].empty()) {
                const Plane &pa = planes[3];
                if (pa.type == Imf::HALF) {
                    q8[3] = tables.alpha8[bitsOf(pa, src)];
                    if (q16) q16[3] = tables.alpha16[bitsOf(pa, src)];
                    a = value(pa, src);
                } else {
                    a = value(pa, src);
                    double u = toUnit(a, true);
                    q8[3] = uint8_t(std::lrint(u * 255));
                    if (q16) q16[3] = uint16_t(std::lrint(u * 65535));
                }
            } else {
                q8[3] = 255;
                if (q16) q16[3] = 65535;
            }
            // Colour divided by alpha, for outputs that keep them apart;
            // where alpha is 0 or not a number colour stays as it is.
            const bool divide = straight && a > 0 && a < 1;
            for (int k = 0; k < 3; ++k) {
                const Plane &p = planes[grey ? 0 : k];
                if (p.name.empty()) continue;
                if (p.type == Imf::HALF && !divide) {
                    q8[k] = tables.colour8[bitsOf(p, src)];
                    if (q16) q16[k] = tables.colour16[bitsOf(p, src)];
                    continue;
                }
                double c = double(value(p, src)) * gain;
                if (divide) c /= a;
                const double u = toUnit(c, opt.linear);
                // Multiplied again by the integer alpha, unrounded before.
                q8[k] = uint8_t(std::lrint(u * (divide ? q8[3] : 255)));
                if (q16) q16[k] = uint16_t(std::lrint(u * (divide ? q16[3] : 65535)));
            }
        }
    }
    pic->width = info.width;
    pic->height = info.height;
    pic->channels = alpha ? 4 : 3;
    pic->alpha = !alpha ? Alpha::None
                 : fileAlpha == Alpha::Straight && !names[3].empty() ? Alpha::Straight
                                                                      : Alpha::Premultiplied;
    pic->bits = bits;
    pic->type = 0;
    pic->format = "exr";
    return true;
}

bool encode(const Picture &pic, MemoryOutput &out, std::string &error) {
    const ExrOptions &opt = exrOptions();
    const CompressionName *comp = nullptr;
    for (const auto &c : kCompressions)
        if (opt.compression == c.name) comp = &c;
    if (!comp) {
        error = "unknown OpenEXR compression \"" + opt.compression + "\" (" + exrCompressions() + ")";
        return false;
    }
    startThreads();
    const bool alpha = pic.channels == 4;
    const bool deep = !pic.deep.empty();
    // Straight colour is multiplied by alpha in linear light; premultiplied
    // integers are divided by alpha before the transfer's inverse and
    // multiplied again after.
    const bool divide = alpha && pic.alpha == Alpha::Premultiplied;
    // The integer to linear value: the inverse of the reading's transfer.
    const size_t levels = deep ? 65536 : 256;
    std::vector<float> colour(levels), unit(levels);
    for (size_t v = 0; v < levels; ++v) {
        const double u = double(v) / double(levels - 1);
        colour[v] = float(opt.linear ? u : srgbDecode(u));
        unit[v] = float(u);
    }
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    const int chans = alpha ? 4 : 3;
    std::vector<half> px(w * h * size_t(chans));
    for (size_t y = 0; y < h; ++y) {
        const size_t from = (h - 1 - y) * w * 4;  // the picture holds the bottom row first
        half *row = px.data() + y * w * size_t(chans);
        for (size_t x = 0; x < w; ++x) {
            uint32_t s[4];
            for (int k = 0; k < 4; ++k)
                s[k] = deep ? pic.deep[from + 4 * x + size_t(k)] : pic.pixels[from + 4 * x + size_t(k)];
            // Alpha as the file will hold it, so that reading divides by the same value.
            const float a = alpha ? float(half(unit[s[3]])) : 1.0f;
            const bool within = divide && s[3] > 0 && s[3] < levels - 1;
            for (int k = 0; k < 3; ++k) {
                float v;
                if (within) {
                    const double u = double(s[k]) / double(s[3]);
                    v = float(opt.linear ? u : srgbDecode(u)) * a;
                } else {
                    // Premultiplied with alpha 1, or 0: a transparent pixel keeps what light it adds.
                    v = alpha && !divide ? colour[s[k]] * a : colour[s[k]];
                }
                row[x * size_t(chans) + size_t(k)] = half(v);
            }
            if (alpha) row[x * size_t(chans) + 3] = half(a);  // exact: a is a half already
        }
    }
    Imf::Header header(int(w), int(h), 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, comp->value);
    static const char *names[4] = {"R", "G", "B", "A"};
    Imf::FrameBuffer fb;
    const size_t xs = sizeof(half) * size_t(chans);
    for (int k = 0; k < chans; ++k) {
        header.channels().insert(names[k], Imf::Channel(Imf::HALF));
        fb.insert(names[k], Imf::Slice(Imf::HALF, reinterpret_cast<char *>(px.data() + k), xs, xs * w));
    }
    Imf::OutputFile file(out, header);
    file.setFrameBuffer(fb);
    file.writePixels(int(h));
    return true;
}

}  // namespace

const char *exrCompressions() { return "none rle zips zip piz pxr24 b44 b44a dwaa dwab"; }

bool exrCompressionKnown(const std::string &name) {
    for (const auto &c : kCompressions)
        if (name == c.name) return true;
    return false;
}

Kind sniffExrJpeg(const uint8_t *b, size_t n) {
    if (n >= 4 && b[0] == 0x76 && b[1] == 0x2f && b[2] == 0x31 && b[3] == 0x01) return Kind::Exr;
    if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return Kind::Jpeg;
    return Kind::Library;
}

// The library reports by exceptions: none leaves the bridge.
bool readExr(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error) {
    return readExrAs(file, size, info, pic, error, Alpha::Premultiplied);
}

bool readExrAs(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error,
               Alpha fileAlpha) {
    try {
        if (decode(file, size, info, pic, error, fileAlpha)) return true;
    } catch (const std::bad_alloc &) {
        error = "not enough memory for its " + std::to_string(info.width) + " x " +
                std::to_string(info.height) + " pixels";
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (pic) *pic = Picture();
    if (error.rfind("OpenEXR", 0) != 0 && error.find("OpenEXR") == std::string::npos) error = "OpenEXR: " + error;
    return false;
}

bool writeExr(int fd, const Picture &pic, std::string &error) {
    MemoryOutput out;
    try {
        if (!encode(pic, out, error)) return false;
    } catch (const std::bad_alloc &) {
        error = "OpenEXR: not enough memory";
        return false;
    } catch (const std::exception &e) {
        error = std::string("OpenEXR: ") + e.what();
        return false;
    }
    return writeAll(fd, out.bytes.data(), out.bytes.size(), error);
}

}  // namespace fbconv
