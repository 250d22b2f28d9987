// yulm apply against our host: a file processed by the tool must equal the
// same samples processed through the host directly, block by block with the
// same settings (fixed parameters, a ramp, a mask, a tail), and keep its
// frames, rate and channels. Integer output is clipped, never wrapped. The
// WAV files are written and read here, so the test needs nothing but the tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "yulm_host.h"

namespace {

namespace fs = std::filesystem;

// One decoded WAV file, filled by readWav. samples is set for both accepted formats, while pcm16
// is filled for 16-bit PCM alone and keeps the exact integers for the clipping checks. Start from
// a fresh object for each read: PCM samples are appended, and format 0 marks that no format chunk
// has been seen.
struct Audio {
    int rate = 0;
    int channels = 0;
    int format = 0;  // 1 PCM, 3 IEEE float
    int bits = 0;
    std::vector<float> samples;  // interleaved; PCM as read, scaled to [-1, 1)
    std::vector<int16_t> pcm16;
    // Counts per channel; zero channels gives 0 instead of a division by zero.
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Shifts put the lowest byte first whatever the machine's own order: 0x12345678 is written as 78
// 56 34 12.
void put32(std::ofstream &f, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    f.write(reinterpret_cast<char *>(b), 4);
}
void put16(std::ofstream &f, uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    f.write(reinterpret_cast<char *>(b), 2);
}

// Writes the plain 44-byte header and then the samples. Sizes are 32-bit fields, so the data must
// stay below 4 GiB.
void writeFloatWav(const fs::path &path, int rate, int channels, const std::vector<float> &x) {
    std::ofstream f(path, std::ios::binary);
    uint32_t bytes = static_cast<uint32_t>(x.size() * 4);
    f.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36. For 3001 stereo frames the data is 24008 bytes and this field
    // 24044.
    put32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    put32(f, 16);
    put16(f, 3);
    put16(f, static_cast<uint16_t>(channels));
    put32(f, static_cast<uint32_t>(rate));
    put32(f, static_cast<uint32_t>(rate * channels * 4));
    put16(f, static_cast<uint16_t>(channels * 4));
    put16(f, 32);
    f.write("data", 4);
    put32(f, bytes);
    f.write(reinterpret_cast<const char *>(x.data()), bytes);  // both builds are little-endian
}

// The top byte is cast before its shift because it would otherwise promote to int, where a byte of
// 0x80 or more runs into the sign bit.
uint32_t get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads float or 16-bit PCM WAV, skipping chunks it does not know.
bool readWav(const fs::path &path, Audio *a) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4)) return false;
    for (size_t pos = 12; pos + 8 <= d.size();) {
        uint32_t size = get32(&d[pos + 4]);
        const unsigned char *body = &d[pos + 8];
        // A chunk that claims more bytes than the file holds fails the read, before its body is
        // used.
        if (pos + 8 + size > d.size()) return false;
        if (!std::memcmp(&d[pos], "fmt ", 4)) {
            a->format = get16(body);
            a->channels = get16(body + 2);
            a->rate = static_cast<int>(get32(body + 4));
            a->bits = get16(body + 14);
            // An extensible header carries the ordinary code, 1 or 3, at the start of its
            // sub-format field, so the checks below need not know about it. With a shorter body
            // the format stays 0xFFFE and the data chunk is refused.
            if (a->format == 0xFFFE && size >= 40) a->format = get16(body + 24);  // the sub-format's code
        } else if (!std::memcmp(&d[pos], "data", 4)) {
            // Relies on the format chunk having come first; data ahead of it meets format 0 and is
            // refused.
            if (a->format == 3 && a->bits == 32) {
                a->samples.resize(size / 4);
                std::memcpy(a->samples.data(), body, a->samples.size() * 4);
            } else if (a->format == 1 && a->bits == 16) {
                a->pcm16.resize(size / 2);
                std::memcpy(a->pcm16.data(), body, a->pcm16.size() * 2);
                // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
                for (int16_t s : a->pcm16) a->samples.push_back(s / 32768.0f);
            } else {
                return false;
            }
            return true;
        }
        // Chunks are padded to an even length that the size field does not count: a 5-byte body
        // moves on by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return false;
}

std::string toolPath() {
    const char *dir = std::getenv("YULM_BINARY_DIR");
    return dir ? std::string(dir) + "/yulm" : std::string();
}

// Runs the tool; its stdout goes to *out. Returns the exit status.
int runTool(const std::string &args, std::string *out) {
    // The shell splits args, so callers must quote paths themselves. stderr joins stdout so that a
    // failing run's message shows up in the assertion text.
    std::string cmd = "'" + toolPath() + "' " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    out->clear();
    while (std::fgets(buf, sizeof buf, p)) *out += buf;
    // pclose waits for the command and returns a wait status, not an exit code. A run ended by a
    // signal gives -1, which the tests see as failure.
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string shellWord(const fs::path &p) { return "'" + p.string() + "'"; }

// Each case states its settings twice: options for the tool, the other fields for direct(). The
// two must agree. Where options is silent, the fields hold the defaults expected of the tool, such
// as blocks of 512 and mask 0xFFFF.
struct Case {
    const char *name;
    int rate, channels;
    unsigned frames;
    std::string options;  // after PLUGIN IN OUT
    unsigned block;
    unsigned short mask;
    std::vector<std::pair<int, float>> fixed;
    int rampIndex;  // -1: no ramp
    float rampFrom, rampTo;
    double tail;
};

// Some lengths don't divide evenly, so short last blocks are compared too: 3001 frames in blocks
// of 512 end with one of 441, and 5000 in blocks of 64 with one of 8.
const Case kCases[] = {
    {"defaults, stereo", 44100, 2, 3001, "", 512, 0xFFFF, {}, -1, 0, 0, 0},
    {"fixed parameters by name and index, mask 5, 3 channels", 48000, 3, 2000,
     "-p 'Cutoff freq=800' -p 1=40 --mask 5 --block 100", 100, 0x5, {{0, 800.0f}, {1, 40.0f}}, -1, 0, 0, 0},
    {"cutoff ramp at block boundaries", 22050, 1, 5000, "--automate 'Cutoff freq=200:12000' --block 64", 64, 0xFFFF,
     {}, 0, 200.0f, 12000.0f, 0},
    {"tail of silence, resonance ringing", 32000, 2, 1500, "-p Resonance=127 -p 'Cutoff freq=3000' --tail 0.05", 512,
     0xFFFF, {{1, 127.0f}, {0, 3000.0f}}, -1, 0, 0, 0.05},
    {"blocks of one frame", 48000, 2, 300, "--block 1", 1, 0xFFFF, {}, -1, 0, 0, 0},
};

class ToolApply : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use dir and
        // plugin unchecked.
        ASSERT_FALSE(testsupport::pluginPath().empty()) << "YULM_PLUGIN not set";
        ASSERT_FALSE(toolPath().empty()) << "YULM_BINARY_DIR not set";
        dir = fs::temp_directory_path() / ("yulm-apply-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::string error;
        plugin = yulmhost::Plugin::load(testsupport::pluginPath(), &error);
        ASSERT_TRUE(plugin) << error;
    }
    void TearDown() override {
        // The error_code overload doesn't throw on a filesystem error, so a failed cleanup doesn't
        // fail the test.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::unique_ptr<yulmhost::Plugin> plugin;
};

// What the tool should have done, done here through the host.
std::vector<float> direct(yulmhost::Plugin &plugin, const Case &c, const std::vector<float> &in) {
    YULM_STATUS st = STATUS_OK;
    auto unit = yulmhost::Unit::create(plugin, c.rate, &st, c.mask);
    EXPECT_TRUE(unit) << yulmhost::statusName(st);
    // The empty result then fails the caller's size comparison; ASSERT macros can't be used in a
    // function that returns a value.
    if (!unit) return {};
    for (auto &p : c.fixed) unit->setParameter(p.first, p.second);
    // The tail is in seconds: 0.05 at 32000 Hz adds 1600 frames to 1500, for a total of 3100.
    const long long tailFrames = std::llround(c.tail * c.rate), total = c.frames + tailFrames;
    std::vector<float> src = in;
    src.resize(static_cast<size_t>(total) * c.channels, 0.0f);
    std::vector<float> out(src.size());
    for (long long pos = 0; pos < total; pos += c.block) {
        unsigned n = static_cast<unsigned>(std::min<long long>(c.block, total - pos));
        // The ramp is stepped, one value per block, taken at the block's first frame and set
        // before processing. From 200 to 12000 over 5000 frames, the second block gets 200 + 11800
        // * 64 / 5000 = 351.04 and the last, at 4992, 11981.12, so the end value is not reached.
        // The divisor includes any tail.
        if (c.rampIndex >= 0)
            unit->setParameter(c.rampIndex, static_cast<float>(c.rampFrom + (c.rampTo - c.rampFrom) *
                                                                              (static_cast<double>(pos) / total)));
        unit->process(&src[pos * c.channels], &out[pos * c.channels], n, c.channels);
    }
    return out;
}

TEST_F(ToolApply, OutputEqualsProcessingThroughTheHost) {
    // One generator serves the whole table, so adding or resizing a case changes the noise of
    // those after it.
    testsupport::Rng rng(testsupport::seed(7));
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<float> in(static_cast<size_t>(c.frames) * c.channels);
        for (float &x : in) x = rng.uniform(-0.8f, 0.8f);
        // Both names are reused by each case, so from the second on the tool has to replace an
        // existing output file.
        fs::path inPath = dir / "in.wav", outPath = dir / "out.wav";
        writeFloatWav(inPath, c.rate, c.channels, in);
        std::string report;
        int rc = runTool("apply " + shellWord(testsupport::pluginPath()) + " " + shellWord(inPath) + " " + shellWord(outPath) +
                             " -q " + c.options,
                         &report);
        ASSERT_EQ(rc, 0) << report;
        Audio a;
        ASSERT_TRUE(readWav(outPath, &a)) << "cannot read the tool's output";
        std::vector<float> want = direct(*plugin, c, in);
        EXPECT_EQ(a.format, 3) << "the input's float format is kept";
        EXPECT_EQ(a.rate, c.rate);
        ASSERT_EQ(a.channels, c.channels);
        ASSERT_EQ(a.samples.size(), want.size()) << "frames: input plus tail";
        // Equal but for the sign of the plug-in's process-wide denormal
        // offset, which the two processes may have left differently.
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(a.samples[i], want[i], 1e-6 + 1e-6 * std::fabs(want[i]))
                << "frame " << i / c.channels << ", channel " << i % c.channels;
    }
}

TEST_F(ToolApply, IntegerOutputIsClippedNotWrapped) {
    // Full-scale and beyond: the settled output of a low-pass at DC is the
    // input itself, +1.5 on one channel and -1.5 on the other.
    const unsigned frames = 4800;
    std::vector<float> in(frames * 2);
    for (unsigned f = 0; f < frames; ++f) {
        in[2 * f] = 1.5f;
        in[2 * f + 1] = -1.5f;
    }
    fs::path inPath = dir / "loud.wav", outPath = dir / "loud16.wav";
    writeFloatWav(inPath, 48000, 2, in);
    std::string report;
    ASSERT_EQ(runTool("apply " + shellWord(testsupport::pluginPath()) + " " + shellWord(inPath) + " " + shellWord(outPath) +
                          " --format pcm16",
                      &report),
              0)
        << report;
    Audio a;
    ASSERT_TRUE(readWav(outPath, &a));
    ASSERT_EQ(a.format, 1);
    ASSERT_EQ(a.bits, 16);
    ASSERT_EQ(a.pcm16.size(), in.size());
    // The sign alone shows a wrap: 1.5 * 32768 = 49152 kept to 16 bits would read -16384, and -1.5
    // would read 16384. Zero is allowed while the filter is still rising.
    for (unsigned f = 0; f < frames; ++f) {
        ASSERT_GE(a.pcm16[2 * f], 0) << "wrapped at frame " << f;
        ASSERT_LE(a.pcm16[2 * f + 1], 0) << "wrapped at frame " << f;
    }
    // By the last 1000 frames, some 79 ms in, the filter must have settled, so the exact limits
    // are required; they differ by one in magnitude.
    for (unsigned f = frames - 1000; f < frames; ++f) {
        ASSERT_EQ(a.pcm16[2 * f], 32767) << "frame " << f;
        ASSERT_EQ(a.pcm16[2 * f + 1], -32768) << "frame " << f;
    }
    // The summary counts them: nearly every sample is beyond full scale.
    unsigned long clipped = 0;
    size_t at = report.find(" clipped");
    ASSERT_NE(at, std::string::npos) << report;
    // Takes the word right before " clipped" as the count. If it opens the report, rfind gives
    // npos and adding 1 wraps to index 0. A word without digits parses as 0 and fails the lower
    // bound.
    size_t start = report.rfind(' ', at - 1);
    clipped = std::strtoul(report.c_str() + start + 1, nullptr, 10);
    // There are 4800 * 2 = 9600 samples in all; the lower bound leaves room for at most 599
    // unclipped ones while the filter settles.
    EXPECT_GT(clipped, 9000u) << report;
    EXPECT_LE(clipped, 9600u) << report;
}

}  // namespace
