// Output formats for yulm apply and the frame count an input's header
// declares. The WAV rules follow the format's own: WAVE_FORMAT_EXTENSIBLE
// for more than two channels, more than 16 bits or float samples, RF64 past
// 4 GiB; AIFF and AU have 32-bit sizes only, so longer outputs are refused.
#include "yulm_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "yulm_tool.h"

namespace yulmtool {

namespace {

// Several extensions may share one libsndfile type. They must be in lower case, because
// containerNamed lowers the name it is given before comparing.
const Container kContainers[] = {
    {"wav", SF_FORMAT_WAV, "WAV"},    {"wave", SF_FORMAT_WAV, "WAV"},    {"w64", SF_FORMAT_W64, "W64"},
    {"rf64", SF_FORMAT_RF64, "RF64"}, {"aiff", SF_FORMAT_AIFF, "AIFF"},  {"aif", SF_FORMAT_AIFF, "AIFF"},
    {"aifc", SF_FORMAT_AIFF, "AIFF"}, {"au", SF_FORMAT_AU, "AU"},        {"snd", SF_FORMAT_AU, "AU"},
    {"caf", SF_FORMAT_CAF, "CAF"},    {"flac", SF_FORMAT_FLAC, "FLAC"}, {"ogg", SF_FORMAT_OGG, "OGG"},
    {"oga", SF_FORMAT_OGG, "OGG"},
};

// A size of 0 bytes means the encoding has no fixed size per sample; callers then skip their size
// arithmetic.
struct Subtype {
    const char *name;
    int subtype;
    int bytes;
};
// pcm8 appears twice because signed and unsigned bytes share one name for the user. Looking up by
// name can thus give two codes, while looking up by code gives one row.
const Subtype kSubtypes[] = {
    {"pcm8", SF_FORMAT_PCM_S8, 1},  {"pcm8", SF_FORMAT_PCM_U8, 1},  {"pcm16", SF_FORMAT_PCM_16, 2},
    {"pcm24", SF_FORMAT_PCM_24, 3}, {"pcm32", SF_FORMAT_PCM_32, 4}, {"float", SF_FORMAT_FLOAT, 4},
    {"double", SF_FORMAT_DOUBLE, 8}, {"vorbis", SF_FORMAT_VORBIS, 0},
};

// Room left in a 32-bit size for the header chunks (fmt, fact, PEAK with
// one entry per channel, JUNK): a few hundred bytes, rounded up generously.
constexpr long long kHeaderRoom = 4096;
// This comes to 4294963199 bytes of sample data.
constexpr long long k32BitLimit = 0xFFFFFFFFLL - kHeaderRoom;

bool is8Bit(int subtype) { return subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8; }

// 8-bit WAV is unsigned by definition; AIFF, AU and CAF store signed bytes
// (libsndfile would put unsigned ones in an AIFC with a 'raw ' codec that
// other readers refuse).
int native8Bit(int major) {
    return major == SF_FORMAT_WAV || major == SF_FORMAT_W64 || major == SF_FORMAT_RF64 ? SF_FORMAT_PCM_U8
                                                                                         : SF_FORMAT_PCM_S8;
}

// info is taken by value, so trying a format leaves the caller's copy alone. The check covers the
// format together with the channel count and rate already in it.
bool fits(SF_INFO info, int format) {
    info.format = format;
    return sf_format_check(&info) != 0;
}

std::string gib(long long bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / 1073741824.0);
    return buf;
}

// The top byte is made unsigned before the shift, since a value of 128 or more shifted by 24 does
// not fit a signed int.
uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t be32(const unsigned char *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t le64(const unsigned char *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// A short read counts as failure, which is how the chunk walks below stop at the end of the file.
// pread takes its own offset and leaves the descriptor's position alone.
bool readAt(int fd, long long offset, unsigned char *buf, size_t n) {
    return pread(fd, buf, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// Bytes of the RIFF or RF64 'data' chunk as declared, -1 if none is found.
long long riffDataBytes(int fd, bool rf64) {
    unsigned char h[32];
    // The first chunk follows the 12 bytes of RIFF tag, size and WAVE tag.
    long long pos = 12, ds64Data = -1;
    // The bound of 256 chunks keeps a damaged file full of tiny chunks from being walked for long.
    for (int i = 0; i < 256 && readAt(fd, pos, h, 8); ++i) {
        uint32_t size = le32(h + 4);
        // RF64 keeps its 64-bit sizes in ds64, ahead of the data chunk. The data size is the
        // second of them, 8 bytes into the body and so at h + 16.
        if (!std::memcmp(h, "ds64", 4) && size >= 24 && readAt(fd, pos + 8, h + 8, 24))
            ds64Data = static_cast<long long>(le64(h + 16));
        // In RF64 a size of 0xFFFFFFFF says that the real one is in ds64, and the result is -1 if
        // no ds64 chunk came before. Any other size is taken as it stands.
        if (!std::memcmp(h, "data", 4)) return rf64 && size == 0xFFFFFFFFu ? ds64Data : size;
        // Chunks start at even offsets: a 5-byte body takes 8 + 5 + 1 = 14 bytes.
        pos += 8 + static_cast<long long>(size) + (size & 1);
    }
    return -1;
}

// AIFF states its frame count outright in the COMM chunk, after the 2-byte channel count, so no
// sample size is needed. Its numbers are big-endian.
long long aiffFrames(int fd) {
    unsigned char h[14];
    long long pos = 12;
    for (int i = 0; i < 256 && readAt(fd, pos, h, 8); ++i) {
        uint32_t size = be32(h + 4);
        if (!std::memcmp(h, "COMM", 4)) return readAt(fd, pos + 8, h + 8, 6) ? be32(h + 10) : -1;
        pos += 8 + static_cast<long long>(size) + (size & 1);
    }
    return -1;
}

long long w64DataBytes(int fd) {
    unsigned char h[24];
    // The W64 file header is a 16-byte identifier, an 8-byte size and another 16-byte identifier.
    long long pos = 40;
    for (int i = 0; i < 256 && readAt(fd, pos, h, 24); ++i) {
        long long size = static_cast<long long>(le64(h + 16));
        // W64 sizes include the chunk's own 24-byte header, so a smaller one is invalid and could
        // keep the walk from moving forward.
        if (size < 24) return -1;
        if (!std::memcmp(h, "data", 4)) return size - 24;
        // Chunks are aligned to 8 bytes: a size of 30 advances by 32.
        pos += (size + 7) & ~7LL;
    }
    return -1;
}

// libsndfile words a system error as "System error : " + strerror + ".";
// its strerror part in lower case is systemError's text for that error.
std::string ownWords(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    const std::string prefix = "System error : ";
    if (text.compare(0, prefix.size(), prefix) != 0) return text;
    text.erase(0, prefix.size());
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::string soundFileError(SNDFILE *snd) { return ownWords(sf_strerror(snd)); }

std::string soundFileError(int code) {
    // sf_close's code for a failed system call carries no detail; errno does.
    return code == SF_ERR_SYSTEM ? systemError(errno) : ownWords(sf_error_number(code));
}

const Container *containerNamed(const std::string &name) {
    std::string n = name;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char &c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Container &c : kContainers)
        if (n == c.ext) return &c;
    return nullptr;
}

const Container *containerFor(const std::string &path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory, so "out.d/take" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    return containerNamed(path.substr(dot + 1));
}

std::string containerNames() { return "wav, flac, aiff, au, caf, w64, rf64, ogg"; }

bool knownSampleFormat(const std::string &name) {
    for (const Subtype &s : kSubtypes)
        if (name == s.name) return true;
    return false;
}

const char *subtypeName(int subtype) {
    for (const Subtype &s : kSubtypes)
        if (s.subtype == subtype) return s.name;
    // Input files can have encodings that are not in the table, and for those libsndfile's own
    // description is used in messages.
    SF_FORMAT_INFO fi = {};
    fi.format = subtype;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return fi.name;
    return "other";
}

bool isFloatSubtype(int subtype) { return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE; }

int bytesPerSample(int subtype) {
    for (const Subtype &s : kSubtypes)
        if (s.subtype == subtype) return s.bytes;
    // The two companded formats use one byte per sample. Everything else not in the table gets 0,
    // for no fixed size.
    return subtype == SF_FORMAT_ULAW || subtype == SF_FORMAT_ALAW ? 1 : 0;
}

bool chooseOutputFormat(const Container &c, int inFormat, const std::string &format, int channels, int rate,
                        long long frames, const std::vector<int> &layout, OutputFormat *out, std::string *why,
                        std::string *fallback) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    const int inSubtype = inFormat & SF_FORMAT_SUBMASK;
    // The input's byte order is kept only within its own container.
    const int endian = (inFormat & SF_FORMAT_TYPEMASK) == c.major ? (inFormat & SF_FORMAT_ENDMASK) : 0;
    int subtype = 0, chosen = 0;
    if (!format.empty()) {
        int candidates[2] = {0, 0};
        int n = 0;
        for (const Subtype &s : kSubtypes)
            if (format == s.name && n < 2) candidates[n++] = s.subtype;
        if (n == 2 && is8Bit(candidates[0])) candidates[0] = native8Bit(c.major), candidates[1] = 0;
        for (int s : candidates)
            if (s && fits(info, c.major | s)) {
                subtype = s;
                chosen = c.major | s;
                break;
            }
        if (!subtype) {
            *why = std::string(c.name) + " files cannot hold " + format + " samples";
            return false;
        }
    } else {
        const int candidates[] = {is8Bit(inSubtype) ? native8Bit(c.major) : inSubtype, inSubtype, SF_FORMAT_PCM_24,
                                  SF_FORMAT_PCM_16, SF_FORMAT_VORBIS};
        for (int s : candidates) {
            if (fits(info, c.major | s | endian)) chosen = c.major | s | endian;
            else if (fits(info, c.major | s)) chosen = c.major | s;
            else continue;
            subtype = s;
            break;
        }
        if (!subtype) {
            *why = std::string("no sample format fits a ") + c.name + " file with " + std::to_string(channels) +
                   " channels at " + std::to_string(rate) + " Hz";
            return false;
        }
        if (subtype != inSubtype && !(is8Bit(subtype) && is8Bit(inSubtype)))
            *fallback = std::string(c.name) + " cannot hold the input's " + subtypeName(inSubtype) +
                        " samples; writing " + subtypeName(subtype);
    }
    out->subtype = subtype;
    out->format = chosen;
    out->rf64 = false;
    out->dataLimit = 0;

    const int bytes = bytesPerSample(subtype);
    const long long dataBytes = frames >= 0 && bytes ? frames * channels * bytes : -1;
    if (c.major == SF_FORMAT_WAV) {
        // Extensible where the format asks for it, so readers need not guess
        // the channel layout or the meaning of the sample bits, and where the
        // input's layout is one a plain header cannot say.
        bool extensible = channels > 2 || bytes > 2 || isFloatSubtype(subtype) || !layoutIsPlain(layout);
        if (extensible && fits(info, SF_FORMAT_WAVEX | subtype)) out->format = SF_FORMAT_WAVEX | subtype;
        if (bytes && (dataBytes < 0 || dataBytes > k32BitLimit) && fits(info, SF_FORMAT_RF64 | subtype)) {
            out->format = SF_FORMAT_RF64 | subtype;
            out->rf64 = true;
        } else if (bytes) {
            out->dataLimit = k32BitLimit;
        }
    } else if ((c.major == SF_FORMAT_AIFF || c.major == SF_FORMAT_AU) && bytes) {
        out->dataLimit = k32BitLimit;
        if (dataBytes > k32BitLimit) {
            *why = std::string(c.name) + " files hold at most 4 GiB of samples; this output would take " +
                   gib(dataBytes) + " (.wav writes RF64 past 4 GiB; .w64 and .caf have no such bound)";
            return false;
        }
    }
    return true;
}

std::vector<int> channelLayout(SNDFILE *snd, int channels) {
    std::vector<int> layout(static_cast<size_t>(channels));
    if (channels < 1 ||
        sf_command(snd, SFC_GET_CHANNEL_MAP_INFO, layout.data(), static_cast<int>(layout.size() * sizeof(int))) != SF_TRUE)
        layout.clear();
    return layout;
}

bool layoutIsPlain(const std::vector<int> &layout) {
    if (layout.empty()) return true;
    if (layout.size() == 1) return layout[0] == SF_CHANNEL_MAP_MONO || layout[0] == SF_CHANNEL_MAP_CENTER;
    return layout.size() == 2 && layout[0] == SF_CHANNEL_MAP_LEFT && layout[1] == SF_CHANNEL_MAP_RIGHT;
}

bool copyLayoutAndTexts(SNDFILE *in, SNDFILE *out, const std::vector<int> &layout, const char *software) {
    // Containers without text chunks refuse each text; that loses nothing.
    for (int t = SF_STR_FIRST; t <= SF_STR_LAST; ++t) {
        const char *text = t == SF_STR_SOFTWARE ? software : sf_get_string(in, t);
        if (text) sf_set_string(out, t, text);
    }
    if (layout.empty()) return true;
    std::vector<int> map = layout;
    return sf_command(out, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) == SF_TRUE ||
           layoutIsPlain(layout);
}

long long declaredFrames(const std::string &path, const SF_INFO &info) {
    const int subtype = info.format & SF_FORMAT_SUBMASK, major = info.format & SF_FORMAT_TYPEMASK;
    const long long frameBytes = static_cast<long long>(bytesPerSample(subtype)) * info.channels;
    // Containers whose sizes are 32-bit: a size past what a whole file of
    // theirs can hold is a placeholder, not a length.
    const bool sizes32 = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF ||
                         major == SF_FORMAT_AU;
    auto placeholder = [&](long long frames) { return sizes32 && frameBytes > 0 && (frames + 1) * frameBytes > k32BitLimit; };
    const long long counted = lengthKnown(info.frames) && !placeholder(info.frames) ? info.frames : -1;

    int fd = -1;
    struct stat st;
    // Only a regular file: opening a named pipe again would wait for a writer.
    if (path == "-") fd = STDIN_FILENO;
    else if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0 && fd != STDIN_FILENO) close(fd);
        return counted;
    }
    // pread leaves the offset libsndfile reads from alone.
    unsigned char h[16];
    long long dataBytes = -1, frames = -1;
    if (readAt(fd, 0, h, 16)) {
        if (!std::memcmp(h, "RIFF", 4) && !std::memcmp(h + 8, "WAVE", 4)) dataBytes = riffDataBytes(fd, false);
        else if (!std::memcmp(h, "RF64", 4) && !std::memcmp(h + 8, "WAVE", 4)) dataBytes = riffDataBytes(fd, true);
        else if (!std::memcmp(h, "FORM", 4) && (!std::memcmp(h + 8, "AIFF", 4) || !std::memcmp(h + 8, "AIFC", 4)))
            frames = aiffFrames(fd);
        else if (!std::memcmp(h, ".snd", 4) && be32(h + 8) != 0xFFFFFFFFu) dataBytes = be32(h + 8);
        else if (!std::memcmp(h, "riff", 4)) dataBytes = w64DataBytes(fd);
    }
    if (fd != STDIN_FILENO) close(fd);
    if (frames < 0 && dataBytes >= 0 && frameBytes > 0) frames = dataBytes / frameBytes;
    if (!lengthKnown(frames) || placeholder(frames)) frames = -1;
    return std::max(frames, counted);
}

}  // namespace yulmtool
