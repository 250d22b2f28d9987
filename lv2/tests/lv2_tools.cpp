// The bundle through Debian's own LV2 tools and hosts: lv2ls lists the four
// URIs, lv2info shows every control port with the description's range and
// default, and lv2apply and GStreamer's lv2 element give the very bits of
// yulm apply on a file of each layout, at several settings, against the
// x86_64 tool and, when the i386 build is there, the i386 one (the engine's
// own architecture). lv2apply runs one frame per call, GStreamer its own
// buffers; with fixed settings the engine's block boundaries change no bit.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "yulm_host.h"
#include "yulm_lv2_layouts.h"

namespace {

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs argv[0] from PATH (or as given) with its output in *out; the exit status.
int run(const std::vector<std::string> &args, std::string *out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1), dup2(fds[1], 2);
        close(fds[0]), close(fds[1]);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    out->clear();
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Audio {
    int channels = 0, rate = 0;
    std::vector<float> samples;
};

bool readAudio(const std::string &path, Audio *a) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    a->channels = info.channels, a->rate = info.samplerate;
    a->samples.assign(size_t(info.frames) * size_t(info.channels), 0.0f);
    const sf_count_t got = sf_readf_float(f, a->samples.data(), info.frames);
    sf_close(f);
    return got == info.frames;
}

// Float WAV: silence (where only the engine's anti-denormal offset moves the
// output), a chord with noise, a full-scale step, silence again.
void writeInput(const std::string &path, int channels, int rate, int frames) {
    SF_INFO info{};
    info.channels = channels, info.samplerate = rate, info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<float> v(size_t(frames) * channels, 0.0f);
    uint32_t s = 12345;
    for (int f = frames / 20; f < frames - frames / 20; ++f)
        for (int c = 0; c < channels; ++c) {
            s ^= s << 13, s ^= s >> 17, s ^= s << 5;
            const double t = double(f) / rate;
            float x = float(0.3 * std::sin(2 * M_PI * (110.0 * (c + 1)) * t) + 0.2 * std::sin(2 * M_PI * 3001.0 * t)) +
                      0.2f * (float(s >> 8) / float(1 << 24) - 0.5f);
            if (f > frames / 2 && f < frames / 2 + rate / 50) x = c % 2 ? -1.0f : 1.0f;
            v[size_t(f) * channels + c] = x;
        }
    SNDFILE *out = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(out) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(out, v.data(), frames), frames);
    sf_close(out);
}

// Index of the first sample whose bits differ, as text; empty when identical.
std::string firstDifference(const Audio &a, const Audio &b) {
    if (a.channels != b.channels || a.rate != b.rate || a.samples.size() != b.samples.size())
        return "layout differs: " + std::to_string(a.channels) + " ch " + std::to_string(a.rate) + " Hz " +
               std::to_string(a.samples.size()) + " samples vs " + std::to_string(b.channels) + " ch " +
               std::to_string(b.rate) + " Hz " + std::to_string(b.samples.size());
    for (size_t i = 0; i < a.samples.size(); ++i)
        if (std::memcmp(&a.samples[i], &b.samples[i], sizeof(float)) != 0)
            return "frame " + std::to_string(i / a.channels) + " channel " + std::to_string(i % a.channels) + ": " +
                   std::to_string(a.samples[i]) + " vs " + std::to_string(b.samples[i]);
    return "";
}

class Lv2Tools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        sPlugin = yulmhost::Plugin::load(env("YULM_PLUGIN"), &error).release();
        ASSERT_TRUE(sPlugin) << error;
    }
    static void TearDownTestSuite() {
        delete sPlugin;
        sPlugin = nullptr;
    }
    std::string work() const { return env("YULM_WORK"); }
    static yulmhost::Plugin *sPlugin;
};
yulmhost::Plugin *Lv2Tools::sPlugin = nullptr;

TEST_F(Lv2Tools, Lv2lsListsTheFourPlugins) {
    std::string out;
    ASSERT_EQ(run({"lv2ls"}, &out), 0) << out;
    std::string want;
    for (const char *uri : {"urn:yulm:lowpass:5.1", "urn:yulm:lowpass:7.1", "urn:yulm:lowpass:mono",
                            "urn:yulm:lowpass:stereo"})
        want += std::string(uri) + "\n";
    EXPECT_EQ(out, want);
}

// Each control port's block of lv2info's output holds the descriptor's name,
// range and default (lv2info prints "%f"); the cutoff is logarithmic.
TEST_F(Lv2Tools, Lv2infoShowsTheDescriptionsRanges) {
    auto fixed = [](float v) {
        char t[64];
        std::snprintf(t, sizeof t, "%f", double(v));
        return std::string(t);
    };
    for (const yulmlv2::Layout &l : yulmlv2::kLayouts) {
        SCOPED_TRACE(l.uri);
        std::string out;
        ASSERT_EQ(run({"lv2info", l.uri}, &out), 0) << out;
        EXPECT_NE(out.find("Name:              " + sPlugin->name() + " (" + l.title + ")"), std::string::npos) << out;
        // The text lv2info prints for port i, up to the next port.
        auto port = [&](int i) {
            const std::string head = "Port " + std::to_string(i) + ":";
            const size_t at = out.find(head);
            return at == std::string::npos ? std::string() : out.substr(at, out.find("Port ", at + head.size()) - at);
        };
        for (int c = 0; c < 2 * l.channels; ++c) {
            const std::string block = port(c);
            EXPECT_NE(block.find("#AudioPort"), std::string::npos) << block;
            EXPECT_NE(block.find(c < l.channels ? "#InputPort" : "#OutputPort"), std::string::npos) << block;
        }
        for (int i = 0; i < sPlugin->parameterCount(); ++i) {
            const YULM_DSP_PARAMETERDESC &d = *sPlugin->parameterDesc(i);
            const std::string block = port(yulmlv2::controlPort(l, i));
            for (const std::string &line : {std::string("#ControlPort"), std::string("#InputPort"),
                                            "Name:        " + sPlugin->parameterName(i),
                                            "Minimum:     " + fixed(d.min), "Maximum:     " + fixed(d.max),
                                            "Default:     " + fixed(d.defaultValue)})
                EXPECT_NE(block.find(line), std::string::npos) << line << " in\n" << block;
            EXPECT_EQ(block.find("port-props#logarithmic") != std::string::npos, i == 0) << block;
        }
    }
}

// A file of each plug-in's layout; lv2apply maps a file's channels to the
// ports in order, GStreamer by the ports' groups and designations.
struct File {
    const yulmlv2::Layout *layout;
    int rate, frames;
};
const File kFiles[] = {{&yulmlv2::kLayouts[0], 44100, 44100},
                       {&yulmlv2::kLayouts[1], 48000, 96000},
                       {&yulmlv2::kLayouts[2], 48000, 48000},
                       {&yulmlv2::kLayouts[3], 44100, 44100}};

// Controls as the hosts name them; nothing set means the defaults.
struct Setting {
    float cutoff, resonance;
    bool given;
};
const Setting kSettings[] = {
    {5000, 1, false}, {300, 100, true}, {20, 127, true}, {1, 1, true}, {22000, 127, true}, {1500.5f, 64, true},
};

std::string text(float v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.9g", double(v));
    return t;
}

// The yulm tools to hold a host's output to: this build's, and the i386 one
// when it is there.
std::vector<std::pair<std::string, std::string>> yulmTools() {
    std::vector<std::pair<std::string, std::string>> tools = {{env("YULM_TOOL"), env("YULM_PLUGIN")}};
    const std::string i386 = env("YULM_I386_DIR");
    if (exists(i386 + "/yulm") && exists(i386 + "/libyulm_lowpass.so"))
        tools.push_back({i386 + "/yulm", i386 + "/libyulm_lowpass.so"});
    else
        std::fprintf(stderr, "no i386 build at %s: compared with the x86_64 tool only\n", i386.c_str());
    return tools;
}

// yulm apply on `in` with the setting, by each tool and at each block size,
// against `got`; ADD_FAILUREs name what differs.
void expectYulmApply(const Audio &got, const std::string &in, const Setting &s, const std::string &work,
                     std::initializer_list<const char *> blocks) {
    std::vector<std::string> args;
    if (s.given) args = {"-p", "Cutoff freq=" + text(s.cutoff), "-p", "Resonance=" + text(s.resonance)};
    for (const auto &tool : yulmTools())
        for (const char *block : blocks) {
            const std::string out = work + "/yulm-out.wav";
            std::vector<std::string> y = {tool.first, "apply", tool.second, in, out, "--block", block, "-q"};
            y.insert(y.end(), args.begin(), args.end());
            std::string said;
            ASSERT_EQ(run(y, &said), 0) << said;
            Audio want;
            ASSERT_TRUE(readAudio(out, &want));
            EXPECT_EQ(firstDifference(got, want), "") << tool.first << " --block " << block;
        }
}

TEST_F(Lv2Tools, Lv2applyGivesTheBitsOfYulmApply) {
    for (const File &file : kFiles) {
        const std::string in = work() + "/lv2-in-" + std::to_string(file.layout->channels) + ".wav";
        writeInput(in, file.layout->channels, file.rate, file.frames);
        for (const Setting &s : kSettings) {
            SCOPED_TRACE(std::string(file.layout->uri) + " cutoff " + text(s.cutoff) + " resonance " + text(s.resonance));
            const std::string lv2Out = work() + "/lv2-out.wav";
            std::vector<std::string> lv2 = {"lv2apply", "-i", in, "-o", lv2Out};
            if (s.given) lv2.insert(lv2.end(), {"-c", "cutoff_freq", text(s.cutoff), "-c", "resonance", text(s.resonance)});
            lv2.push_back(file.layout->uri);
            std::string out;
            ASSERT_EQ(run(lv2, &out), 0) << out;
            Audio got;
            ASSERT_TRUE(readAudio(lv2Out, &got));
            // One frame per call as lv2apply, and the tool's default.
            expectYulmApply(got, in, s, work(), {"1", "512"});
        }
    }
}

// GStreamer takes a plug-in as a filter element only when its channels form
// one input and one output group; each of the four must be there and filter
// a file of its layout, through wavparse and wavenc, to yulm apply's bits.
TEST_F(Lv2Tools, GstreamerGivesTheBitsOfYulmApply) {
    std::string out;
    if (run({"gst-launch-1.0", "--version"}, &out) != 0)
        GTEST_SKIP() << "no gst-launch-1.0 here (package gstreamer1.0-tools)";
    // A registry of this test's own, so the scan sees this LV2_PATH.
    setenv("GST_REGISTRY", (work() + "/gst-registry.bin").c_str(), 1);
    // The element's plug-in, then the file and conversion elements around it.
    const char *const packages[][2] = {{"lv2", "gstreamer1.0-plugins-bad"}, {"audioconvert", "gstreamer1.0-plugins-base"},
                                       {"wavparse", "gstreamer1.0-plugins-good"}, {"wavenc", "gstreamer1.0-plugins-good"}};
    std::string listing;
    for (const auto &p : packages) {
        if (run({"gst-inspect-1.0", p[0]}, &out) != 0)
            GTEST_SKIP() << "no GStreamer " << p[0] << " here (package " << p[1] << ")";
        if (listing.empty()) listing = out;
    }
    for (const File &file : kFiles) {
        const yulmlv2::Layout &l = *file.layout;
        SCOPED_TRACE(l.uri);
        // "  <element>: <plug-in name>", one line per plug-in.
        const std::string name = ": " + sPlugin->name() + " (" + l.title + ")\n";
        const size_t at = listing.find(name);
        ASSERT_NE(at, std::string::npos) << "GStreamer offers no element for it:\n" << listing;
        const size_t from = listing.rfind('\n', at) + 1;
        const std::string element = listing.substr(listing.find_first_not_of(' ', from), at - listing.find_first_not_of(' ', from));
        const std::string in = work() + "/gst-in-" + std::to_string(l.channels) + ".wav";
        writeInput(in, l.channels, file.rate, file.frames);
        for (const Setting &s : {kSettings[0], kSettings[1], kSettings[4]}) {
            SCOPED_TRACE("cutoff " + text(s.cutoff) + " resonance " + text(s.resonance));
            const std::string gstOut = work() + "/gst-out.wav";
            std::vector<std::string> gst = {"gst-launch-1.0", "-q", "filesrc", "location=" + in, "!", "wavparse", "!",
                                            "audioconvert", "!", element};
            if (s.given) gst.insert(gst.end(), {"cutoff-freq=" + text(s.cutoff), "resonance=" + text(s.resonance)});
            gst.insert(gst.end(), {"!", "audioconvert", "!", "wavenc", "!", "filesink", "location=" + gstOut});
            ASSERT_EQ(run(gst, &out), 0) << out;
            Audio got;
            ASSERT_TRUE(readAudio(gstOut, &got));
            expectYulmApply(got, in, s, work(), {"512"});
        }
    }
}

}  // namespace
