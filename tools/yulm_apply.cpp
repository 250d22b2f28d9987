// yulm apply: streams an audio file through one unit of a plug-in, block by
// block, at the file's rate. One state struct, one path out: every failure
// prints why, removes a half-written output and returns its own exit code.
// libsndfile does the I/O; integer output is clipped by libsndfile's clipping
// mode (never wrapped), and the clipped and non-finite samples are counted.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "yulm_locate.h"
#include "yulm_tool.h"

namespace yulmtool {

namespace {

const char *const kCmd = "apply";

const char *const kHelp =
    "usage: yulm apply [PLUGIN] IN OUT [options]\n"
    "\n"
    "Processes IN through one unit of the plug-in at IN's sample rate and writes OUT with IN's rate and\n"
    "channel count. OUT's extension names the container (wav, flac, aiff, au, caf, w64, rf64, ogg);\n"
    "the sample format stays IN's unless --float or --format says otherwise. Integer and FLAC output\n"
    "is clipped, never wrapped; the summary line counts clipped and non-finite samples.\n"
    "\n"
    "options:\n"
    "  --plugin FILE               the plug-in to use (as the PLUGIN operand)\n"
    "  -p, --param NAME=VALUE      set a parameter by name or index (-p \"Cutoff freq=800\", -p 1=100);\n"
    "                              unset parameters keep their defaults\n"
    "  --force                     accept values outside the descriptor's range\n"
    "  --automate NAME=FROM:TO     ramp a parameter linearly over the run, set at block boundaries\n"
    "  --mask HEX                  channels to filter, bit 0 the first (default ffff: all)\n"
    "  --block N                   frames per block, 1 or more (default 512)\n"
    "  --tail SECONDS              process silence after the input to let the filter ring out\n"
    "  --float                     write 32-bit float samples\n"
    "  --format F                  write F: pcm8, pcm16, pcm24, pcm32, float, double, vorbis\n"
    "  -q, --quiet                 no progress line (it only shows on a terminal anyway)\n"
    "\n"
    "Non-finite output samples are written as 0 and make the exit status 6.\n"
    "\n";

struct Container {
    const char *ext;
    int major;
    const char *name;
};
const Container kContainers[] = {
    {"wav", SF_FORMAT_WAV, "WAV"},    {"wave", SF_FORMAT_WAV, "WAV"}, {"w64", SF_FORMAT_W64, "W64"},
    {"rf64", SF_FORMAT_RF64, "RF64"}, {"aif", SF_FORMAT_AIFF, "AIFF"}, {"aiff", SF_FORMAT_AIFF, "AIFF"},
    {"aifc", SF_FORMAT_AIFF, "AIFF"}, {"au", SF_FORMAT_AU, "AU"},     {"snd", SF_FORMAT_AU, "AU"},
    {"caf", SF_FORMAT_CAF, "CAF"},    {"flac", SF_FORMAT_FLAC, "FLAC"}, {"ogg", SF_FORMAT_OGG, "OGG"},
    {"oga", SF_FORMAT_OGG, "OGG"},
};

struct Subtype {
    const char *name;
    int subtype;
};
const Subtype kSubtypes[] = {
    {"pcm8", SF_FORMAT_PCM_S8}, {"pcm8", SF_FORMAT_PCM_U8}, {"pcm16", SF_FORMAT_PCM_16},
    {"pcm24", SF_FORMAT_PCM_24}, {"pcm32", SF_FORMAT_PCM_32}, {"float", SF_FORMAT_FLOAT},
    {"double", SF_FORMAT_DOUBLE}, {"vorbis", SF_FORMAT_VORBIS},
};

const char *subtypeName(int subtype) {
    for (const Subtype &s : kSubtypes)
        if (s.subtype == subtype) return s.name;
    SF_FORMAT_INFO fi = {};
    fi.format = subtype;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return fi.name;
    return "other";
}

const Container *containerFor(const std::string &path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    std::string ext = path.substr(dot + 1);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Container &c : kContainers)
        if (ext == c.ext) return &c;
    return nullptr;
}

bool isFloatSubtype(int subtype) { return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE; }

struct Automation {
    int index;
    float from, to;
};

// Everything one run holds; released in one place.
struct Run {
    SNDFILE *in = nullptr;
    SNDFILE *out = nullptr;
    std::string outPath;
    bool outCreated = false;
    ~Run() {
        if (in) sf_close(in);
        if (out) sf_close(out);
    }
    int failOutput(const std::string &message) {
        if (out) {
            sf_close(out);
            out = nullptr;
        }
        if (outCreated) unlink(outPath.c_str());
        return fail(kCmd, EXIT_OUTPUT, message);
    }
};

bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int cmdApply(int argc, char **argv) {
    Args args(kCmd, argc, argv, 2);
    std::vector<std::string> positional, settings, automations;
    std::string v, format, pluginFlag, pluginPath;
    bool force = false, quiet = false, wantFloat = false;
    unsigned short mask = 0xFFFF;
    long block = 512;
    double tail = 0.0;
    while (!args.done()) {
        if (args.flag("--help", "-h")) {
            std::fputs(kHelp, stdout);
            std::fputs(kPluginLookupHelp, stdout);
            std::fputs("\n", stdout);
            std::fputs(kExitCodeHelp, stdout);
            return EXIT_OK;
        } else if (args.option("--param", "-p", &v)) {
            settings.push_back(v);
        } else if (args.option("--plugin", nullptr, &pluginFlag)) {
        } else if (args.option("--automate", nullptr, &v)) {
            automations.push_back(v);
        } else if (args.flag("--force")) {
            force = true;
        } else if (args.flag("--quiet", "-q")) {
            quiet = true;
        } else if (args.flag("--float")) {
            wantFloat = true;
        } else if (args.option("--format", nullptr, &v)) {
            format = v;
        } else if (args.option("--mask", nullptr, &v)) {
            if (!parseMask(v, &mask))
                return fail(kCmd, EXIT_USAGE, "bad mask '" + v + "': give up to four hex digits, e.g. 3 or 0x3");
        } else if (args.option("--block", nullptr, &v)) {
            if (!parseLong(v, -0x7FFFFFFFL, 0x7FFFFFFFL, &block))
                return fail(kCmd, EXIT_USAGE, "bad block size '" + v + "': give a number of frames");
            if (block < 1) return fail(kCmd, EXIT_USAGE, "block size " + v + " refused: a block is at least 1 frame");
            if (block > (1L << 20)) return fail(kCmd, EXIT_USAGE, "block size " + v + " refused: at most 1048576 frames");
        } else if (args.option("--tail", nullptr, &v)) {
            if (!parseDouble(v, &tail) || tail < 0 || tail > 3600)
                return fail(kCmd, EXIT_USAGE, "bad tail '" + v + "': give seconds from 0 to 3600");
        } else if (args.positional(&v)) {
            positional.push_back(v);
        } else {
            return args.reject();
        }
    }
    if (int picked = pickPlugin(kCmd, &positional, 2, "IN OUT", pluginFlag, &pluginPath)) return picked;
    if (wantFloat && !format.empty() && format != "float")
        return fail(kCmd, EXIT_USAGE, "--float and --format " + format + " disagree");
    if (wantFloat) format = "float";
    const std::string &inPath = positional[0], &outPath = positional[1];
    const Container *container = containerFor(outPath);
    if (!container)
        return fail(kCmd, EXIT_USAGE,
                    "cannot tell the output format from '" + outPath + "': use .wav, .flac, .aiff, .au, .caf, .w64, .rf64 or .ogg");
    if (!format.empty()) {
        bool known = false;
        for (const Subtype &s : kSubtypes) known = known || format == s.name;
        if (!known)
            return fail(kCmd, EXIT_USAGE, "unknown sample format '" + format + "': pcm8, pcm16, pcm24, pcm32, float, double or vorbis");
    }
    if (sameFile(inPath, outPath)) return fail(kCmd, EXIT_USAGE, "OUT is the same file as IN; refusing to overwrite the input");

    int code = EXIT_OK;
    auto plugin = openPlugin(kCmd, pluginPath, &code);
    if (!plugin) return code;

    std::vector<ParamSetting> fixed;
    for (const std::string &s : settings) {
        ParamSetting ps;
        if (!parseSetting(kCmd, *plugin, s, force, &ps)) return EXIT_USAGE;
        fixed.push_back(ps);
    }
    std::vector<Automation> ramps;
    for (const std::string &a : automations) {
        size_t eq = a.rfind('=');
        size_t colon = eq == std::string::npos ? std::string::npos : a.find(':', eq);
        if (colon == std::string::npos)
            return fail(kCmd, EXIT_USAGE, "automation '" + a + "' is not NAME=FROM:TO");
        Automation r;
        r.index = plugin->findParameter(a.substr(0, eq));
        if (r.index < 0)
            return fail(kCmd, EXIT_USAGE, "unknown parameter '" + a.substr(0, eq) + "'; the plug-in has " + parameterList(*plugin));
        std::string from = a.substr(eq + 1, colon - eq - 1), to = a.substr(colon + 1);
        if (!parseFloat(from, &r.from)) return fail(kCmd, EXIT_USAGE, "bad number '" + from + "' in automation '" + a + "'");
        if (!parseFloat(to, &r.to)) return fail(kCmd, EXIT_USAGE, "bad number '" + to + "' in automation '" + a + "'");
        if (!checkRange(kCmd, *plugin, r.index, r.from, force) || !checkRange(kCmd, *plugin, r.index, r.to, force))
            return EXIT_USAGE;
        ramps.push_back(r);
    }

    Run run;
    SF_INFO inInfo = {};
    struct stat st;
    if (stat(inPath.c_str(), &st) != 0) return fail(kCmd, EXIT_INPUT, "cannot read '" + inPath + "': no such file");
    run.in = sf_open(inPath.c_str(), SFM_READ, &inInfo);
    if (!run.in) return fail(kCmd, EXIT_INPUT, "cannot read '" + inPath + "': " + sf_strerror(nullptr));
    if (inInfo.channels < 1 || inInfo.samplerate < 1)
        return fail(kCmd, EXIT_INPUT, "cannot read '" + inPath + "': no channels or no sample rate");
    if (static_cast<long long>(block) * inInfo.channels > (1LL << 26))
        return fail(kCmd, EXIT_USAGE, "block of " + std::to_string(block) + " frames of " + std::to_string(inInfo.channels) +
                                          " channels is too large");

    // Output format: the container from OUT's name, the sample format from IN
    // unless asked; a sample format the container cannot hold falls back.
    SF_INFO outInfo = {};
    outInfo.samplerate = inInfo.samplerate;
    outInfo.channels = inInfo.channels;
    int inSubtype = inInfo.format & SF_FORMAT_SUBMASK;
    int endian = (inInfo.format & SF_FORMAT_TYPEMASK) == container->major ? (inInfo.format & SF_FORMAT_ENDMASK) : 0;
    int subtype = 0;
    if (!format.empty()) {
        for (const Subtype &s : kSubtypes) {
            if (format != s.name) continue;
            outInfo.format = container->major | s.subtype;
            if (sf_format_check(&outInfo)) {
                subtype = s.subtype;
                break;
            }
        }
        if (!subtype)
            return fail(kCmd, EXIT_USAGE, std::string(container->name) + " files cannot hold " + format + " samples");
    } else {
        const int candidates[] = {inSubtype, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_VORBIS};
        for (int c : candidates) {
            outInfo.format = container->major | c | endian;
            if (sf_format_check(&outInfo)) {
                subtype = c;
                break;
            }
            outInfo.format = container->major | c;
            if (sf_format_check(&outInfo)) {
                subtype = c;
                break;
            }
        }
        if (!subtype)
            return fail(kCmd, EXIT_USAGE, std::string("no sample format fits a ") + container->name + " file with " +
                                              std::to_string(inInfo.channels) + " channels at " +
                                              std::to_string(inInfo.samplerate) + " Hz");
        if (subtype != inSubtype)
            note(kCmd, std::string(container->name) + " cannot hold the input's " + subtypeName(inSubtype) +
                           " samples; writing " + subtypeName(subtype));
    }
    bool integerOut = !isFloatSubtype(subtype);

    YULM_STATUS status = STATUS_OK;
    auto unit = yulmhost::Unit::create(*plugin, inInfo.samplerate, &status, mask);
    if (!unit)
        return fail(kCmd, EXIT_PLUGIN, std::string("the plug-in's create failed: ") + yulmhost::statusName(status));
    for (const ParamSetting &p : fixed) unit->setParameter(p.index, p.value);

    run.outPath = outPath;
    run.out = sf_open(outPath.c_str(), SFM_WRITE, &outInfo);
    if (!run.out) return run.failOutput("cannot write '" + outPath + "': " + sf_strerror(nullptr));
    run.outCreated = true;
    if (integerOut) sf_command(run.out, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    const int channels = inInfo.channels;
    const long long inFrames = inInfo.frames;
    const long long tailFrames = std::llround(tail * inInfo.samplerate);
    const long long total = inFrames + tailFrames;
    std::vector<float> inBuf(static_cast<size_t>(block) * channels), outBuf(inBuf.size());
    long long pos = 0, tailLeft = tailFrames, clipped = 0, nonFinite = 0;
    bool inputDone = false;
    float peak = 0.0f;
    bool progress = !quiet && isatty(2);
    double lastShown = now();
    while (true) {
        sf_count_t got = 0;
        if (!inputDone) {
            got = sf_readf_float(run.in, inBuf.data(), block);
            if (got < 0) got = 0;
            if (got < block) {
                inputDone = true;
                if (sf_error(run.in) != SF_ERR_NO_ERROR)
                    return run.failOutput("cannot read '" + inPath + "': " + sf_strerror(run.in));
            }
        }
        long long n = got;
        if (n < block && tailLeft > 0) {
            long long pad = std::min<long long>(block - n, tailLeft);
            std::fill(inBuf.begin() + n * channels, inBuf.begin() + (n + pad) * channels, 0.0f);
            n += pad;
            tailLeft -= pad;
        }
        if (n == 0) break;
        // Ramps are set at the block start, as the host engine does.
        for (const Automation &r : ramps) {
            double t = total > 0 ? static_cast<double>(pos) / static_cast<double>(total) : 0.0;
            unit->setParameter(r.index, static_cast<float>(r.from + (r.to - r.from) * t));
        }
        unit->process(inBuf.data(), outBuf.data(), static_cast<unsigned>(n), channels);
        for (long long i = 0; i < n * channels; ++i) {
            float y = outBuf[i];
            if (!std::isfinite(y)) {
                ++nonFinite;
                outBuf[i] = 0.0f;
                continue;
            }
            float a = std::fabs(y);
            if (a > peak) peak = a;
            if (integerOut && a > 1.0f) ++clipped;
        }
        if (sf_writef_float(run.out, outBuf.data(), n) != n)
            return run.failOutput("cannot write '" + outPath + "': " + sf_strerror(run.out));
        pos += n;
        if (progress && now() - lastShown > 0.2) {
            lastShown = now();
            std::fprintf(stderr, "\ryulm apply: %.1f of %.1f s (%d%%)", pos / double(inInfo.samplerate),
                         total / double(inInfo.samplerate), total ? static_cast<int>(100 * pos / total) : 100);
        }
    }
    if (progress) std::fprintf(stderr, "\r\033[K");
    if (sf_close(run.out) != 0) {
        run.out = nullptr;
        return run.failOutput("cannot finish '" + outPath + "'");
    }
    run.out = nullptr;

    FILE *summary = outPath == "-" ? stderr : stdout;
    std::fprintf(summary,
                 "apply: %lld frames (%lld of tail), %d channels, %d Hz, %s %s; peak %.6g (%.1f dBFS), %lld clipped, "
                 "%lld non-finite\n",
                 pos, pos - std::min(pos, inFrames), channels, inInfo.samplerate, container->name, subtypeName(subtype),
                 peak, peak > 0 ? 20.0 * std::log10(peak) : -INFINITY, clipped, nonFinite);
    if (nonFinite > 0)
        return fail(kCmd, EXIT_NONFINITE,
                    "processing produced " + std::to_string(nonFinite) + " non-finite samples (written as 0)");
    return EXIT_OK;
}

}  // namespace yulmtool
