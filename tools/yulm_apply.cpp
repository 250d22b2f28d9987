// yulm apply: streams an audio file (or standard input) through one unit of a
// plug-in, block by block, at the file's rate. Every failure and stop signal
// prints why, drops the half-written output (OUT appears whole or not at all)
// and returns its own exit code. libsndfile does the I/O; integer output is
// clipped (never wrapped), and the clipped and non-finite samples are counted.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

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
    "                              (IN's length must be known)\n"
    "  --mask HEX                  channels to filter, bit 0 the first (default ffff: all); the unit\n"
    "                              filters at most the first 16 channels and copies the others\n"
    "  --block N                   frames per block, 1 to 1048576 (default 512)\n"
    "  --tail SECONDS              process silence after the input to let the filter ring out\n"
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

}  // namespace

// The steps run from cheap to costly: options, plug-in, parameters, input, output format, unit,
// and only then the output file. Everything that can be refused up front is refused before OUT is
// touched, so those returns have nothing to discard. Once the output is open, each early return
// inside the loop calls out.discard() first.
int cmdApply(int argc, char **argv) {
    Args args(kCmd, argc, argv, 2);
    // Settings and automations are kept as text during option parsing, because their names can
    // only be resolved once the plug-in is open, and --plugin may come after them.
    std::vector<std::string> positional, settings, automations;
    std::string v, format, type, pluginFlag, pluginPath;
    bool force = false, quiet = false, wantFloat = false, strict = false;
    unsigned short mask = 0xFFFF;
    long block = 512;
    double tail = 0.0;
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
            settings.push_back(v);
        } else if (args.option("--plugin", nullptr, &pluginFlag)) {
        } else if (args.option("--automate", nullptr, &v)) {
            automations.push_back(v);
        } else if (args.flag("--force")) {
            force = true;
        } else if (args.flag("--quiet", "-q")) {
            quiet = true;
        } else if (args.flag("--strict")) {
            strict = true;
        } else if (args.flag("--float")) {
            wantFloat = true;
        } else if (args.option("--format", nullptr, &v)) {
            format = v;
        } else if (args.option("--type", "-t", &v)) {
            type = v;
        } else if (args.option("--mask", nullptr, &v)) {
            if (!parseMask(v, &mask))
                return fail(kCmd, EXIT_USAGE, "bad mask '" + v + "': give up to four hex digits, e.g. 3 or 0x3");
        } else if (args.option("--block", nullptr, &v)) {
            // The parse range is far wider than the allowed one, so that 0, a negative number or a
            // too large one reaches the checks below and gets a message naming the bound it broke.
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
    // A nonzero result is the exit code to return. After this call the code takes positional[0] as
    // IN and positional[1] as OUT without checking the count again.
    if (int picked = pickPlugin(kCmd, &positional, 2, "IN OUT", pluginFlag, &pluginPath)) return picked;
    // Giving --float together with --format float is redundant but accepted; any other explicit
    // format contradicts it.
    if (wantFloat && !format.empty() && format != "float")
        return fail(kCmd, EXIT_USAGE, "--float and --format " + format + " disagree");
    if (wantFloat) format = "float";
    const std::string &inPath = positional[0], &outPath = positional[1];
    const bool inStdin = inPath == "-", outStdout = outPath == "-";
    const Container *container = nullptr;
    // An explicit --type wins over OUT's extension. Standard output has no extension to look at,
    // so there the type is required.
    if (!type.empty()) {
        container = containerNamed(type);
        if (!container) return fail(kCmd, EXIT_USAGE, "unknown type '" + type + "': " + containerNames());
    } else if (outStdout) {
        return fail(kCmd, EXIT_USAGE, "OUT - (standard output) needs --type: " + containerNames());
    } else {
        container = containerFor(outPath);
        if (!container)
            return fail(kCmd, EXIT_USAGE, "cannot tell the output format from '" + outPath + "': use .wav, .flac, .aiff, .au, .caf, .w64, .rf64 or .ogg, or --type");
    }
    if (!format.empty() && !knownSampleFormat(format))
        return fail(kCmd, EXIT_USAGE, "unknown sample format '" + format + "': pcm8, pcm16, pcm24, pcm32, float, double or vorbis");
    // This has to come before the output is opened, and it is skipped when either side is "-",
    // since that names a stream and not a path.
    if (!inStdin && !outStdout && sameFile(inPath, outPath))
        return fail(kCmd, EXIT_USAGE, "OUT is the same file as IN; refusing to overwrite the input");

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
        // The last '=' splits off the name, so a parameter name may itself contain '=' or ':'. The
        // colon is searched only after it. In "Cutoff freq=200:800" eq is 11 and colon is 15,
        // which gives "200" and "800".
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
        // Checking both ends is enough: the loop interpolates between them with t from 0 to 1, so
        // no value in between can leave the range.
        if (!checkRange(kCmd, *plugin, r.index, r.from, force) || !checkRange(kCmd, *plugin, r.index, r.to, force))
            return EXIT_USAGE;
        ramps.push_back(r);
    }
    // The -p values are set once before the loop and the ramps at the start of the first block, so
    // the ramp replaces the fixed value before any sample is processed.
    for (const Automation &r : ramps)
        for (const ParamSetting &p : fixed)
            if (p.index == r.index)
                warn(kCmd, "\"" + printable(plugin->parameterName(r.index)) + "\" is automated and also set with -p; "
                           "the automation sets it at every block, so the -p value " + numf(p.value) + " has no effect");

    // From here a stop signal is only noted; the loop below acts on it.
    catchStopSignals();
    Input in;
    SF_INFO inInfo = {};
    if (inStdin) {
        // SF_FALSE leaves descriptor 0 open when the handle is closed.
        in.snd = sf_open_fd(STDIN_FILENO, SFM_READ, &inInfo, SF_FALSE);
        if (!in.snd) return fail(kCmd, EXIT_INPUT, std::string("cannot read standard input: ") + sf_strerror(nullptr));
    } else {
        // Examining the path first gives a plain system reason, such as a missing file, before
        // libsndfile is asked to interpret the content.
        struct stat st;
        if (stat(inPath.c_str(), &st) != 0)
            return fail(kCmd, EXIT_INPUT, "cannot read '" + inPath + "': " +
                                              (errno == ENOENT ? std::string("no such file") : std::strerror(errno)));
        in.snd = sf_open(inPath.c_str(), SFM_READ, &inInfo);
        if (!in.snd) return fail(kCmd, EXIT_INPUT, "cannot read '" + inPath + "': " + sf_strerror(nullptr));
    }
    const std::string inName = inStdin ? "standard input" : "'" + inPath + "'";
    // Later code divides by the sample rate and sizes its buffers by the channel count, so both
    // must be positive from here on.
    if (inInfo.channels < 1 || inInfo.samplerate < 1)
        return fail(kCmd, EXIT_INPUT, "cannot read " + inName + ": no channels or no sample rate");
    // Each buffer holds block times channels floats, and this caps it at 67108864 of them. The
    // largest block, 1048576 frames, therefore still works with 64 channels but not with 65. The
    // product is formed in 64 bits so that it cannot overflow before the comparison.
    if (static_cast<long long>(block) * inInfo.channels > (1LL << 26))
        return fail(kCmd, EXIT_USAGE, "block of " + std::to_string(block) + " frames of " + std::to_string(inInfo.channels) +
                                          " channels is too large");
    const int channels = inInfo.channels;
    // A pipe's header was written before its writer knew the length.
    const long long inFrames = inInfo.seekable && lengthKnown(inInfo.frames) ? inInfo.frames : -1;
    // The tail is rounded to whole frames at the input's rate: 0.5 seconds at 44100 Hz is 22050
    // frames.
    const long long tailFrames = std::llround(tail * inInfo.samplerate);
    // A ramp spans the declared length, which a pipe's header may give.
    const long long rampFrames = lengthKnown(inInfo.frames) ? inInfo.frames + tailFrames : -1;
    if (!ramps.empty() && rampFrames < 0)
        return fail(kCmd, EXIT_USAGE, "--automate needs an input of known length; " + inName + " does not declare one");

    if (channels > 16) warn(kCmd, channelRange(17, channels) + " of " + inName + " are copied unfiltered: the unit's channel mask covers the first 16");
    // One bit for each channel the mask can reach: 2 channels give 3, 16 or more give 0xffff. The
    // separate case also keeps the shift below the width of the type for inputs with very many
    // channels.
    unsigned present = channels >= 16 ? 0xFFFFu : (1u << channels) - 1u;
    if ((mask & present) == 0)
        warn(kCmd, "mask " + hex4(mask) + " selects none of the " + std::to_string(channels) + " channels of " + inName +
                       ": the output is the input, unfiltered");

    // Output format: the container from OUT's name or --type, the sample
    // format from IN unless asked; a sample format the container cannot
    // hold falls back.
    OutputFormat of;
    std::string why, fallback;
    // A length of -1 means unknown, which matters for WAV, where the choice between plain WAV and
    // RF64 depends on the size. The tail is counted in because it is written too.
    if (!chooseOutputFormat(*container, inInfo.format, format, channels, inInfo.samplerate,
                            inFrames >= 0 ? inFrames + tailFrames : -1, &of, &why, &fallback))
        return fail(kCmd, EXIT_USAGE, why);
    if (!fallback.empty() && !quiet) note(kCmd, fallback);
    // Every subtype other than float and double counts as integer here, Vorbis included, so
    // clipping is switched on and counted for it as well.
    const bool integerOut = !isFloatSubtype(of.subtype);
    // Zero for subtypes without a fixed sample size. Those formats also have a dataLimit of 0, so
    // the size check in the loop is skipped for them.
    const long long frameBytes = static_cast<long long>(bytesPerSample(of.subtype)) * channels;

    YULM_STATUS status = STATUS_OK;
    // The unit is created at the input's rate and with the channel mask, so both must be settled
    // by now.
    auto unit = yulmhost::Unit::create(*plugin, inInfo.samplerate, &status, mask);
    if (!unit)
        return fail(kCmd, EXIT_PLUGIN, std::string("the plug-in's create failed: ") + yulmhost::statusName(status));
    for (const ParamSetting &p : fixed) unit->setParameter(p.index, p.value);

    SF_INFO outInfo = {};
    outInfo.samplerate = inInfo.samplerate;
    outInfo.channels = channels;
    outInfo.format = of.format;
    OutputFile out;
    const std::string outName = outStdout ? "standard output" : "'" + outPath + "'";
    if (!out.open(outPath, &outInfo, &why)) return fail(kCmd, EXIT_OUTPUT, "cannot write " + outName + ": " + why);
    // The flag is set only when WAV was asked for and RF64 chosen for its size, so an explicit
    // rf64 output stays RF64 even when it is small.
    if (of.rf64) sf_command(out.handle(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Without this libsndfile may wrap samples beyond full scale when converting them to integers.
    // It must be set before the first write.
    if (integerOut) sf_command(out.handle(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    const long long total = inFrames >= 0 ? inFrames + tailFrames : -1;
    // Both buffers hold one block of interleaved samples and are reused for the whole run. The
    // cast makes the multiplication happen in size_t.
    std::vector<float> inBuf(static_cast<size_t>(block) * channels), outBuf(inBuf.size());
    // pos counts the frames written, tail included, while framesRead counts input frames only.
    // Their difference is the tail reported in the summary.
    long long pos = 0, framesRead = 0, tailLeft = tailFrames, clipped = 0, nonFinite = 0;
    bool inputDone = false;
    float peak = 0.0f;
    // Progress goes to standard error and only when that is a terminal, so a redirected log is not
    // filled with carriage returns.
    bool progress = !quiet && isatty(2);
    double lastShown = now();
    // The common exit for a stop signal. It drops the output, clears the progress line so the
    // message starts on a clean one, and returns 128 plus the signal number: 130 for SIGINT, 143
    // for SIGTERM.
    auto stopped = [&]() {
        out.discard();
        if (progress) std::fprintf(stderr, "\r\033[K");
        int sig = stopSignal();
        fail(kCmd, 128 + sig, "stopped by " + signalName(sig) + "; " +
                                  (outStdout ? "standard output is incomplete"
                                             : outName + " not written (an existing file keeps its content)"));
        return 128 + sig;
    };
    // Each pass handles one block of input, silence, or input topped up with silence. With
    // 512-frame blocks, 1000 input frames and a 600-frame tail, the passes write 512, 488 + 24,
    // 512 and 64 frames, 1600 in all, and the fifth pass finds nothing and ends the loop.
    while (true) {
        if (stopSignal()) return stopped();
        sf_count_t got = 0;
        if (!inputDone) {
            got = sf_readf_float(in.snd, inBuf.data(), block);
            // A signal can cut a waiting read short. It has to be tested before the short count is
            // taken for the end of the input, or a stopped run could finish as a complete one.
            if (stopSignal()) return stopped();
            if (got < 0) got = 0;
            // A short read means either the end of the input or an error, and only sf_error tells
            // them apart. After it inputDone keeps the loop from reading again while the tail is
            // produced.
            if (got < block) {
                inputDone = true;
                if (sf_error(in.snd) != SF_ERR_NO_ERROR) {
                    out.discard();
                    return fail(kCmd, EXIT_INPUT, "cannot read " + inName + ": " + sf_strerror(in.snd));
                }
            }
            framesRead += got;
        }
        long long n = got;
        // The silence starts right behind the last input frame, in the same block, so there is no
        // gap or partial block between input and tail.
        if (n < block && tailLeft > 0) {
            long long pad = std::min<long long>(block - n, tailLeft);
            std::fill(inBuf.begin() + n * channels, inBuf.begin() + (n + pad) * channels, 0.0f);
            n += pad;
            tailLeft -= pad;
        }
        // Reached when the input is used up and no tail is left. An empty input without a tail
        // ends here on the first pass, with pos still 0.
        if (n == 0) break;
        // Ramps are set at the block start, as the host engine does.
        for (const Automation &r : ramps) {
            // t is the position of the block's first frame, so with 1000 frames and blocks of 512
            // the ramp takes the values for 0 and 0.512. The cap at 1 holds the end value if the
            // input runs longer than declared, and the test for 0 avoids a division by zero.
            double t = rampFrames > 0 ? std::min(1.0, static_cast<double>(pos) / static_cast<double>(rampFrames)) : 0.0;
            unit->setParameter(r.index, static_cast<float>(r.from + (r.to - r.from) * t));
        }
        unit->process(inBuf.data(), outBuf.data(), static_cast<unsigned>(n), channels);
        for (long long i = 0; i < n * channels; ++i) {
            float y = outBuf[i];
            // Non-finite samples are replaced before the write and skipped for the peak, since one
            // infinity would otherwise become the peak of the whole run.
            if (!std::isfinite(y)) {
                ++nonFinite;
                outBuf[i] = 0.0f;
                continue;
            }
            float a = std::fabs(y);
            if (a > peak) peak = a;
            // Exactly 1.0 is not counted as clipped. The sample is left as it is here; libsndfile
            // does the clipping when it converts.
            if (integerOut && a > 1.0f) ++clipped;
        }
        // Never a wrapped 32-bit size: the format was chosen for the length
        // known up front, so this only trips on an input longer than declared.
        if (of.dataLimit > 0 && (pos + n) * frameBytes > of.dataLimit) {
            out.discard();
            return fail(kCmd, EXIT_OUTPUT, "cannot write " + outName + ": " + container->name +
                                               " files hold at most 4 GiB of samples");
        }
        // Fewer frames written than asked for is a failure. A stop signal is looked for first,
        // because it can be the cause, and the library's message is copied before the output is
        // discarded, as it belongs to the handle.
        if (sf_writef_float(out.handle(), outBuf.data(), n) != n) {
            if (stopSignal()) return stopped();
            std::string error = sf_strerror(out.handle());
            out.discard();
            return fail(kCmd, EXIT_OUTPUT, "cannot write " + outName + ": " + error);
        }
        pos += n;
        if (progress && now() - lastShown > 0.2) {
            lastShown = now();
            // Without a known length, or with a length of 0, there is no percentage to compute, so
            // only the elapsed audio time is shown.
            if (total > 0)
                std::fprintf(stderr, "\ryulm apply: %.1f of %.1f s (%d%%)", pos / double(inInfo.samplerate),
                             total / double(inInfo.samplerate), static_cast<int>(100 * pos / total));
            else
                std::fprintf(stderr, "\ryulm apply: %.1f s", pos / double(inInfo.samplerate));
        }
    }
    if (progress) std::fprintf(stderr, "\r\033[K");

    // A file shorter than its header says: libsndfile reads what is there.
    if (!inStdin && inInfo.seekable) {
        // libsndfile may already have reduced its frame count to what the file holds, so the
        // header is read directly and the larger of the two numbers is used. When neither is known
        // declared stays -1, and framesRead can never be below that.
        long long declared = declaredFrames(inPath, channels, inInfo.format & SF_FORMAT_SUBMASK);
        if (lengthKnown(inInfo.frames)) declared = std::max<long long>(declared, inInfo.frames);
        if (framesRead < declared) {
            std::string what = inName + " ends early: " + std::to_string(framesRead) + " of " +
                               std::to_string(declared) + " declared frames read";
            // The output is still uncommitted at this point, which is what lets --strict drop it
            // although all processing is done.
            if (strict) {
                out.discard();
                return fail(kCmd, EXIT_INPUT, what + " (--strict)");
            }
            warn(kCmd, what);
        }
    }
    // libsndfile writes a FLAC header with the first samples; an empty run
    // still makes a valid (zero-length) stream. (Asked of OGG, the same
    // command makes a file libsndfile cannot read back.)
    if (pos == 0 && container->major == SF_FORMAT_FLAC) sf_command(out.handle(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
    // Nothing may be written after this. A stop signal that arrived in the meantime can be why it
    // fails, and then the signal's exit code is the one to return.
    if (!out.commit(&why)) {
        if (stopSignal()) return stopped();
        return fail(kCmd, EXIT_OUTPUT, "cannot finish " + outName + ": " + why);
    }

    if (!quiet) {
        // When the audio itself goes to standard output the summary must not be mixed into it.
        FILE *summary = outStdout ? stderr : stdout;
        // A peak of 0.5 prints as -6.0 dBFS. Silence has no logarithm, so a peak of 0 is given as
        // minus infinity. The peak is measured before clipping and can be above 0 dBFS.
        std::fprintf(summary,
                     "apply: %lld frames (%lld of tail), %d channels, %d Hz, %s %s; peak %.6g (%.1f dBFS), %lld clipped, "
                     "%lld non-finite\n",
                     pos, pos - framesRead, channels, inInfo.samplerate, container->name, subtypeName(of.subtype),
                     peak, peak > 0 ? 20.0 * std::log10(peak) : -INFINITY, clipped, nonFinite);
    }
    // Tested after the commit, so the output is kept, with zeros in place of those samples, and
    // only the exit status tells of them.
    if (nonFinite > 0)
        return fail(kCmd, EXIT_NONFINITE,
                    "processing produced " + std::to_string(nonFinite) + " non-finite samples (written as 0)");
    return EXIT_OK;
}

}  // namespace yulmtool
