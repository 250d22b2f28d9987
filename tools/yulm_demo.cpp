// yulm demo: the effect at work on a generated signal. A sawtooth chord with
// noise goes through one unit while the cutoff sweeps down and up again, set
// at block boundaries as the host engine does; the input and output are
// written as WAV files and a table of levels per octave band shows the change.
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstring>

#include "yulm_audio.h"
#include "yulm_outfile.h"
#include "yulm_tool.h"

namespace yulmtool {

namespace {

// Builds a stereo test signal, passes it through one unit block by block, and measures both sides.
// Options, plug-in and parameters are checked before the signal is made. The interleaved input
// buffer feeds the unit, and the output buffer has its non-finite samples zeroed before the peak,
// the files and the spectra use it. The spectra come from these same buffers, not from the files.
// The 8192-point transform length has to agree between the spectrum and the band sums.
const char *const kCmd = "demo";

const char *const kHelp =
    "usage: yulm demo [DIR] [--plugin PLUGIN] [--seconds S] [--resonance R]\n"
    "\n"
    "Generates S seconds of a sawtooth chord with noise at 48000 Hz, stereo, runs it through a unit\n"
    "of PLUGIN while the cutoff sweeps from 8000 Hz down to 150 Hz and back (set every 256 frames),\n"
    "and writes DIR/demo-input.wav and DIR/demo-output.wav (32-bit float; DIR defaults to\n"
    "yulm-demo). Prints the description and a table of levels per octave band before and after.\n"
    "\n"
    "options:\n"
    "  --plugin PLUGIN   the plug-in to use (default: the one the lookup finds, see yulm --help)\n"
    "  --seconds S       the length of the signal, 0.5 to 600 (default 4)\n"
    "  --resonance R     the resonance during the sweep, within the plug-in's range (default 60)\n"
    "\n";

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr unsigned kBlock = 256;

// A sawtooth with its step smoothed over two samples (polyBLEP), so the
// chord does not alias into the bands the table shows.
struct Saw {
    // Both are in cycles: phase stays in 0 to 1 and step is frequency over rate, so 110 Hz at
    // 48000 Hz advances 110/48000, about 0.0023, per sample.
    double phase = 0, step = 0;
    float next() {
        double t = phase;
        double v = 2.0 * t - 1.0;
        // Just after the wrap x runs from 0 to 1 and the correction fades from -1 to 0, so at t =
        // 0 the value is -1 + 1 = 0, the middle of the jump. The other branch mirrors this just
        // before the wrap.
        if (t < step) {
            double x = t / step;
            v -= x + x - x * x - 1.0;
        } else if (t > 1.0 - step) {
            double x = (t - 1.0) / step;
            v -= x * x + x + x + 1.0;
        }
        phase += step;
        if (phase >= 1.0) phase -= 1.0;
        return static_cast<float>(v);
    }
};

// In-place radix-2 transform without scaling. The length must be a power of two, since both the
// index reversal and the doubling passes rely on it.
void fft(std::vector<std::complex<double>> &a) {
    const size_t n = a.size();
    // Puts the elements in bit-reversed order, with j as a counter that carries from the top bit
    // down. For n = 8, i = 1 gives j = 4 and swaps; i = 4 gives j = 1 and is skipped, or the pair
    // would be swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        std::complex<double> w = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> z = 1.0;
            for (size_t k = 0; k < len / 2; ++k, z *= w) {
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * z;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Mean-square power per bin, averaged over Hann-windowed segments and the
// channels; the bins add up to the signal's mean square.
std::vector<double> spectrum(const std::vector<float> &x, size_t frames) {
    const size_t n = 8192;
    std::vector<double> window(n), power(n / 2 + 1, 0.0);
    double w2 = 0;
    for (size_t i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / n);
        w2 += window[i] * window[i];
    }
    int segments = 0;
    std::vector<std::complex<double>> buf(n);
    // Segments overlap by half and only full ones count: the shortest signal, 24000 frames, has
    // starts at 0, 4096, 8192 and 12288, and its last 3520 frames are left out.
    for (size_t start = 0; start + n <= frames; start += n / 2)
        for (int c = 0; c < kChannels; ++c) {
            for (size_t i = 0; i < n; ++i) buf[i] = x[(start + i) * kChannels + c] * window[i];
            fft(buf);
            // The input is real, so a bin between the ends also stands for its mirror image above
            // n / 2 and counts twice; bins 0 and n / 2 have no mirror.
            for (size_t k = 0; k <= n / 2; ++k) power[k] += std::norm(buf[k]) * (k == 0 || k == n / 2 ? 1.0 : 2.0);
            ++segments;
        }
    // The squared bins of one segment add up to n times its windowed energy, which is about w2
    // times the mean square, hence the divisor. With no full segment the zeros stay as they are.
    for (double &p : power) p /= segments ? segments * w2 * n : 1.0;
    return power;
}

double bandDb(const std::vector<double> &power, double lo, double hi) {
    const double binHz = static_cast<double>(kRate) / 8192.0;
    double sum = 0;
    for (size_t k = 0; k < power.size(); ++k) {
        double f = k * binHz;
        if (f >= lo && f < hi) sum += power[k];
    }
    // Silence or a band without bins gives -200 instead of the logarithm of zero.
    return sum > 0 ? 10.0 * std::log10(sum) : -200.0;
}

// Float samples carry the extensible format chunk, as apply writes them; the
// file appears whole or not at all.
bool writeWav(const std::string &path, const std::vector<float> &x, size_t frames, std::string *why) {
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
    OutputFile out;
    if (!out.open(path, &info, why)) return false;
    if (sf_writef_float(out.handle(), x.data(), static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
        *why = soundFileError(out.handle());
        return false;
    }
    return out.commit(why);
}

bool makeDirs(const std::string &dir, std::string *why) {
    // Creates each parent in turn, as mkdir -p does: a/b/c makes a, a/b and a/b/c. Starting at 1
    // keeps the leading slash of an absolute path from giving an empty part.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *why = "'" + part + "': " + systemError(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

int cmdDemo(int argc, char **argv) {
    Args args(kCmd, argc, argv, 2);
    std::vector<std::string> positional;
    std::string v, pluginPath = defaultPlugin();
    double seconds = 4.0, resonance = 60.0;
    while (!args.done()) {
        if (args.flag("--help", "-h")) {
            std::fputs(kHelp, stdout);
            std::fputs(kExitCodeHelp, stdout);
            return EXIT_OK;
        } else if (args.option("--plugin", nullptr, &v)) {
            pluginPath = v;
        } else if (args.option("--seconds", nullptr, &v)) {
            if (!parseDouble(v, &seconds) || seconds < 0.5 || seconds > 600)
                return fail(kCmd, EXIT_USAGE, "bad length '" + v + "': 0.5 to 600 seconds");
        } else if (args.option("--resonance", nullptr, &v)) {
            // The range is the plug-in's own, so it is checked only after loading.
            if (!parseDouble(v, &resonance)) return fail(kCmd, EXIT_USAGE, "bad number '" + v + "'");
        } else if (args.positional(&v)) {
            positional.push_back(v);
        } else {
            return args.reject();
        }
    }
    if (positional.size() > 1) return fail(kCmd, EXIT_USAGE, "one directory at most");
    std::string dir = positional.empty() ? "yulm-demo" : positional[0];
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

    int code = EXIT_OK;
    auto plugin = openPlugin(kCmd, pluginPath, &code);
    if (!plugin) return code;
    // A negative index means the plug-in lacks the parameter. The cutoff is required; without a
    // resonance the sweep runs all the same and the option has no effect.
    int cutoff = plugin->findParameter("Cutoff freq"), reso = plugin->findParameter("Resonance");
    if (cutoff < 0) return fail(kCmd, EXIT_PLUGIN, "'" + pluginPath + "' has no \"Cutoff freq\" parameter to sweep");
    if (reso >= 0 && !checkRange(kCmd, *plugin, reso, static_cast<float>(resonance), false, false)) return EXIT_USAGE;

    // The signal: an A major chord of sawtooths, a little wider on the
    // right, with white noise 26 dB below.
    const size_t frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> in(frames * kChannels), out(in.size());
    const double notes[] = {110.0, 138.59, 164.81, 220.0};
    Saw saws[kChannels][4];
    for (int c = 0; c < kChannels; ++c)
        for (int k = 0; k < 4; ++k) saws[c][k].step = notes[k] * (c ? 1.003 : 1.0) / kRate;
    Rng rng(20240611u);
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < kChannels; ++c) {
            float s = 0;
            for (Saw &w : saws[c]) s += w.next();
            in[f * kChannels + c] = 0.1f * s + 0.05f * rng.noise();
        }

    YULM_STATUS st = STATUS_OK;
    auto unit = yulmhost::Unit::create(*plugin, kRate, &st);
    if (!unit) return fail(kCmd, EXIT_PLUGIN, std::string("the plug-in's create failed: ") + yulmhost::statusName(st));
    if (reso >= 0) unit->setParameter(reso, static_cast<float>(resonance));
    // The cutoff falls from 8000 Hz to 150 Hz and rises again, evenly in
    // octaves, one value per block.
    const double hi = 8000.0, lo = 150.0;
    // The last block may be short: 24000 frames are 93 blocks of 256 and one of 192.
    for (size_t start = 0; start < frames; start += kBlock) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(kBlock, frames - start));
        double t = static_cast<double>(start) / frames;
        // tri goes 0, 1, 0 over the run, and the power below turns equal steps in it into equal
        // ratios in Hz: 8000 at the start, about 1095 at a quarter, 150 at the middle.
        double tri = t < 0.5 ? 2.0 * t : 2.0 - 2.0 * t;
        unit->setParameter(cutoff, static_cast<float>(hi * std::pow(lo / hi, tri)));
        unit->process(&in[start * kChannels], &out[start * kChannels], n, kChannels);
    }
    size_t nonFinite = 0;
    float peak = 0;
    // Zeroed in place before anything else reads the buffer, as one NaN would spread through the
    // whole transform of its segment. The count is kept for the message and the exit code.
    for (float &y : out) {
        if (!std::isfinite(y)) {
            ++nonFinite;
            y = 0;
        }
        peak = std::max(peak, std::fabs(y));
    }

    std::string why;
    if (!makeDirs(dir, &why)) return fail(kCmd, EXIT_OUTPUT, "cannot make the folder " + why);
    const std::string inPath = dir + "/demo-input.wav", outPath = dir + "/demo-output.wav";
    if (!writeWav(inPath, in, frames, &why)) return fail(kCmd, EXIT_OUTPUT, "cannot write '" + inPath + "': " + why);
    if (!writeWav(outPath, out, frames, &why)) return fail(kCmd, EXIT_OUTPUT, "cannot write '" + outPath + "': " + why);

    printDescription(stdout, *plugin);
    std::printf("\ndemo: %.1f s of a sawtooth chord (A2 C#3 E3 A3) with noise, %d Hz, stereo\n", seconds, kRate);
    std::printf("      cutoff swept 8000 -> 150 -> 8000 Hz, set every %u frames", kBlock);
    if (reso >= 0) std::printf("; resonance %s", num(resonance).c_str());
    std::printf("\n      wrote %s and %s (32-bit float WAV); output peak %.3f\n", inPath.c_str(), outPath.c_str(), peak);
    if (nonFinite) std::printf("      %zu non-finite output samples were written as 0\n", nonFinite);

    std::vector<double> pin = spectrum(in, frames), pout = spectrum(out, frames);
    std::printf("\nlevels per octave band (dB re full scale, mean square over the whole run):\n");
    std::printf("  %9s  %8s  %8s  %8s\n", "band (Hz)", "input", "output", "change");
    const double centres[] = {31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (double fc : centres) {
        // Bands reach half an octave to each side: 1000 Hz covers about 707 to 1414 Hz, and the
        // top one ends near 22627 Hz, below half the rate.
        double a = bandDb(pin, fc / std::sqrt(2.0), fc * std::sqrt(2.0));
        double b = bandDb(pout, fc / std::sqrt(2.0), fc * std::sqrt(2.0));
        std::printf("  %9s  %8.1f  %8.1f  %+8.1f\n", (fc >= 1000 ? num(fc / 1000) + "k" : num(fc)).c_str(), a, b, b - a);
    }
    return nonFinite ? EXIT_NONFINITE : EXIT_OK;
}

}  // namespace yulmtool
