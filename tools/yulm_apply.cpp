// yulm apply: streams an audio file (or standard input) through one unit of a
// plug-in, block by block, at the file's rate. Every failure and stop signal
// prints why, drops the half-written output (OUT appears whole or not at all)
// and returns its own exit code. libsndfile does the I/O; integer output is
// clipped (never wrapped), and the clipped and non-finite samples are counted.
// Four stages, each a function: readOptions, makePlan (plug-in, settings,
// input, output), run (the blocks, then the output put in place), report.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "yulm_audio.h"
#include "yulm_isolate.h"
#include "yulm_locate.h"
#include "yulm_outfile.h"
#include "yulm_tool.h"

namespace yulmtool {

namespace {

const char *const kCmd = "apply";

const char *const kHelp =
    "usage: yulm apply [PLUGIN] IN OUT [options]\n"
    "\n"
    "Processes IN through one unit of the plug-in at IN's sample rate and writes OUT with IN's rate\n"
    "and channel count. OUT's extension (or --type) names the container: wav, flac, aiff, au, caf, w64,\n"
    "rf64, ogg. The sample format stays IN's unless --float or --format says otherwise. Integer and\n"
    "FLAC output is clipped, never wrapped; the summary line counts clipped and non-finite samples.\n"
    "IN's speaker layout becomes a WAV or RF64 OUT's channel mask, and its texts (title, artist,\n"
    "comment, date, ...) go along where the container holds them; the software text is the tool's.\n"
    "\n"
    "OUT appears only when the run succeeds: it is written to a temporary file beside it and renamed\n"
    "over it at the end. On an error, SIGINT, SIGTERM or SIGHUP the temporary file is removed and an\n"
    "existing OUT keeps its content; a signal ends the run with status 128 + the signal number\n"
    "(a second one at once, when the first waits on a pipe).\n"
    "WAV output that would pass 4 GiB is written as RF64 (and as plain WAV when the input's length\n"
    "is not known and the file stays below 4 GiB); AIFF and AU output past 4 GiB is refused.\n"
    "\n"
    "IN may be - for standard input: a stream that describes itself (WAV, AIFF, AU, RF64, W64, OGG;\n"
    "libsndfile cannot read FLAC or CAF from a pipe). OUT may be - for standard output with --type:\n"
    "AU and OGG stream; WAV, FLAC, AIFF, CAF, W64 and RF64 go out whole at the end, because their\n"
    "headers are finished last.\n"
    "\n"
    "options:\n"
    "  --plugin FILE               the plug-in to use (as the PLUGIN operand)\n"
    "  -p, --param NAME=VALUE      set a parameter by name or index (-p \"Cutoff freq=800\", -p 1=100);\n"
    "                              unset parameters keep their defaults\n"
    "  --force                     accept values outside the descriptor's range\n"
    "  --automate NAME=FROM:TO     ramp a parameter linearly over the run, set at block boundaries\n"
    "                              (IN's length must be known: a file's, or a length a pipe's header\n"
    "                              declares; a size of 0xFFFFFFFF is a placeholder, not a length)\n"
    "  --mask HEX                  channels to filter, bit 0 the first (default ffff: all); the unit\n"
    "                              filters at most the first 16 channels and copies the others\n"
    "  --block N                   frames per block, 1 to 1048576 (default 512)\n"
    "  --tail SECONDS              process silence after the input to let the filter ring out,\n"
    "                              0 to 3600 (default 0)\n"
    "  --float                     write 32-bit float samples\n"
    "  --format F                  write F: pcm8, pcm16, pcm24, pcm32, float, double, vorbis\n"
    "  -t, --type T                OUT's container, whatever its name; needed when OUT is -\n"
    "  --strict                    an input shorter than its header declares is an error (exit 4)\n"
    "                              instead of a warning\n"
    "  -q, --quiet                 errors and warnings only: no summary, notes or progress line\n"
    "\n"
    "Warnings (on stderr, the status unchanged): an input shorter than its header declares; channels\n"
    "past the sixteenth, which pass unfiltered; a mask that selects none of IN's channels; a\n"
    "parameter both set with -p and automated. Non-finite output samples are written as 0 and make\n"
    "the exit status 6.\n"
    "\n";


// One --automate request with its parameter name already resolved to an index. The value moves
// from "from" at frame 0 towards "to" at the end of input plus tail.
struct Automation {
    int index;
    float from, to;
};

// Compares device and inode rather than text, so a relative spelling, a symbolic link or a hard
// link to the same file still matches. If either path cannot be examined, as when OUT does not
// exist yet, the answer is false.
bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Closes the input whatever way the command ends.
struct Input {
    SNDFILE *snd = nullptr;
    ~Input() {
        // The handle stays null when the open failed or was never reached, and then there is
        // nothing to close.
        if (snd) sf_close(snd);
    }
};

// Channel numbers here count from 1, unlike the mask's bits. A 17-channel input gives "channel
// 17", a 20-channel one "channels 17 to 20".
std::string channelRange(int first, int last) {
    return first == last ? "channel " + std::to_string(first)
                         : "channels " + std::to_string(first) + " to " + std::to_string(last);
}

// The buffer fits "0x", four digits and the terminator, which is enough because callers pass a
// 16-bit mask; 3 becomes 0x0003.
std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

// A stage's answer when the command goes on to the next one.
constexpr int kGoOn = -1;

// What the command line asks for, checked as far as it can be without the
// plug-in or the input.
struct Options {
    std::string pluginPath, inPath, outPath, format;
    std::vector<std::string> settings, automations;
    const Container *container = nullptr;
    bool force = false, quiet = false, strict = false;
    unsigned short mask = 0xFFFF;
    long block = 512;
    double tail = 0.0;
    bool inStdin() const { return inPath == "-"; }
    bool outStdout() const { return outPath == "-"; }
};

// Everything the run uses, made and checked before the first block: the
// plug-in and its unit with the settings applied, the open input and the
// open output. Members go in reverse order, so the output is dropped
// first and the unit goes before its library.
struct Plan {
    std::unique_ptr<yulmhost::Plugin> plugin;
    std::vector<ParamSetting> fixed;
    std::vector<Automation> ramps;
    Input in;
    SF_INFO inInfo = {};
    std::string inName, outName;
    int channels = 0;
    long long inFrames = -1;  // the input's length when known up front, else -1
    long long declared = -1;  // what its header declares, else -1
    long long tailFrames = 0;
    long long rampFrames = -1;  // the span of a ramp; -1 without a known length
    long long total = -1;       // frames the run will write when known, else -1
    OutputFormat of;
    bool integerOut = false;
    long long frameBytes = 0;
    std::unique_ptr<yulmhost::Unit> unit;
    OutputFile out;
};

// What the run did, for the summary.
struct Tally {
    long long pos = 0, framesRead = 0, clipped = 0, nonFinite = 0;
    float peak = 0.0f;
};

int readOptions(int argc, char **argv, Options *o) {
    Args args(kCmd, argc, argv, 2);
    std::vector<std::string> positional;
    std::string v, type, pluginFlag;
    bool wantFloat = false;
    while (!args.done()) {
        if (args.flag("--help", "-h")) {
            std::fputs(kHelp, stdout);
            std::fputs(kNumberHelp, stdout);
            std::fputs("\n", stdout);
            std::fputs(kPluginLookupHelp, stdout);
            std::fputs("\n", stdout);
            std::fputs(kExitCodeHelp, stdout);
            return EXIT_OK;
        } else if (args.option("--param", "-p", &v)) {
            o->settings.push_back(v);
        } else if (args.option("--plugin", nullptr, &pluginFlag)) {
        } else if (args.option("--automate", nullptr, &v)) {
            o->automations.push_back(v);
        } else if (args.flag("--force")) {
            o->force = true;
        } else if (args.flag("--quiet", "-q")) {
            o->quiet = true;
        } else if (args.flag("--strict")) {
            o->strict = true;
        } else if (args.flag("--float")) {
            wantFloat = true;
        } else if (args.option("--format", nullptr, &v)) {
            o->format = v;
        } else if (args.option("--type", "-t", &v)) {
            type = v;
        } else if (args.option("--mask", nullptr, &v)) {
            if (!parseMask(v, &o->mask))
                return fail(kCmd, EXIT_USAGE, "bad mask '" + v + "': give up to four hex digits, e.g. 3 or 0x3");
        } else if (args.option("--block", nullptr, &v)) {
            if (!parseLong(v, -0x7FFFFFFFL, 0x7FFFFFFFL, &o->block))
                return fail(kCmd, EXIT_USAGE, "bad block size '" + v + "': give a number of frames");
            if (o->block < 1) return fail(kCmd, EXIT_USAGE, "block size " + v + " refused: a block is at least 1 frame");
            if (o->block > (1L << 20)) return fail(kCmd, EXIT_USAGE, "block size " + v + " refused: at most 1048576 frames");
        } else if (args.option("--tail", nullptr, &v)) {
            if (!parseDouble(v, &o->tail) || o->tail < 0 || o->tail > 3600)
                return fail(kCmd, EXIT_USAGE, "bad tail '" + v + "': give seconds from 0 to 3600");
        } else if (args.positional(&v)) {
            positional.push_back(v);
        } else {
            return args.reject();
        }
    }
    if (int picked = pickPlugin(kCmd, &positional, 2, "IN OUT", pluginFlag, &o->pluginPath)) return picked;
    if (wantFloat && !o->format.empty() && o->format != "float")
        return fail(kCmd, EXIT_USAGE, "--float and --format " + o->format + " disagree");
    if (wantFloat) o->format = "float";
    o->inPath = positional[0];
    o->outPath = positional[1];
    if (!type.empty()) {
        o->container = containerNamed(type);
        if (!o->container) return fail(kCmd, EXIT_USAGE, "unknown type '" + type + "': " + containerNames());
    } else if (o->outStdout()) {
        return fail(kCmd, EXIT_USAGE, "OUT - (standard output) needs --type: " + containerNames());
    } else {
        o->container = containerFor(o->outPath);
        if (!o->container)
            return fail(kCmd, EXIT_USAGE, "cannot tell the output format from '" + o->outPath + "': use .wav, .flac, .aiff, .au, .caf, .w64, .rf64 or .ogg, or --type");
    }
    if (!o->format.empty() && !knownSampleFormat(o->format))
        return fail(kCmd, EXIT_USAGE, "unknown sample format '" + o->format + "': pcm8, pcm16, pcm24, pcm32, float, double or vorbis");
    if (!o->inStdin() && !o->outStdout() && sameFile(o->inPath, o->outPath))
        return fail(kCmd, EXIT_USAGE, "OUT is the same file as IN; refusing to overwrite the input");
    return kGoOn;
}

// The parameter settings and ramps, checked against the plug-in's table.
int readSettings(const Options &o, Plan *p) {
    const yulmhost::Plugin &plugin = *p->plugin;
    for (const std::string &s : o.settings) {
        ParamSetting ps;
        if (!parseSetting(kCmd, plugin, s, o.force, &ps)) return EXIT_USAGE;
        p->fixed.push_back(ps);
    }
    for (const std::string &a : o.automations) {
        size_t eq = a.rfind('=');
        size_t colon = eq == std::string::npos ? std::string::npos : a.find(':', eq);
        if (colon == std::string::npos)
            return fail(kCmd, EXIT_USAGE, "automation '" + a + "' is not NAME=FROM:TO");
        Automation r;
        r.index = plugin.findParameter(a.substr(0, eq));
        if (r.index < 0)
            return fail(kCmd, EXIT_USAGE, "unknown parameter '" + a.substr(0, eq) + "'; the plug-in has " + parameterList(plugin));
        std::string from = a.substr(eq + 1, colon - eq - 1), to = a.substr(colon + 1);
        if (!parseFloat(from, &r.from)) return fail(kCmd, EXIT_USAGE, "bad number '" + from + "' in automation '" + a + "'");
        if (!parseFloat(to, &r.to)) return fail(kCmd, EXIT_USAGE, "bad number '" + to + "' in automation '" + a + "'");
        if (!checkRange(kCmd, plugin, r.index, r.from, o.force) || !checkRange(kCmd, plugin, r.index, r.to, o.force))
            return EXIT_USAGE;
        p->ramps.push_back(r);
    }
    for (const Automation &r : p->ramps)
        for (const ParamSetting &s : p->fixed)
            if (s.index == r.index)
                warn(kCmd, "\"" + printable(plugin.parameterName(r.index)) + "\" is automated and also set with -p; "
                           "the automation sets it at every block, so the -p value " + numf(s.value) + " has no effect");
    return kGoOn;
}

int openInput(const Options &o, Plan *p) {
    if (o.inStdin()) {
        p->in.snd = sf_open_fd(STDIN_FILENO, SFM_READ, &p->inInfo, SF_FALSE);
        if (!p->in.snd) return fail(kCmd, EXIT_INPUT, "cannot read standard input: " + soundFileError(nullptr));
    } else {
        struct stat st;
        const int err = stat(o.inPath.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (err) return fail(kCmd, EXIT_INPUT, "cannot read '" + o.inPath + "': " + systemError(err));
        p->in.snd = sf_open(o.inPath.c_str(), SFM_READ, &p->inInfo);
        if (!p->in.snd) return fail(kCmd, EXIT_INPUT, "cannot read '" + o.inPath + "': " + soundFileError(nullptr));
    }
    p->inName = o.inStdin() ? "standard input" : "'" + o.inPath + "'";
    const SF_INFO &info = p->inInfo;
    if (info.channels < 1 || info.samplerate < 1)
        return fail(kCmd, EXIT_INPUT, "cannot read " + p->inName + ": no channels or no sample rate");
    if (static_cast<long long>(o.block) * info.channels > (1LL << 26))
        return fail(kCmd, EXIT_USAGE, "block of " + std::to_string(o.block) + " frames of " + std::to_string(info.channels) +
                                          " channels is too large");
    p->channels = info.channels;
    // A pipe's header was written before its writer knew the length.
    p->inFrames = info.seekable && lengthKnown(info.frames) ? info.frames : -1;
    p->declared = declaredFrames(o.inPath, info);
    p->tailFrames = std::llround(o.tail * info.samplerate);
    // A ramp spans the input's length: a file's as libsndfile finds it, a
    // pipe's as its header declares it.
    const long long length = p->inFrames >= 0 ? p->inFrames : p->declared;
    p->rampFrames = length >= 0 ? length + p->tailFrames : -1;
    if (!p->ramps.empty() && p->rampFrames < 0)
        return fail(kCmd, EXIT_USAGE, "--automate needs an input of known length; " + p->inName + " does not declare one");
    p->total = p->inFrames >= 0 ? p->inFrames + p->tailFrames : -1;
    return kGoOn;
}

// The container from OUT's name or --type, the sample format from IN unless
// asked; a sample format the container cannot hold falls back.
int openOutput(const Options &o, Plan *p) {
    std::string why, fallback;
    const std::vector<int> layout = channelLayout(p->in.snd, p->channels);
    if (!chooseOutputFormat(*o.container, p->inInfo.format, o.format, p->channels, p->inInfo.samplerate, p->total,
                            layout, &p->of, &why, &fallback))
        return fail(kCmd, EXIT_USAGE, why);
    if (!fallback.empty() && !o.quiet) note(kCmd, fallback);
    p->integerOut = !isFloatSubtype(p->of.subtype);
    p->frameBytes = static_cast<long long>(bytesPerSample(p->of.subtype)) * p->channels;

    YULM_STATUS status = STATUS_OK;
    p->unit = yulmhost::Unit::create(*p->plugin, p->inInfo.samplerate, &status, o.mask);
    if (!p->unit)
        return fail(kCmd, EXIT_PLUGIN, std::string("the plug-in's create failed: ") + yulmhost::statusName(status));
    for (const ParamSetting &s : p->fixed) p->unit->setParameter(s.index, s.value);

    SF_INFO outInfo = {};
    outInfo.samplerate = p->inInfo.samplerate;
    outInfo.channels = p->channels;
    outInfo.format = p->of.format;
    p->outName = o.outStdout() ? "standard output" : "'" + o.outPath + "'";
    if (!p->out.open(o.outPath, &outInfo, &why)) return fail(kCmd, EXIT_OUTPUT, "cannot write " + p->outName + ": " + why);
    if (p->of.rf64) sf_command(p->out.handle(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    if (p->integerOut) sf_command(p->out.handle(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (!copyLayoutAndTexts(p->in.snd, p->out.handle(), layout, "yulm " YULM_VERSION) && !o.quiet)
        note(kCmd, std::string("the input's speaker layout is not kept: libsndfile writes none to ") + o.container->name +
                       " files");
    return kGoOn;
}

// The plug-in, the settings, the input and the output, or the first reason
// why the run cannot start.
int makePlan(const Options &o, Plan *p) {
    int code = EXIT_OK;
    p->plugin = openPlugin(kCmd, o.pluginPath, &code);
    if (!p->plugin) return code;
    if (int r = readSettings(o, p); r != kGoOn) return r;
    // From here a stop signal is only noted; the run acts on it.
    catchStopSignals();
    if (int r = openInput(o, p); r != kGoOn) return r;
    if (p->channels > 16)
        warn(kCmd, channelRange(17, p->channels) + " of " + p->inName + " are copied unfiltered: the unit's channel mask covers the first 16");
    unsigned present = p->channels >= 16 ? 0xFFFFu : (1u << p->channels) - 1u;
    if ((o.mask & present) == 0)
        warn(kCmd, "mask " + hex4(o.mask) + " selects none of the " + std::to_string(p->channels) + " channels of " +
                       p->inName + ": the output is the input, unfiltered");
    return openOutput(o, p);
}

// Drops the output and says which signal stopped the run.
int stopped(const Options &o, Plan *p, bool progress) {
    p->out.discard();
    if (progress) std::fprintf(stderr, "\r\033[K");
    int sig = stopSignal();
    fail(kCmd, 128 + sig, "stopped by " + signalName(sig) + "; " +
                              (o.outStdout() ? "standard output is incomplete"
                                             : p->outName + " not written (an existing file keeps its content)"));
    return 128 + sig;
}

// Block by block to the end of the input and its tail, then the output
// finished and put in place.
int run(const Options &o, Plan *p, Tally *t) {
    const int channels = p->channels;
    const long long block = o.block;
    std::vector<float> inBuf(static_cast<size_t>(block) * channels), outBuf(inBuf.size());
    long long tailLeft = p->tailFrames;
    bool inputDone = false;
    const bool progress = !o.quiet && isatty(2);
    double lastShown = now();
    while (true) {
        if (stopSignal()) return stopped(o, p, progress);
        sf_count_t got = 0;
        if (!inputDone) {
            got = sf_readf_float(p->in.snd, inBuf.data(), block);
            if (stopSignal()) return stopped(o, p, progress);
            if (got < 0) got = 0;
            if (got < block) {
                inputDone = true;
                if (sf_error(p->in.snd) != SF_ERR_NO_ERROR) {
                    p->out.discard();
                    return fail(kCmd, EXIT_INPUT, "cannot read " + p->inName + ": " + soundFileError(p->in.snd));
                }
            }
            t->framesRead += got;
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
        for (const Automation &r : p->ramps) {
            double f = p->rampFrames > 0 ? std::min(1.0, static_cast<double>(t->pos) / static_cast<double>(p->rampFrames)) : 0.0;
            p->unit->setParameter(r.index, static_cast<float>(r.from + (r.to - r.from) * f));
        }
        p->unit->process(inBuf.data(), outBuf.data(), static_cast<unsigned>(n), channels);
        for (long long i = 0; i < n * channels; ++i) {
            float y = outBuf[i];
            if (!std::isfinite(y)) {
                ++t->nonFinite;
                outBuf[i] = 0.0f;
                continue;
            }
            float a = std::fabs(y);
            if (a > t->peak) t->peak = a;
            if (p->integerOut && a > 1.0f) ++t->clipped;
        }
        // Never a wrapped 32-bit size: the format was chosen for the length
        // known up front, so this only trips on an input longer than declared.
        if (p->of.dataLimit > 0 && (t->pos + n) * p->frameBytes > p->of.dataLimit) {
            p->out.discard();
            return fail(kCmd, EXIT_OUTPUT, "cannot write " + p->outName + ": " + o.container->name +
                                               " files hold at most 4 GiB of samples");
        }
        if (sf_writef_float(p->out.handle(), outBuf.data(), n) != n) {
            if (stopSignal()) return stopped(o, p, progress);
            std::string error = soundFileError(p->out.handle());
            p->out.discard();
            return fail(kCmd, EXIT_OUTPUT, "cannot write " + p->outName + ": " + error);
        }
        t->pos += n;
        if (progress && now() - lastShown > 0.2) {
            lastShown = now();
            const double rate = p->inInfo.samplerate;
            if (p->total > 0)
                std::fprintf(stderr, "\ryulm apply: %.1f of %.1f s (%d%%)", t->pos / rate, p->total / rate,
                             static_cast<int>(100 * t->pos / p->total));
            else
                std::fprintf(stderr, "\ryulm apply: %.1f s", t->pos / rate);
        }
    }
    if (progress) std::fprintf(stderr, "\r\033[K");

    // An input shorter than its header says: libsndfile reads what is there.
    if (t->framesRead < p->declared) {
        std::string what = p->inName + " ends early: " + std::to_string(t->framesRead) + " of " +
                           std::to_string(p->declared) + " declared frames read";
        if (o.strict) {
            p->out.discard();
            return fail(kCmd, EXIT_INPUT, what + " (--strict)");
        }
        warn(kCmd, what);
    }
    // libsndfile writes a FLAC header with the first samples; an empty run
    // still makes a valid (zero-length) stream. (Asked of OGG, the same
    // command makes a file libsndfile cannot read back.)
    if (t->pos == 0 && o.container->major == SF_FORMAT_FLAC)
        sf_command(p->out.handle(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
    std::string why;
    if (!p->out.commit(&why)) {
        if (stopSignal()) return stopped(o, p, progress);
        return fail(kCmd, EXIT_OUTPUT, "cannot finish " + p->outName + ": " + why);
    }
    return kGoOn;
}

// The summary line (on standard error when the audio went to standard
// output) and the status for non-finite samples.
int report(const Options &o, const Plan &p, const Tally &t) {
    if (!o.quiet) {
        FILE *summary = o.outStdout() ? stderr : stdout;
        std::fprintf(summary,
                     "apply: %lld frames (%lld of tail), %d channels, %d Hz, %s %s; peak %.6g (%.1f dBFS), %lld clipped, "
                     "%lld non-finite\n",
                     t.pos, t.pos - t.framesRead, p.channels, p.inInfo.samplerate, o.container->name,
                     subtypeName(p.of.subtype), t.peak, t.peak > 0 ? 20.0 * std::log10(t.peak) : -INFINITY, t.clipped,
                     t.nonFinite);
    }
    if (t.nonFinite > 0)
        return fail(kCmd, EXIT_NONFINITE,
                    "processing produced " + std::to_string(t.nonFinite) + " non-finite samples (written as 0)");
    return EXIT_OK;
}

}  // namespace

int cmdApply(int argc, char **argv) {
    Options options;
    if (int r = readOptions(argc, argv, &options); r != kGoOn) return r;
    Plan plan;
    if (int r = makePlan(options, &plan); r != kGoOn) return r;
    Tally tally;
    if (int r = run(options, &plan, &tally); r != kGoOn) return r;
    return report(options, plan, tally);
}

}  // namespace yulmtool
