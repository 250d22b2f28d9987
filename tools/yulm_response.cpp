// yulm response: measures a unit's frequency response (an impulse through the
// real unit, run until its tail has decayed below -120 dB, then a direct
// transform in double precision at log-spaced frequencies) and, for the YULM
// low-pass effect, overlays the analytic response of the coefficients that
// the effect's formula gives for the curve's settings (yulm_lowpass_formula.h).
// Writes CSV or JSON, renders PNG/SVG with gnuplot, or draws on the terminal.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstring>

#include "yulm_locate.h"
#include "yulm_lowpass_formula.h"
#include "yulm_tool.h"

namespace yulmtool {

namespace {

// Turns the options into one or more curves measured on a common frequency grid, prints a summary
// line for each, then sends the result to one output. cmdResponse() works out the parameter values
// and, for each curve, creates a unit, records its response with impulse() and evaluates that
// record with transform() at the grid frequencies. Curves and grid travel together in a Plot,
// whose vertical limits yRange() must set before renderGnuplot() or drawTerminal() reads them; CSV
// and JSON are written straight from the same Plot.
const char *const kCmd = "response";

const char *const kHelp =
    "usage: yulm response [PLUGIN] [options]\n"
    "\n"
    "Measures the magnitude (dB) and phase of a unit's response: an impulse goes through the real unit\n"
    "until the tail has decayed below -120 dB, and the response is analysed in double precision at\n"
    "log-spaced frequencies from 10 Hz to half the rate. For the YULM low-pass effect the analytic\n"
    "response of its coefficient formula at the same settings is shown beside the measurement.\n"
    "\n"
    "options:\n"
    "  --plugin FILE            the plug-in to use (as the PLUGIN operand)\n"
    "  -p, --param NAME=VALUE   set a parameter (name or index); others keep their defaults\n"
    "  --force                  accept values outside the descriptor's range\n"
    "  --rate R                 sample rate in Hz, 1 to 10000000 (default 48000)\n"
    "  --set NAME=V1,V2,...     one curve per value of a parameter\n"
    "  --resonance-set LIST     the same as --set Resonance=LIST\n"
    "  --cutoff-set LIST        the same as --set \"Cutoff freq\"=LIST\n"
    "  --points N               frequencies per curve, 2 to 100000 (default 241)\n"
    "  --from HZ, --to HZ       frequency range (default 10 to rate/2)\n"
    "  -o, --out FILE           FILE.png or FILE.svg (gnuplot), FILE.csv or FILE.json (numbers);\n"
    "                           without it a plot is drawn on the terminal\n"
    "  --title TEXT             the plot's title (default: plug-in, parameters and rate)\n"
    "  --no-analytic            leave the analytic overlay out\n"
    "\n";

// Stands for a magnitude of 1e-15 or less, and 20*log10(1e-15) is exactly -300, so toDb() has no
// jump at its limit. yRange() and the comparison with the analytic response leave out values at
// this floor.
constexpr double kFloorDb = -300.0;

// The four result vectors run parallel to Plot::freqs: entry i belongs to frequency i. The two
// analytic ones stay empty when haveCoefficients is false, so check that flag before indexing
// them. impulse() fills in impulseLength, decayed and silent.
struct Curve {
    std::string label;
    std::vector<float> params;  // every parameter's value for this curve
    long impulseLength = 0;
    bool decayed = true;
    bool silent = false;
    bool haveCoefficients = false;
    LowpassCoefficients coefficients{};
    std::vector<double> db, phase, analyticDb, analyticPhase;
};

double toDb(std::complex<double> h) {
    double m = std::abs(h);
    return m > 1e-15 ? 20.0 * std::log10(m) : kFloorDb;
}

// Removes the 360 degree jumps of std::arg in place. Each value is compared with its already
// corrected predecessor, so a correction carries on along the curve: 170 then -175 differ by -345,
// and the second becomes 185. The first value stays as it is, and an empty vector passes through.
void unwrap(std::vector<double> &deg) {
    for (size_t i = 1; i < deg.size(); ++i) {
        while (deg[i] - deg[i - 1] > 180.0) deg[i] -= 360.0;
        while (deg[i] - deg[i - 1] < -180.0) deg[i] += 360.0;
    }
}

// Runs the impulse through the unit until it has died away (or the cap).
std::vector<float> impulse(yulmhost::Unit &unit, int rate, Curve *c) {
    const unsigned block = 4096;
    // The decay tests wait for this length, so a quiet start does not end the run early. At 48000
    // Hz it is 4800 samples, which takes two blocks of 4096.
    const long minLength = std::max<long>(rate / 10, block);  // one period of 10 Hz
    // 2097152 samples, or 512 blocks: the limit for a unit that rings on without decaying, about
    // 44 seconds of sound at 48000 Hz.
    const long cap = 1L << 21;
    std::vector<float> h, in(block, 0.0f), out(block);
    in[0] = 1.0f;
    float peak = 0.0f;
    for (;;) {
        unit.process(in.data(), out.data(), block, 1);
        // The impulse is the very first sample only. From the second block on the input is all
        // zeros, so what comes out is the unit's tail.
        in[0] = 0.0f;
        float blockPeak = 0.0f;
        for (float y : out) blockPeak = std::max(blockPeak, std::fabs(y));
        h.insert(h.end(), out.begin(), out.end());
        peak = std::max(peak, blockPeak);
        long n = static_cast<long>(h.size());
        // 1e-6 of the loudest sample so far is -120 dB. The test uses the newest block's own peak,
        // so one block of 4096 samples has to stay below that level as a whole. It stands before
        // the cap test, so a tail that dies in the last permitted block still counts as decayed.
        if (n >= minLength && blockPeak <= 1e-6f * peak) break;
        if (n >= minLength && peak < 1e-15f) break;  // no output at all
        if (n >= cap) {
            c->decayed = false;
            break;
        }
    }
    // An absolute limit, unlike the decay test: it is the same 1e-15 below which toDb() reports
    // the floor.
    c->silent = peak < 1e-15f;
    // Drop the tail below -200 dB: it adds nothing but time.
    size_t last = h.size();
    while (last > 1 && std::fabs(h[last - 1]) <= 1e-10f * peak) --last;
    // At least one sample is kept, so a silent unit is recorded with length 1 and not as an empty
    // response.
    h.resize(last);
    c->impulseLength = static_cast<long>(h.size());
    return h;
}

// Sums h[n] * e^(-i*w*n) for a single w in radians per sample. Log-spaced frequencies do not fall
// on the even grid of an FFT, hence the direct sum; its cost is the length of h for every
// frequency of every curve, which is why impulse() trims the tail.
std::complex<double> transform(const std::vector<float> &h, double w) {
    std::complex<double> acc = 0.0, p = 1.0, z = std::polar(1.0, -w);
    for (size_t n = 0; n < h.size(); ++n) {
        // Re-anchor the rotating phasor so its error does not build up.
        if ((n & 4095) == 0) p = std::polar(1.0, -std::fmod(w * static_cast<double>(n), 2.0 * M_PI));
        // p is e^(-i*w*n) at this point, and the multiplication by z after it prepares the next n.
        // Swapping the two lines would shift the response by one sample and so tilt the phase.
        acc += static_cast<double>(h[n]) * p;
        p *= z;
    }
    return acc;
}

// The transfer function of the recursion given at LowpassCoefficients: feedback terms are added
// there, so they are subtracted in the denominator here. For the silent state the denominator is
// (1 - z1) squared, which is zero at w = 0 only; the grid starts above 0 Hz, so the result is 0
// and not 0/0.
std::complex<double> analytic(const LowpassCoefficients &k, double w) {
    std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    return static_cast<double>(k.gain) /
           (1.0 - static_cast<double>(k.feedback1) * z1 - static_cast<double>(k.feedback2) * z2);
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, and a plain char beyond ASCII
    // may be negative, hence the cast to unsigned char first.
    for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The parameter to mark on the plot: labelled in hertz, or named a cutoff.
int cutoffParameter(const yulmhost::Plugin &p) {
    // The first parameter that passes either test wins, so a parameter labelled Hz is chosen over
    // a later one with cutoff in its name. -1 means that no marks are drawn.
    for (int i = 0; i < p.parameterCount(); ++i)
        if (lower(p.parameterLabel(i)) == "hz" || lower(p.parameterName(i)).find("cutoff") != std::string::npos)
            return i;
    return -1;
}

std::string extension(const std::string &path) {
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: 'out.d/plot' has no extension, while
    // 'out.d/plot.PNG' gives 'png'.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    return lower(path.substr(dot + 1));
}

// Quotes a string for gnuplot, where a single quote inside single quotes is written twice: it's
// becomes 'it''s'. Newlines are dropped because one would end the command in the middle of the
// string.
std::string gnuplotString(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "''";
        else if (c != '\n') out += c;
    }
    return out + "'";
}

// freqs rises from at least one value to a larger one, which the axis calculations rely on when
// they divide by the logarithmic span. ymin and ymax have no value until yRange() has run.
struct Plot {
    std::string title;
    std::vector<double> freqs;
    std::vector<Curve> curves;
    std::vector<double> marks;  // cutoff frequencies to mark
    double ymin, ymax;
    bool analytic;
};

void yRange(Plot &p) {
    // lo starts at 0, so the lower limit is worked out from 0 dB or less even when the whole curve
    // lies above it. hi starts far below any level, and still being there after the loop means
    // that no point was above the floor.
    double lo = 0, hi = -1e300;
    for (const Curve &c : p.curves)
        for (double d : c.db)
            if (d > kFloorDb) {
                lo = std::min(lo, d);
                hi = std::max(hi, d);
            }
    if (hi < -1e299) hi = 0;
    // The top is at least 3 dB above the highest point, rounded up to a multiple of 6; the bottom
    // is rounded down to a multiple of 12, but at most 132 dB below the top. A curve from 0 down
    // to -83 dB gets 6 and -84. With no usable point the limits come out as 6 and 0, which the
    // last line widens to 6 and -18.
    p.ymax = std::ceil((hi + 3.0) / 6.0) * 6.0;
    p.ymin = std::max(std::floor(lo / 12.0) * 12.0, p.ymax - 132.0);
    if (p.ymin >= p.ymax - 12) p.ymin = p.ymax - 24;
}

int renderGnuplot(const Plot &p, const std::string &out, const std::string &ext) {
    std::string s;
    if (ext == "svg") s += "set terminal svg size 900,540 dynamic font 'sans,12' background rgb 'white'\n";
    else s += "set terminal pngcairo size 900,540 font 'sans,11' background rgb 'white'\n";
    s += "set output " + gnuplotString(out) + "\n";
    s += "set title " + gnuplotString(p.title) + " noenhanced\n";
    s += "set logscale x 10\nset xrange [" + num(p.freqs.front()) + ":" + num(p.freqs.back()) + "]\n";
    s += "set yrange [" + num(p.ymin) + ":" + num(p.ymax) + "]\nset ytics 12\nset mxtics 10\n";
    s += "set xlabel 'frequency (Hz)'\nset ylabel 'magnitude (dB)'\nset grid xtics mxtics ytics lc rgb '#dddddd'\n";
    s += "set key bottom left box opaque noenhanced\nset format x '%g'\n";
    // Cutoff marks: labels staggered in height, and set to the left of
    // their line near the right edge, so neighbours do not overprint.
    const double lf0 = std::log10(p.freqs.front()), lf1 = std::log10(p.freqs.back());
    for (size_t i = 0; i < p.marks.size(); ++i) {
        double m = p.marks[i];
        // The mark's position along the logarithmic axis, from 0 to 1. On an axis from 10 to 24000
        // Hz, marks above about 5060 Hz get their label on the left.
        bool left = (std::log10(m) - lf0) / (lf1 - lf0) > 0.8;
        s += "set arrow from " + num(m) + ", graph 0 to " + num(m) + ", graph 1 nohead dt 2 lc rgb '#808080'\n";
        s += "set label " + gnuplotString((i == 0 ? "cutoff " : "") + num(m) + " Hz") + " at " + num(m) + ", graph " +
             (i % 2 ? "0.93" : "0.97") + (left ? " right offset -0.4,0" : " offset 0.4,0") +
             " font ',9' tc rgb '#606060'\n";
    }
    for (size_t c = 0; c < p.curves.size(); ++c) {
        // Each curve becomes an inline data block, $c0, $c1 and so on, defined before the plot
        // command that names it. The third column is written under the same condition as the
        // analytic plots below, which read it with 'using 1:3'; change both together.
        s += "$c" + std::to_string(c) + " << EOD\n";
        for (size_t i = 0; i < p.freqs.size(); ++i) {
            s += num(p.freqs[i]) + " " + num(p.curves[c].db[i]);
            if (p.analytic && p.curves[c].haveCoefficients) s += " " + num(p.curves[c].analyticDb[i]);
            s += "\n";
        }
        s += "EOD\n";
    }
    static const char *const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                          "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
    // Measured curves first, then the analytic overlays, so the key reads in order.
    std::string plot = "plot ";
    for (size_t c = 0; c < p.curves.size(); ++c) {
        if (c) plot += ", ";
        plot += "$c" + std::to_string(c) + " using 1:2 with lines lw 2.5 lc rgb '" + colours[c % 10] + "' title " +
                gnuplotString(p.curves[c].label + " (measured)");
    }
    // The overlays share one look, so only the first gets an entry in the key.
    bool analyticTitled = false;
    for (size_t c = 0; c < p.curves.size(); ++c) {
        if (!p.analytic || !p.curves[c].haveCoefficients) continue;
        std::string key = analyticTitled ? "notitle" : "title " + gnuplotString("analytic, from the coefficient formula");
        plot += ", $c" + std::to_string(c) + " using 1:3 with lines lw 1.2 dt (6,4) lc rgb 'black' " + key;
        analyticTitled = true;
    }
    s += plot + "\n";

    int fds[2];
    if (pipe(fds) != 0) return fail(kCmd, EXIT_OUTPUT, "cannot start gnuplot: pipe failed");
    // Puts the summary lines out before gnuplot can print anything of its own to the same
    // terminal.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return fail(kCmd, EXIT_OUTPUT, "cannot start gnuplot: fork failed");
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        // The child must give up its copy of the write end, or gnuplot would itself keep the pipe
        // open and wait for an end of input that cannot come.
        close(fds[1]);
        execlp("gnuplot", "gnuplot", static_cast<char *>(nullptr));
        // Reached only when execlp fails. 127 is what the parent looks for below to tell a missing
        // gnuplot from one that failed.
        _exit(127);
    }
    close(fds[0]);
    size_t done = 0;
    while (done < s.size()) {
        // A pipe may take only part of a long script at once, so the loop goes on from what was
        // accepted.
        ssize_t n = write(fds[1], s.data() + done, s.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Has to come before waitpid: gnuplot reads commands until the end of its input, and with this
    // end still open both processes would wait for each other.
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return fail(kCmd, EXIT_OUTPUT, "cannot render '" + out + "': gnuplot not found (Debian: gnuplot-nox); .csv and .json need no gnuplot");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(kCmd, EXIT_OUTPUT, "cannot render '" + out + "': gnuplot failed");
    return EXIT_OK;
}

void drawTerminal(const Plot &p) {
    const int W = 72, H = 20;
    std::vector<std::string> grid(H, std::string(W, ' '));
    double lf0 = std::log10(p.freqs.front()), lf1 = std::log10(p.freqs.back());
    // Maps the first frequency to column 0 and the last to column 71, by logarithm: on an axis
    // from 10 to 24000 Hz, 1000 Hz lands in column 42. The row function does the same for levels,
    // with ymax in row 0 at the top and ymin in row 19.
    auto col = [&](double f) { return static_cast<int>(std::lround((std::log10(f) - lf0) / (lf1 - lf0) * (W - 1))); };
    auto row = [&](double db) { return static_cast<int>(std::lround((p.ymax - db) / (p.ymax - p.ymin) * (H - 1))); };
    // The marks go in first so that the curves overwrite them. Where curves meet, the later one
    // shows.
    for (double m : p.marks) {
        int x = col(m);
        if (x >= 0 && x < W)
            for (int y = 0; y < H; ++y) grid[y][x] = '|';
    }
    for (size_t c = 0; c < p.curves.size(); ++c) {
        // A single curve is drawn with '*'; several get '1' to '9' and then 'a' onward, by the
        // same rule as the legend at the end.
        char mark = p.curves.size() == 1 ? '*' : static_cast<char>(c < 9 ? '1' + c : 'a' + (c - 9));
        for (size_t i = 0; i < p.freqs.size(); ++i) {
            int x = col(p.freqs[i]), y = row(p.curves[c].db[i]);
            // Points below ymin, such as those at kFloorDb, fall outside the grid and are left
            // out, not pressed onto the bottom row.
            if (x >= 0 && x < W && y >= 0 && y < H) grid[y][x] = mark;
        }
    }
    std::printf("%s\n", p.title.c_str());
    for (int y = 0; y < H; ++y) {
        double db = p.ymax - (p.ymax - p.ymin) * y / (H - 1);
        if (y % 4 == 0 || y == H - 1) std::printf("%7.1f dB |%s\n", db, grid[y].c_str());
        else std::printf("           |%s\n", grid[y].c_str());
    }
    std::string axis(W, '-'), labels(W + 12, ' ');
    for (double f = 10; f <= p.freqs.back() * 1.0001; f *= 10) {
        // The small tolerances keep a decade that sits on either end of the range but differs from
        // it by rounding.
        if (f < p.freqs.front() * 0.9999) continue;
        int x = col(f);
        if (x < 0 || x >= W) continue;
        axis[x] = '+';
        std::string t = f >= 1000 ? num(f / 1000) + "k" : num(f);
        // Twelve characters precede column 0 in every row: the level label and the bar. A label
        // near the right edge simply lengthens the string, as replace() may insert more than it
        // removes.
        labels.replace(12 + x, t.size(), t);
    }
    std::printf("           +%s\n%s Hz\n", axis.c_str(), labels.c_str());
    for (size_t c = 0; c < p.curves.size() && p.curves.size() > 1; ++c)
        std::printf("  %c  %s\n", c < 9 ? static_cast<char>('1' + c) : static_cast<char>('a' + (c - 9)),
                    p.curves[c].label.c_str());
    for (double m : p.marks) std::printf("  |  cutoff %s Hz\n", num(m).c_str());
}

}  // namespace

int cmdResponse(int argc, char **argv) {
    Args args(kCmd, argc, argv, 2);
    std::string pluginFlag, pluginPath;
    std::vector<std::string> positional, settings;
    std::string v, out, title, setList, setName;
    bool force = false, wantAnalytic = true;
    long rate = 48000, points = 241;
    // A 'to' of 0 means not given; the option itself refuses 0, so the two cannot be confused. The
    // default of half the rate is filled in after the loop, when --rate is known wherever it
    // stood.
    double from = 10.0, to = 0.0;
    int sets = 0;
    while (!args.done()) {
        if (args.flag("--help", "-h")) {
            std::fputs(kHelp, stdout);
            std::fputs(kPluginLookupHelp, stdout);
            std::fputs("\n", stdout);
            std::fputs(kExitCodeHelp, stdout);
            return EXIT_OK;
        } else if (args.option("--param", "-p", &v)) {
            settings.push_back(v);
        } else if (args.flag("--force")) {
            force = true;
        } else if (args.flag("--no-analytic")) {
            wantAnalytic = false;
        } else if (args.option("--rate", nullptr, &v)) {
            if (!parseLong(v, 1, 10000000, &rate)) return fail(kCmd, EXIT_USAGE, "bad rate '" + v + "'");
        } else if (args.option("--points", nullptr, &v)) {
            if (!parseLong(v, 2, 100000, &points)) return fail(kCmd, EXIT_USAGE, "bad point count '" + v + "' (2 to 100000)");
        } else if (args.option("--from", nullptr, &v)) {
            if (!parseDouble(v, &from) || from <= 0) return fail(kCmd, EXIT_USAGE, "bad frequency '" + v + "'");
        } else if (args.option("--to", nullptr, &v)) {
            if (!parseDouble(v, &to) || to <= 0) return fail(kCmd, EXIT_USAGE, "bad frequency '" + v + "'");
        } else if (args.option("--set", nullptr, &v)) {
            // Splits at the last '=', so a parameter name may contain one itself. 'Cutoff
            // freq=500,1000' gives the name 'Cutoff freq' and the list '500,1000'.
            size_t eq = v.rfind('=');
            if (eq == std::string::npos || eq == 0) return fail(kCmd, EXIT_USAGE, "--set wants NAME=V1,V2,...");
            setName = v.substr(0, eq);
            setList = v.substr(eq + 1);
            ++sets;
        } else if (args.option("--resonance-set", nullptr, &v)) {
            setName = "Resonance";
            setList = v;
            ++sets;
        } else if (args.option("--cutoff-set", nullptr, &v)) {
            setName = "Cutoff freq";
            setList = v;
            ++sets;
        } else if (args.option("--out", "-o", &v)) {
            out = v;
        } else if (args.option("--title", nullptr, &v)) {
            title = v;
        } else if (args.option("--plugin", nullptr, &pluginFlag)) {
        } else if (args.positional(&v)) {
            positional.push_back(v);
        } else {
            return args.reject();
        }
    }
    // A non-zero result is an exit code to pass on; otherwise pluginPath is set.
    if (int picked = pickPlugin(kCmd, &positional, 0, "", pluginFlag, &pluginPath)) return picked;
    if (sets > 1) return fail(kCmd, EXIT_USAGE, "one parameter set per plot (--set, --resonance-set, --cutoff-set)");
    if (to == 0.0) to = rate / 2.0;
    if (to > rate / 2.0) return fail(kCmd, EXIT_USAGE, "--to " + num(to) + " is above half the rate (" + num(rate / 2.0) + ")");
    // Equal limits are refused as well: the logarithmic span would be 0 and the plot positions
    // would divide by it.
    if (from >= to) return fail(kCmd, EXIT_USAGE, "--from must be below --to");
    std::string ext = extension(out);
    if (!out.empty() && ext != "png" && ext != "svg" && ext != "csv" && ext != "json")
        return fail(kCmd, EXIT_USAGE, "--out '" + out + "': use a .png, .svg, .csv or .json file");

    int code = EXIT_OK;
    auto plugin = openPlugin(kCmd, pluginPath, &code);
    if (!plugin) return code;
    const int n = plugin->parameterCount();
    std::vector<float> base(n);
    for (int i = 0; i < n; ++i) base[i] = plugin->parameterDesc(i)->defaultValue;
    // Settings are applied in the order given, so the last one for a parameter wins.
    for (const std::string &s : settings) {
        ParamSetting ps;
        if (!parseSetting(kCmd, *plugin, s, force, &ps)) return EXIT_USAGE;
        base[ps.index] = ps.value;
    }
    int setIndex = -1;
    std::vector<float> setValues;
    if (sets) {
        setIndex = plugin->findParameter(setName);
        if (setIndex < 0)
            return fail(kCmd, EXIT_USAGE, "unknown parameter '" + setName + "'; the plug-in has " + parameterList(*plugin));
        size_t start = 0;
        // '<=' lets an empty list, or the empty piece after a trailing comma, reach parseFloat as
        // an item of its own and not be passed over. The last item is the one with no comma after
        // it, and it ends the loop.
        while (start <= setList.size()) {
            size_t comma = setList.find(',', start);
            std::string item = setList.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            float value;
            if (!parseFloat(item, &value)) return fail(kCmd, EXIT_USAGE, "bad number '" + item + "' in the set");
            if (!checkRange(kCmd, *plugin, setIndex, value, force)) return EXIT_USAGE;
            setValues.push_back(value);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }

    Plot plot;
    plot.analytic = wantAnalytic;
    // Equal ratios between neighbours: with 241 points from 10 to 24000 Hz, i = 120 is the
    // geometric middle, about 490 Hz. points is at least 2, so the divisor is not 0.
    for (long i = 0; i < points; ++i)
        plot.freqs.push_back(from * std::pow(to / from, static_cast<double>(i) / static_cast<double>(points - 1)));
    // pow() may miss the end by a rounding error; setting it exactly keeps the grid within half
    // the rate.
    plot.freqs.back() = to;

    size_t curveCount = setValues.empty() ? 1 : setValues.size();
    for (size_t c = 0; c < curveCount; ++c) {
        Curve curve;
        curve.params = base;
        if (setIndex >= 0) {
            curve.params[setIndex] = setValues[c];
            curve.label = plugin->parameterName(setIndex) + " " + numf(setValues[c]);
            if (!plugin->parameterLabel(setIndex).empty()) curve.label += " " + plugin->parameterLabel(setIndex);
        } else {
            curve.label = plugin->name();
        }
        YULM_STATUS st = STATUS_OK;
        // A new unit for every curve, so that no filter state left by the previous impulse leaks
        // into this one.
        auto unit = yulmhost::Unit::create(*plugin, static_cast<int>(rate), &st, 0x0001);
        if (!unit) return fail(kCmd, EXIT_PLUGIN, std::string("the plug-in's create failed: ") + yulmhost::statusName(st));
        for (int i = 0; i < n; ++i) unit->setParameter(i, curve.params[i]);
        std::vector<float> h = impulse(*unit, static_cast<int>(rate), &curve);
        curve.haveCoefficients = lowpassCoefficients(*plugin, static_cast<int>(rate), curve.params, &curve.coefficients);
        for (double f : plot.freqs) {
            // Radians per sample: 12000 Hz at a rate of 48000 is pi/2, and half the rate is pi.
            double w = 2.0 * M_PI * f / static_cast<double>(rate);
            std::complex<double> H = transform(h, w);
            curve.db.push_back(toDb(H));
            curve.phase.push_back(std::arg(H) * 180.0 / M_PI);
            if (curve.haveCoefficients) {
                std::complex<double> A = analytic(curve.coefficients, w);
                curve.analyticDb.push_back(toDb(A));
                curve.analyticPhase.push_back(std::arg(A) * 180.0 / M_PI);
            }
        }
        unwrap(curve.phase);
        unwrap(curve.analyticPhase);
        plot.curves.push_back(std::move(curve));
    }

    int cut = cutoffParameter(*plugin);
    if (cut >= 0) {
        std::vector<double> marks;
        for (const Curve &c : plot.curves)
            if (std::find(marks.begin(), marks.end(), c.params[cut]) == marks.end()) marks.push_back(c.params[cut]);
        for (double m : marks)
            if (m >= plot.freqs.front() && m <= plot.freqs.back()) plot.marks.push_back(m);
    }
    if (title.empty()) {
        title = plugin->name() + ": ";
        for (int i = 0; i < n; ++i) {
            if (i) title += ", ";
            title += plugin->parameterName(i) + " ";
            // The parameter that varies lists all its values, as in 500/1000/2000; the others show
            // the one value shared by the curves.
            if (i == setIndex) {
                for (size_t k = 0; k < setValues.size(); ++k) title += (k ? "/" : "") + numf(setValues[k]);
            } else {
                title += numf(base[i]);
            }
            std::string label = plugin->parameterLabel(i);
            if (!label.empty()) title += " " + label;
        }
        title += "; " + std::to_string(rate) + " Hz";
    }
    plot.title = title;
    yRange(plot);

    // A line per curve: the figures a reader checks first.
    FILE *info = stdout;
    for (const Curve &c : plot.curves) {
        size_t peakAt = 0;
        for (size_t i = 0; i < c.db.size(); ++i)
            if (c.db[i] > c.db[peakAt]) peakAt = i;
        std::string line = "response: " + c.label + ": ";
        if (c.silent) {
            line += "no output (the unit is silent at these settings)";
        } else {
            char buf[160];
            std::snprintf(buf, sizeof buf, "peak %+.2f dB at %.0f Hz", c.db[peakAt], plot.freqs[peakAt]);
            line += buf;
            // Starts at the peak, so a dip before a resonance is not taken for the cutoff. The
            // reference is the level at the first frequency, not the peak: with 0 dB there and a
            // peak of +12 dB, the search is for -3 dB. If the curve does not fall that far, the
            // phrase is left out.
            for (size_t i = peakAt; i < c.db.size(); ++i)
                if (c.db[i] <= c.db[0] - 3.0) {
                    std::snprintf(buf, sizeof buf, ", 3 dB below the %.0f Hz level at %.0f Hz", plot.freqs[0], plot.freqs[i]);
                    line += buf;
                    break;
                }
        }
        if (c.haveCoefficients && plot.analytic && !c.silent) {
            double worst = 0;
            for (size_t i = 0; i < c.db.size(); ++i)
                if (plot.freqs[i] >= 20.0 && plot.freqs[i] <= 20000.0 && c.analyticDb[i] > kFloorDb)
                    worst = std::max(worst, std::fabs(c.db[i] - c.analyticDb[i]));
            char buf[120];
            std::snprintf(buf, sizeof buf, "; measured within %.4f dB of the analytic response (20 Hz to 20 kHz)", worst);
            line += buf;
        }
        line += "; impulse " + std::to_string(c.impulseLength) + " samples";
        if (!c.decayed) line += " (did not decay below -120 dB: the low end is approximate)";
        std::fprintf(info, "%s\n", line.c_str());
    }

    if (out.empty()) {
        drawTerminal(plot);
        return EXIT_OK;
    }
    if (ext == "png" || ext == "svg") return renderGnuplot(plot, out, ext);

    FILE *f = std::fopen(out.c_str(), "w");
    if (!f) return fail(kCmd, EXIT_OUTPUT, "cannot write '" + out + "': " + systemError(errno));
    if (ext == "csv") {
        std::fprintf(f, "curve,label,frequency_hz,magnitude_db,phase_deg,analytic_db,analytic_phase_deg\n");
        for (size_t c = 0; c < plot.curves.size(); ++c) {
            const Curve &cv = plot.curves[c];
            for (size_t i = 0; i < plot.freqs.size(); ++i)
                std::fprintf(f, "%zu,%s,%.10g,%.10g,%.10g,%s,%s\n", c, cv.label.c_str(), plot.freqs[i], cv.db[i], cv.phase[i],
                             cv.haveCoefficients ? num(cv.analyticDb[i]).c_str() : "",
                             cv.haveCoefficients ? num(cv.analyticPhase[i]).c_str() : "");
        }
    } else {
        // Writes a vector as a JSON array. The frequencies are stored once for the file, and the
        // arrays of each curve match them by index.
        auto array = [](const std::vector<double> &xs) {
            std::string s = "[";
            for (size_t i = 0; i < xs.size(); ++i) s += (i ? ", " : "") + jsonNumber(xs[i]);
            return s + "]";
        };
        std::fprintf(f, "{\n  \"plugin\": %s,\n  \"name\": %s,\n  \"rate\": %ld,\n  \"title\": %s,\n",
                     jsonString(pluginPath).c_str(), jsonString(plugin->name()).c_str(), rate, jsonString(title).c_str());
        std::fprintf(f, "  \"frequency_hz\": %s,\n  \"curves\": [", array(plot.freqs).c_str());
        for (size_t c = 0; c < plot.curves.size(); ++c) {
            const Curve &cv = plot.curves[c];
            std::fprintf(f, "%s\n    {\"label\": %s, \"parameters\": {", c ? "," : "", jsonString(cv.label).c_str());
            for (int i = 0; i < n; ++i)
                std::fprintf(f, "%s%s: %s", i ? ", " : "", jsonString(plugin->parameterName(i)).c_str(),
                             jsonNumber(cv.params[i]).c_str());
            std::fprintf(f, "},\n     \"impulse_samples\": %ld, \"decayed\": %s,\n", cv.impulseLength,
                         cv.decayed ? "true" : "false");
            if (cv.haveCoefficients)
                std::fprintf(f, "     \"coefficients\": {\"gain\": %s, \"feedback1\": %s, \"feedback2\": %s},\n",
                             numf(cv.coefficients.gain).c_str(), numf(cv.coefficients.feedback1).c_str(),
                             numf(cv.coefficients.feedback2).c_str());
            else
                std::fprintf(f, "     \"coefficients\": null,\n");
            std::fprintf(f, "     \"magnitude_db\": %s,\n     \"phase_deg\": %s", array(cv.db).c_str(), array(cv.phase).c_str());
            if (cv.haveCoefficients)
                std::fprintf(f, ",\n     \"analytic_db\": %s,\n     \"analytic_phase_deg\": %s", array(cv.analyticDb).c_str(),
                             array(cv.analyticPhase).c_str());
            std::fprintf(f, "}");
        }
        std::fprintf(f, "\n  ]\n}\n");
    }
    // A write the buffer made earlier may have failed already; errno holds
    // the last failure's reason either way.
    const bool failed = std::ferror(f) != 0;
    // fclose() writes out what is still buffered, so a full disk may show only here. The error
    // flag had to be read before it, because f may not be used after closing.
    if ((std::fclose(f) != 0) | failed) return fail(kCmd, EXIT_OUTPUT, "cannot write '" + out + "': " + systemError(errno));
    return EXIT_OK;
}

}  // namespace yulmtool
