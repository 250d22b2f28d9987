// The validator's checks, in terms of the plug-in interface: the library and
// its entry point, the description and parameter table, the parameters, block
// processing under every length, rate, channel count and mask, buffers with
// guard zones and marked samples, numeric health, threads, and the audio
// path's discipline (no allocation, no lock). Each check runs in a child of
// its own; it may crash or hang, the runner reports that.
#include "yulm_checks.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "yulm_isolate.h"

namespace yulmtool {

using yulmhost::Plugin;
using yulmhost::Unit;

// Derives the amounts of a level from one factor r. Up to level 5 r is the level; above, it
// triples per level: 15 at 6, 135 at 8, 1215 at 10. randomCombos, noiseSeconds, silenceSeconds and
// timingRounds cap r, while the plain call counts follow it fully: at level 10 varyingCalls is
// 48600 but randomCombos stays at 200.
Plan planFor(int level) {
    Plan p;
    // Repetitions grow with the level, steeply above the default (level 10
    // runs some 240 times the repetitions of level 5); durations grow too,
    // within caps that keep each check far inside its timeout.
    const int r = level <= 5 ? level : 5 * static_cast<int>(std::pow(3.0, level - 5));
    if (level <= 2) p.rates = {44100, 48000};
    else p.rates = {8000, 22050, 32000, 44056, 44100, 48000, 96000, 192000};
    if (level >= 8) {
        // Puts 11025 right behind 8000. This relies on the long list, which level 8 and up has
        // taken in the branch above.
        p.rates.insert(p.rates.begin() + 1, 11025);
        p.rates.push_back(88200);
        p.rates.push_back(384000);
    }
    // Length 0 covers the empty call, and odd lengths such as 7, 31 and 333 leave a remainder in
    // loops that take 4 or 8 frames at a time.
    p.lengths = {0, 1, 2, 3, 7, 31, 64, 333, 512, 4096};
    if (level >= 3) p.lengths.push_back(65536);
    if (level >= 8) p.lengths.push_back(1u << 20);
    // Above 16 at both settings, so the channel and mask checks also reach channels that no bit of
    // the 16-bit mask covers.
    p.maxChannels = level >= 8 ? 32 : 24;
    p.varyingCalls = 40 * r;
    p.randomMasks = 16 * r;
    p.randomCombos = 2 * std::min(r, 100);
    // gridValues divides by the number of points less one, so this must stay at 2 or more.
    p.gridPoints = level <= 2 ? 8 : level <= 7 ? 12 : 24;
    p.noiseSeconds = 0.1 * std::min(r, 50);
    p.automationSeconds = 0.4 * r;
    p.silenceSeconds = 0.8 * std::min(r, 100);
    p.lifecycleUnits = 60 * r;
    p.repeatCalls = 600 * r;
    p.concurrentBlocks = 400 * r;
    p.timingRounds = 6 * std::min(r, 50);
    return p;
}

// The plan is built from the parameter level_, not from the member, so it does not depend on the
// order of initialisation. plugin starts out null and has to be set before a check whose row has
// needsPlugin runs.
CheckEnv::CheckEnv(std::string path_, int level_, uint32_t seed, int fd)
    : path(std::move(path_)), level(level_), plan(planFor(level_)), rng(seed), mFd(fd) {}

// Releases the plug-in through its unique_ptr. The descriptor mFd is not closed here; it stays
// with whoever passed it in.
CheckEnv::~CheckEnv() = default;

// One report is one line: a kind letter, a space, the text. Newlines in the message become spaces,
// because a second line would be read without a kind of its own.
void CheckEnv::send(char kind, const std::string &message) {
    std::string line(1, kind);
    line += ' ';
    for (char c : message) line += c == '\n' ? ' ' : c;
    line += '\n';
    writeAll(mFd, line);
}

// Sends the first eight messages but goes on counting, so enough() and finish() see the true
// number even when a check has more to say.
void CheckEnv::fail(const std::string &message) {
    if (++mFailures <= 8) send('F', message);
}
// Notes and skips leave mFailures alone, so they neither make a check stop early nor turn it into
// a failed one.
void CheckEnv::note(const std::string &message) { send('N', message); }
void CheckEnv::skip(const std::string &reason) { send('S', reason); }
// Has to run after the last fail of a check. With 11 failures it reports 11 - 8 = 3 not shown;
// with 8 or fewer it sends nothing.
void CheckEnv::finish() {
    if (mFailures > 8) send('F', "... and " + std::to_string(mFailures - 8) + " more failures not shown");
}

namespace {

// ---------------------------------------------------------------- helpers

constexpr size_t kGuard = 64;
// The pattern is a quiet NaN with a payload of its own, so ordinary results do not collide with
// it. Test for it through bits: as a float it is unequal even to itself.
constexpr uint32_t kUnwritten = 0x7FC0DEADu;   // marks output samples and output guards
// Differs from kUnwritten so that a plug-in copying past both blocks is caught: the input's guard
// value arriving in the output's guard does not look untouched.
constexpr uint32_t kInputGuard = 0x7FC0BEEFu;  // marks the input's guards
constexpr float kBound = 1000.0f;              // |y| for noise in [-1, 1]: 60 dB of gain
// With parameters jumping, a recursive filter's history meets new
// coefficients and rings: large but decaying transients are its nature, so
// only a blow-up fails there, and the peak is reported.
constexpr float kJumpBound = 1e6f;
const char *const kEntry = "YULMGetDSPDescriptionEx";

// Comparisons of marks and copied samples go through this, since float comparison treats -0.0 and
// 0.0 as equal and a NaN as unequal to itself. memcpy gives the representation without breaking
// the aliasing rules.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float fromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// digits is the least number of hex digits, padded with zeros: a mask of 5 with 4 digits gives
// 0x0005. The longest result, 0x and eight digits with the terminator, takes 11 of the 16 bytes.
std::string hex(uint32_t v, int digits = 8) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}
// Adds an s unless n is exactly 1, so zero reads "0 samples".
std::string count(size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}
// Mask 0x0005 selects channels 0 and 2. Channels from 16 up have no bit and count as not selected,
// which means they must be copied; testing k first also keeps the shift inside the mask.
bool selected(unsigned short mask, int k) { return k < 16 && ((mask >> k) & 1); }

// Values a copied channel must carry through bit for bit.
const uint32_t kSpecials[] = {0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC12345u,
                              0x7F812345u, 0x00000001u, 0x807FFFFFu, 0x7F7FFFFFu};

// Input and output blocks with guard zones on both sides.
struct Buffers {
    unsigned frames = 0;
    int channels = 0;
    // in and out hold guard, samples, guard, so the block starts at index kGuard. inCopy has no
    // contents until processChecked copies in, and inspect reads it over the whole length of in.
    std::vector<float> in, out, inCopy;

    // Gives the block a new shape and wipes both buffers, so the input must be filled afterwards.
    // 64 frames of 2 channels need 2 * 64 + 128 = 256 floats. The cast widens before the
    // multiplication. Pointers taken earlier from input() or output() may no longer hold, since
    // assign can reallocate.
    void layout(unsigned f, int c) {
        frames = f;
        channels = c;
        size_t n = 2 * kGuard + static_cast<size_t>(f) * c;
        in.assign(n, fromBits(kInputGuard));
        out.assign(n, fromBits(kUnwritten));
        // Makes room ahead of the copy in processChecked; the size stays as it was.
        inCopy.reserve(n);
    }
    size_t samples() const { return static_cast<size_t>(frames) * channels; }
    float *input() { return in.data() + kGuard; }
    float *output() { return out.data() + kGuard; }
    const float *output() const { return out.data() + kGuard; }
    const float *input() const { return in.data() + kGuard; }
    // Samples are interleaved by frame: with 2 channels, frame 3 of channel 1 is sample 3 * 2 + 1
    // = 7. Neither index is checked.
    float &at(unsigned f, int k) { return input()[static_cast<size_t>(f) * channels + k]; }
};

// Fills the block with noise scaled by amp and leaves the guards alone. With specials, unselected
// channels get infinities, NaNs, -0.0 and subnormals in about one sample of three; a selected
// channel gets plain noise, so a non-finite result there is the plug-in's own.
void fillInput(Buffers &b, Rng &rng, unsigned short mask, float amp, bool specials) {
    for (unsigned f = 0; f < b.frames; ++f)
        for (int k = 0; k < b.channels; ++k) {
            // The extra draw happens just for unselected channels with specials on, so the mask
            // and the flag change the random sequence that follows.
            if (!selected(mask, k) && specials && rng.below(3) == 0)
                b.at(f, k) = fromBits(kSpecials[rng.below(8)]);
            else
                b.at(f, k) = amp * rng.noise();
        }
}

// The switches are independent, and a check turns off what it does not ask about, so that a fault
// is reported where it belongs. The defaults ask for everything but the absence of subnormals,
// which checkDenormalOutput adds.
struct Expect {
    bool written = true;    // every output sample is written
    bool guards = true;     // nothing outside the block; input unchanged
    bool masked = true;     // channels not selected equal the input bit for bit
    bool finite = true;     // selected channels finite
    bool subnormal = false; // selected channels never subnormal
    float bound = kBound;   // > 0: |y| of selected channels at most this
};

// Used by checkGuards, where the contents of the block do not matter. The bound has to be cleared
// as well, because inspect applies it separately from finite.
Expect guardsOnly() {
    Expect e;
    e.written = e.masked = e.finite = false;
    e.bound = 0;
    return e;
}

using Context = std::function<std::string()>;

// Callers wrap this in a lambda, so the strings are put together when a failure is reported and
// not for each block that passes.
std::string where(unsigned frames, int channels, unsigned short mask, int rate) {
    return "length " + std::to_string(frames) + ", " + std::to_string(channels) + " channel" +
           (channels == 1 ? "" : "s") + ", mask " + hex(mask, 4) + ", rate " + std::to_string(rate);
}

// Judges one processed block and returns false if a fault was reported. It relies on the state
// processChecked prepares: output marked throughout, inCopy equal to the input as it was before
// the call. Faults are counted first and reported afterwards, which keeps a wholly bad block to
// one message per kind.
bool inspect(CheckEnv &env, const Buffers &b, unsigned short mask, const Expect &e, const Context &ctx) {
    bool ok = true;
    const size_t n = b.samples();
    if (e.guards) {
        size_t before = 0, after = 0, farAfter = 0, farBefore = 0;
        for (size_t i = 0; i < kGuard; ++i)
            if (bits(b.out[i]) != kUnwritten) {
                ++before;
                // The lowest damaged index lies farthest from the block: index 0 gives 64, index
                // 63 gives 1. max keeps the first hit, since the distance shrinks as i grows.
                farBefore = std::max(farBefore, kGuard - i);
            }
        for (size_t i = 0; i < kGuard; ++i)
            if (bits(b.out[kGuard + n + i]) != kUnwritten) {
                ++after;
                // i grows, so the last hit leaves the farthest reach. Writes at offsets 0 and 4
                // give a count of 2 and a reach of 5. Writes beyond the 64 guard samples are not
                // seen here.
                farAfter = i + 1;
            }
        if (after) {
            env.fail("wrote " + count(after, "sample") + " past the end of the output block (reaching " +
                     count(farAfter, "sample") + " beyond it) at " + ctx());
            ok = false;
        }
        if (before) {
            env.fail("wrote " + count(before, "sample") + " before the output block (reaching " +
                     count(farBefore, "sample") + " before it) at " + ctx());
            ok = false;
        }
        size_t changed = 0, first = 0;
        // Runs over the guards as well as the samples, so a write in front of or behind the input
        // block counts too.
        for (size_t i = 0; i < b.in.size(); ++i)
            if (bits(b.in[i]) != bits(b.inCopy[i])) {
                if (!changed) first = i;
                ++changed;
            }
        if (changed) {
            // Signed arithmetic is needed here, as a hit in the front guard gives a negative
            // position: index 10 becomes -54.
            long pos = static_cast<long>(first) - static_cast<long>(kGuard);
            env.fail("changed the input buffer (" + count(changed, "sample") + ", the first at sample " +
                     std::to_string(pos) + (pos < 0 || pos >= static_cast<long>(n) ? ", outside the block" : "") +
                     ") at " + ctx());
            ok = false;
        }
    }
    size_t unwritten = 0, maskedBad = 0, nonFinite = 0, over = 0, subnormal = 0;
    size_t firstUnwritten = 0, firstMasked = 0, firstNonFinite = 0, firstOver = 0, firstSubnormal = 0;
    const float *out = b.output(), *in = b.input();
    for (size_t i = 0; i < n; ++i) {
        // The channel follows from the interleaving. An empty block skips the loop, so the
        // division is not reached for it.
        int k = static_cast<int>(i % b.channels);
        float y = out[i];
        if (e.written && bits(y) == kUnwritten) {
            // The counter is tested before it goes up, so the index is stored at the first hit and
            // later ones just count. The tests below use the same form.
            if (!unwritten++) firstUnwritten = i;
            // An unwritten sample holds a NaN; the tests below would charge the same sample with a
            // second fault.
            continue;
        }
        if (!selected(mask, k)) {
            // The comparison is by bits: a NaN that kept its payload matches, while -0.0 that came
            // out as 0.0 does not. Unselected samples then skip the remaining tests, because their
            // special values may rightly be infinite or subnormal.
            if (e.masked && bits(y) != bits(in[i]) && !maskedBad++) firstMasked = i;
            continue;
        }
        if (e.finite && !std::isfinite(y)) {
            if (!nonFinite++) firstNonFinite = i;
            continue;
        }
        // With finite on, infinities and NaNs have left the loop body by now. With it off, an
        // infinity counts as over the bound, but a NaN does not, as the comparison is false.
        if (e.bound > 0 && std::fabs(y) > e.bound && !over++) firstOver = i;
        // The smallest normal float is about 1.18e-38; anything nonzero below that in size is
        // subnormal. Zero is not counted.
        if (e.subnormal && std::fpclassify(y) == FP_SUBNORMAL && !subnormal++) firstSubnormal = i;
    }
    auto at = [&](size_t i) {
        return "frame " + std::to_string(i / b.channels) + ", channel " + std::to_string(i % b.channels);
    };
    if (unwritten) {
        env.fail("left " + std::to_string(unwritten) + " of " + std::to_string(n) +
                 " output samples unwritten (the first at " + at(firstUnwritten) + ") at " + ctx());
        ok = false;
    }
    if (maskedBad) {
        env.fail("a channel the mask does not select differs from its input (" + count(maskedBad, "sample") +
                 "; " + at(firstMasked) + ": in " + hex(bits(in[firstMasked])) + ", out " +
                 hex(bits(out[firstMasked])) + ") at " + ctx());
        ok = false;
    }
    if (nonFinite) {
        env.fail("non-finite output for finite input (" + count(nonFinite, "sample") + "; the first " +
                 approx(out[firstNonFinite]) + " at " + at(firstNonFinite) + ") at " + ctx());
        ok = false;
    }
    if (over) {
        env.fail("output beyond " + num(e.bound) + " for input within [-1, 1] (" + count(over, "sample") +
                 "; the first " + approx(out[firstOver]) + " at " + at(firstOver) + ") at " + ctx());
        ok = false;
    }
    if (subnormal) {
        env.fail("subnormal output (" + count(subnormal, "sample") + "; the first " + approx(out[firstSubnormal]) +
                 " at " + at(firstSubnormal) + ") at " + ctx());
        ok = false;
    }
    return ok;
}

// One block through the unit, with the buffers marked first and inspected after.
bool processChecked(CheckEnv &env, Unit &u, Buffers &b, unsigned short mask, const Expect &e, const Context &ctx) {
    // Must come before the call on every use of the buffers: samples from the previous block would
    // otherwise hide ones the plug-in failed to write.
    std::fill(b.out.begin(), b.out.end(), fromBits(kUnwritten));
    b.inCopy = b.in;
    // Replaces the mask the unit was created with, and nothing here puts the old one back.
    u.setChannelMask(mask);
    u.process(b.input(), b.output(), b.frames, b.channels);
    return inspect(env, b, mask, e, ctx);
}

// Needs env.plugin to be loaded. A failed create is reported here, so callers just return or go on
// to the next rate when they get null.
std::unique_ptr<Unit> makeUnit(CheckEnv &env, int rate, unsigned short mask = 0xFFFF) {
    YULM_STATUS st = STATUS_OK;
    auto u = Unit::create(*env.plugin, rate, &st, mask);
    if (!u) env.fail("create failed at rate " + std::to_string(rate) + ": " + yulmhost::statusName(st));
    return u;
}

// Guards the arithmetic below against NaN and infinite limits and against reversed ones. min equal
// to max is accepted and yields that one value. checkParameters is where a bad range is reported.
bool usableRange(const YULM_DSP_PARAMETERDESC &d) {
    return std::isfinite(d.min) && std::isfinite(d.max) && d.min <= d.max;
}
// usableRange comes first so that the division sees finite limits. 0.1 to 10 qualifies; 0 to 20000
// does not, as a power cannot start from 0.
bool logScale(const YULM_DSP_PARAMETERDESC &d) { return usableRange(d) && d.min > 0 && d.max / d.min >= 100; }

// Falls back to the default where the range cannot be used, without taking a draw from rng in that
// case.
float randomValue(const YULM_DSP_PARAMETERDESC &d, Rng &rng) {
    if (!usableRange(d)) return d.defaultValue;
    double t = rng.uniform();
    // For 20 to 20000 and t = 0.25 the log form gives 20 * 1000^0.25, about 112, and the linear
    // form 5015. Half the log draws thus fall below about 632.
    double v = logScale(d) ? d.min * std::pow(static_cast<double>(d.max) / d.min, t) : d.min + (d.max - d.min) * t;
    // The value is computed in double; rounding it to float may step over an end, and the checks
    // promise the plug-in values inside its range.
    return std::min(d.max, std::max(d.min, static_cast<float>(v)));
}

std::vector<float> gridValues(const YULM_DSP_PARAMETERDESC &d, int n) {
    std::vector<float> v;
    if (!usableRange(d)) return {d.defaultValue};
    for (int i = 0; i < n; ++i) {
        // t runs from 0 to 1 inclusive, so both ends are on the grid. 12 points give steps of
        // 1/11.
        double t = static_cast<double>(i) / (n - 1);
        double x = logScale(d) ? d.min * std::pow(static_cast<double>(d.max) / d.min, t) : d.min + (d.max - d.min) * t;
        // Stores max directly at the end, since a power computed at t = 1 need not round to
        // exactly that float.
        v.push_back(i == n - 1 ? d.max : static_cast<float>(x));
    }
    return v;
}

// Reads the descriptors and not a unit, so the result is what a new unit ought to hold. The other
// sets use the same order, one entry per parameter.
std::vector<float> defaults(const Plugin &p) {
    std::vector<float> v;
    for (int i = 0; i < p.parameterCount(); ++i) v.push_back(p.parameterDesc(i)->defaultValue);
    return v;
}

std::vector<float> randomSet(const Plugin &p, Rng &rng) {
    std::vector<float> v;
    for (int i = 0; i < p.parameterCount(); ++i) v.push_back(randomValue(*p.parameterDesc(i), rng));
    return v;
}

// Ignores the returned status; checkParameterRoundtrip is the check that tests it.
void applySet(Unit &u, const std::vector<float> &v) {
    for (size_t i = 0; i < v.size(); ++i) u.setParameter(static_cast<int>(i), v[i]);
}

std::string describe(const Plugin &p, const std::vector<float> &v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + p.parameterName(static_cast<int>(i)) + " " + numf(v[i]);
    return s.empty() ? "no parameters" : s;
}

// Stricter than ==: a parameter that turns -0.0 into 0.0 has changed.
bool sameBits(float a, float b) { return bits(a) == bits(b); }

// -------------------------------------------------------------- the checks

void checkLoadsNow(CheckEnv &env) {
    // dlopen searches the library paths for a name without a slash. The prefix makes it open the
    // file in the current directory instead.
    std::string file = env.path.find('/') == std::string::npos ? "./" + env.path : env.path;
    // RTLD_NOW resolves undefined functions during the call, so a plug-in that lacks one fails
    // here and not at its first use while processing.
    void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
        dlclose(h);
        return;
    }
    // The host's loader classifies the failure (missing, not a library,
    // another architecture) before quoting the loader.
    std::string error;
    // If this loader accepts the file although dlopen refused it, there is no text to quote and
    // the general message is used.
    if (!Plugin::load(env.path, &error, true)) env.fail(error);
    else env.fail("dlopen with RTLD_NOW failed");
}

// Looks the entry point up by its plain name, then makes sure the definition found belongs to the
// plug-in itself. Loading problems are reported, but they are the business of checkLoadsNow.
void checkEntryExported(CheckEnv &env) {
    std::string file = env.path.find('/') == std::string::npos ? "./" + env.path : env.path;
    // Lazy binding lets a library with an unresolved function still open, so its exports can be
    // judged separately from that fault.
    void *h = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
        std::string error;
        // Called for its error text alone; the returned plug-in is dropped at once.
        Plugin::load(env.path, &error, false);
        env.fail("the library does not load, so its exports cannot be read: " + error);
        return;
    }
    void *sym = dlsym(h, kEntry);
    if (!sym) {
        std::string m = std::string("no exported symbol ") + kEntry;
        // The Itanium C++ mangling of a function without parameters: _Z, the name's length 23, the
        // name, v. Finding it shows that the function exists but was compiled without C linkage.
        if (dlsym(h, "_Z23YULMGetDSPDescriptionExv"))
            m += "; it exports the C++ name _Z23YULMGetDSPDescriptionExv: declare the entry point extern \"C\"";
        env.fail(m);
        return;
    }
    Dl_info info = {};
    link_map *map = nullptr;
    // dlsym searches the library's dependencies too: the definition must be its own.
    if (dladdr(sym, &info) && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map) {
        // The loader may have recorded a relative path or a symbolic link, so both names are
        // resolved before they are compared. If one cannot be resolved the comparison is left out
        // and nothing is reported.
        char a[PATH_MAX], b[PATH_MAX];
        if (info.dli_fname && realpath(info.dli_fname, a) && realpath(map->l_name, b) && std::strcmp(a, b) != 0)
            env.fail(std::string("the entry point comes from ") + info.dli_fname + ", not from the plug-in file itself");
    }
}

// Calls the entry point twice and compares the records and tables as raw bytes.
void checkEntryRepeatable(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    YULM_DSP_DESCRIPTION_EX *first = p.callEntry();
    YULM_DSP_DESCRIPTION_EX copy;
    // The second call may return the same address, and comparing that memory with itself would
    // find nothing. The record and the table are therefore copied before it.
    std::memcpy(&copy, first, sizeof copy);
    std::vector<unsigned char> table;
    int n = p.parameterCount();
    if (n) table.assign(reinterpret_cast<const unsigned char *>(first->paramDesc),
                        reinterpret_cast<const unsigned char *>(first->paramDesc + n));
    YULM_DSP_DESCRIPTION_EX *second = p.callEntry();
    if (!second) {
        env.fail("the second call of the entry point returned null");
        return;
    }
    // A different address alone is not a failure, as the contents decide.
    if (second != first) env.note("the second call returned another address; its record is compared byte for byte");
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&copy);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(second);
    for (size_t i = 0; i < sizeof copy; ++i)
        if (a[i] != b[i]) {
            env.fail("the record differs between two calls of the entry point, first at byte " + std::to_string(i) +
                     " (" + std::to_string(a[i]) + " then " + std::to_string(b[i]) + ")");
            return;
        }
    // Reached when the records are equal, so second gives the same table pointer and the same row
    // count as the first call, and reading n rows of it matches the size of the copy.
    if (n && std::memcmp(table.data(), second->paramDesc, table.size()) != 0)
        env.fail("the parameter table differs between two calls of the entry point");
}

// Checks the record field by field and goes on after a fault, so one run shows several of them.
// What a host cannot work without is a failure; leftovers after the name, a table with no
// parameters or an absent reset are just notes.
void checkDescription(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    const YULM_DSP_DESCRIPTION_EX &d = p.description();
    const void *nul = std::memchr(d.name, 0, sizeof d.name);
    if (!nul) env.fail("the name is not terminated inside its 32-byte field");
    else if (d.name[0] == '\0') env.fail("the name is empty");
    else {
        size_t len = static_cast<const char *>(nul) - d.name;
        // Starts at the terminator itself, which is zero, and reports the first stray byte after
        // it.
        for (size_t i = len; i < sizeof d.name; ++i)
            if (d.name[i]) {
                env.note("the name field is not zero-filled after its terminator (byte " + std::to_string(i) + ")");
                break;
            }
    }
    struct Word {
        const char *what;
        const void *at;
        size_t size;
    };
    // Pairs a description with the address and size of a field, so that single words and arrays go
    // through the same byte loop.
    const Word reserved[] = {
        {"reserved word after version", &d.reserved0, sizeof d.reserved0},
        {"reserved word after create", &d.reserved1, sizeof d.reserved1},
        {"reserved word after read", &d.reserved2, sizeof d.reserved2},
        {"reserved words after getParameter", d.reserved3, sizeof d.reserved3},
        {"list link", &d.link, sizeof d.link},
        {"reserved word before type", &d.reserved4, sizeof d.reserved4},
        {"reserved words after size", d.reserved5, sizeof d.reserved5},
    };
    for (const Word &w : reserved) {
        const unsigned char *b = static_cast<const unsigned char *>(w.at);
        for (size_t i = 0; i < w.size; ++i)
            if (b[i]) {
                // The offset is counted from the start of the record, not of the field. One
                // message per field is enough, hence the break.
                size_t off = static_cast<size_t>(b + i - reinterpret_cast<const unsigned char *>(&d));
                env.fail(std::string("the ") + w.what + " is not zero (byte " + std::to_string(off) + ")");
                break;
            }
    }
    if (d.size < sizeof(YULM::DSPUnitBase))
        env.fail("size " + std::to_string(d.size) + " does not cover the host's base part (" +
                 std::to_string(sizeof(YULM::DSPUnitBase)) + " bytes)");
    if (d.numParameters < 0 || d.numParameters > 256)
        env.fail("numParameters is " + std::to_string(d.numParameters) + " (0 to 256 expected)");
    else if (d.numParameters > 0 && !d.paramDesc)
        env.fail("numParameters is " + std::to_string(d.numParameters) + " but there is no table");
    else if (d.numParameters == 0 && d.paramDesc)
        env.note("a parameter table is given with numParameters 0");
    if (!d.create) env.fail("no create callback");
    if (!d.read) env.fail("no read callback");
    // The two parameter callbacks are required just when there are parameters to set or read.
    if (!d.setParameter && d.numParameters > 0) env.fail("no setParameter callback");
    if (!d.getParameter && d.numParameters > 0) env.fail("no getParameter callback");
    if (!d.reset) env.note("no reset callback");
    // The table should lie in the library's image, numParameters rows of it.
    int n = p.parameterCount();
    if (n > 0) {
        Dl_info entry = {}, lo = {}, hi = {};
        void *sym = dlsym(p.library(), kEntry);
        // The last byte of the last row, not one past it, which could already belong to something
        // else.
        const char *end = reinterpret_cast<const char *>(d.paramDesc + n) - 1;
        // dladdr fails for addresses outside a loaded object, such as a table on the heap; that
        // case becomes a note.
        if (dladdr(sym, &entry) && dladdr(d.paramDesc, &lo) && dladdr(end, &hi)) {
            // Compares the load address of the object holding each end of the table with that of
            // the entry point. A row count too large by enough to leave the image shows up here.
            if (lo.dli_fbase != entry.dli_fbase || hi.dli_fbase != entry.dli_fbase)
                env.fail("the " + std::to_string(n) + " rows of the parameter table do not lie inside the plug-in's image");
        } else {
            env.note("the parameter table is not in the plug-in's static data; its length cannot be checked");
        }
    }
}

// Goes through the descriptors one by one; the tests for a parameter are separate, so a bad name
// does not hide a bad range.
void checkParameters(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    for (int i = 0; i < p.parameterCount(); ++i) {
        const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(i);
        std::string who = "parameter " + std::to_string(i) + " (\"" + printable(p.parameterName(i)) + "\")";
        if (!std::memchr(d.name, 0, sizeof d.name)) env.fail(who + ": the name is not terminated inside its 16 bytes");
        else if (!d.name[0]) env.fail(who + ": the name is empty");
        if (!std::memchr(d.label, 0, sizeof d.label)) env.fail(who + ": the label is not terminated inside its 16 bytes");
        // The null test must come before strnlen, which then reads at most 4096 bytes even if the
        // text has no end.
        if (!d.description) env.fail(who + ": no help text");
        else if (strnlen(d.description, 4096) == 4096) env.fail(who + ": the help text is not terminated within 4096 bytes");
        // Finiteness is tested first because comparisons with a NaN are false, so a NaN limit
        // would slip through the two range tests after it.
        if (!std::isfinite(d.min) || !std::isfinite(d.max) || !std::isfinite(d.defaultValue))
            env.fail(who + ": min, max and default must be finite (" + numf(d.min) + ", " + numf(d.max) + ", " +
                     numf(d.defaultValue) + ")");
        else if (d.min > d.max) env.fail(who + ": min " + numf(d.min) + " is above max " + numf(d.max));
        else if (d.defaultValue < d.min || d.defaultValue > d.max)
            env.fail(who + ": the default " + numf(d.defaultValue) + " is outside " + numf(d.min) + " to " + numf(d.max));
        // Compares with earlier rows alone, so a pair of equal names is reported once, at the
        // later parameter.
        for (int j = 0; j < i; ++j)
            if (p.parameterName(j) == p.parameterName(i)) env.fail(who + ": the same name as parameter " + std::to_string(j));
    }
    // Takes from the lint notes those about what the help text states and passes them on as notes;
    // the rest are left out of this check.
    for (const std::string &n : lintNotes(p))
        if (n.find("help text states") != std::string::npos) env.note(n);
}

// Creates a unit at each rate of the plan, as a plug-in might set its defaults in code that
// depends on the rate. A rate at which create fails is reported and skipped.
void checkCreateDefaults(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    for (int rate : env.plan.rates) {
        auto u = makeUnit(env, rate);
        if (!u) continue;
        for (int i = 0; i < p.parameterCount(); ++i) {
            // The slot starts with the marker, so a getParameter that returns STATUS_OK without
            // storing a value shows up as a wrong default.
            float v = fromBits(kUnwritten);
            YULM_STATUS st = u->getParameter(i, &v);
            float want = p.parameterDesc(i)->defaultValue;
            if (st != STATUS_OK)
                env.fail("getParameter(" + std::to_string(i) + ") after create returned " + yulmhost::statusName(st));
            else if (!sameBits(v, want))
                env.fail("after create at rate " + std::to_string(rate) + ", \"" + p.parameterName(i) + "\" reads " +
                         numf(v) + ", its default is " + numf(want));
        }
        if (env.enough()) return;
    }
}

// Sets a value, reads it back with its text and holds the text against the value that was read,
// not the one that was set. A value changed by the plug-in is the concern of
// checkParameterRoundtrip.
void checkParameterText(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    for (int i = 0; i < p.parameterCount() && !env.enough(); ++i) {
        const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(i);
        std::vector<float> values = {d.defaultValue, d.min, d.max};
        for (int r = 0; r < 4; ++r) values.push_back(randomValue(d, env.rng));
        for (float value : values) {
            u->setParameter(i, value);
            char text[64];
            // The buffer is larger than the 16 bytes the text may use and carries a known pattern,
            // so bytes written further on can be counted without damaging the stack.
            std::memset(text, 0x5A, sizeof text);
            float v = 0;
            u->getParameter(i, &v, text);
            std::string who = "\"" + p.parameterName(i) + "\" = " + numf(value);
            // Searches the first 16 bytes alone: a terminator further on would mean the text is
            // already too long. Without one the string is not built.
            const void *nul = std::memchr(text, 0, 16);
            size_t past = 0;
            for (size_t k = 16; k < sizeof text; ++k) past += static_cast<unsigned char>(text[k]) != 0x5A;
            if (!nul) {
                env.fail(who + ": the text is not terminated within 16 bytes");
                continue;
            }
            if (past) env.fail(who + ": getParameter wrote " + std::to_string(past) + " bytes beyond the first 16");
            std::string t(text);
            char *end = nullptr;
            double parsed = std::strtod(t.c_str(), &end);
            // strtod leaves end at the start when it finds no number. Text after the number, such
            // as a unit, is allowed.
            if (end == t.c_str()) {
                env.fail(who + ": the text \"" + printable(t) + "\" does not start with a number");
                continue;
            }
            // The tolerance follows the digits the text shows.
            std::string numeral(t.c_str(), static_cast<size_t>(end - t.c_str()));
            // Without a decimal point decimals stays 0; "12.50" gives 5 - 2 - 1 = 2.
            size_t dot = numeral.find('.');
            int decimals = 0;
            if (dot != std::string::npos && numeral.find_first_of("eE") == std::string::npos)
                decimals = static_cast<int>(numeral.size() - dot - 1);
            // A rounded text may be off by half a unit of its last digit: "0.33" allows about
            // 0.005, so 0.3333 agrees, and "440" allows about 0.5. The slight excess and the
            // relative term absorb float and binary rounding. With an exponent the tolerance is
            // relative to the value.
            double tol = numeral.find_first_of("eE") != std::string::npos
                             ? 1e-5 * std::fabs(static_cast<double>(v))
                             : 0.5001 * std::pow(10.0, -decimals) + 1e-7 * std::fabs(static_cast<double>(v));
            if (std::fabs(parsed - static_cast<double>(v)) > tol)
                env.fail(who + ": the text \"" + printable(t) + "\" does not agree with the value " + numf(v));
        }
    }
}

// After every set it reads back the whole table, so a set that disturbs another parameter is found
// as well as one that is not kept.
void checkParameterRoundtrip(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    Buffers b;
    b.layout(64, 2);
    // Mirrors what the unit should hold. It starts from the defaults because the unit is new, and
    // it is updated after each set.
    std::vector<float> now = defaults(p);
    for (int i = 0; i < p.parameterCount() && !env.enough(); ++i) {
        const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(i);
        std::vector<float> values = {d.min, d.max, d.defaultValue};
        for (int r = 0; r < 4; ++r) values.push_back(randomValue(d, env.rng));
        for (float value : values) {
            YULM_STATUS st = u->setParameter(i, value);
            if (st != STATUS_OK)
                env.fail("setParameter(" + std::to_string(i) + ", " + numf(value) + ") returned " + yulmhost::statusName(st));
            now[i] = value;
            // Pass 0 reads straight after the set, pass 1 after the block processed at the end of
            // pass 0. A plug-in that changes its stored parameters during read is caught by the
            // second pass.
            for (int pass = 0; pass < 2; ++pass) {
                for (int j = 0; j < p.parameterCount(); ++j) {
                    float v = u->parameter(j);
                    if (!sameBits(v, now[j]))
                        env.fail("\"" + p.parameterName(j) + "\" reads " + numf(v) + " " +
                                 (pass ? "after a block" : "right after the set") + ", expected " + numf(now[j]) +
                                 " (set " + std::to_string(i) + " to " + numf(value) + ")");
                }
                fillInput(b, env.rng, 0xFFFF, 1.0f, false);
                u->process(b.input(), b.output(), b.frames, b.channels);
            }
        }
    }
}

// Sets and reads outside the table. A changed parameter is a failure; getParameter writing its
// outputs for such an index is just noted.
void checkInvalidIndex(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    int n = p.parameterCount();
    std::vector<float> before = defaults(p);
    // Covers both neighbours of the table and the extremes of int, where index arithmetic in the
    // plug-in would overflow. The unit is new, so the defaults are the reference for each of them.
    const int indices[] = {-1, n, n + 1, 1000, INT_MIN, INT_MAX};
    for (int idx : indices) {
        u->setParameter(idx, 12345.0f);
        for (int j = 0; j < n; ++j)
            if (!sameBits(u->parameter(j), before[j]))
                env.fail("setParameter(" + std::to_string(idx) + ", 12345) changed \"" + p.parameterName(j) + "\" to " +
                         numf(u->parameter(j)));
        // A value slot with the marker and a text full of 0x5A show whether the call touched them.
        float slot = fromBits(kUnwritten);
        char text[32];
        std::memset(text, 0x5A, sizeof text);
        u->getParameter(idx, &slot, text);
        if (bits(slot) != kUnwritten) env.note("getParameter(" + std::to_string(idx) + ") wrote the value slot (" + numf(slot) + ")");
        bool touched = false;
        for (char c : text) touched = touched || static_cast<unsigned char>(c) != 0x5A;
        if (touched) env.note("getParameter(" + std::to_string(idx) + ") wrote the text buffer");
    }
}

// Runs the blocks through one unit in the order given, so state carries over from each length to
// the next. The context lambda is called within processChecked, while len still holds.
void runLengths(CheckEnv &env, Unit &u, int channels, const std::vector<unsigned> &lengths) {
    Buffers b;
    for (unsigned len : lengths) {
        b.layout(len, channels);
        fillInput(b, env.rng, 0xFFFF, 1.0f, false);
        processChecked(env, u, b, 0xFFFF, Expect(), [&] { return where(len, channels, 0xFFFF, u.rate()); });
        if (env.enough()) return;
    }
}

void checkLengths(CheckEnv &env) {
    const int counts[] = {1, 2, 3};
    // Mono, stereo and an odd count; the last makes the frame size something other than a power of
    // two.
    for (int channels : counts) {
        auto u = makeUnit(env, 48000);
        if (!u) return;
        runLengths(env, *u, channels, env.plan.lengths);
        // Lengths that change from call to call, short ones often.
        std::vector<unsigned> varying;
        // About one call in four is 0 to 7 frames long, the others up to 2048. The same unit goes
        // on from the fixed lengths.
        for (int i = 0; i < env.plan.varyingCalls; ++i)
            varying.push_back(env.rng.below(4) == 0 ? env.rng.below(8) : env.rng.below(2049));
        runLengths(env, *u, channels, varying);
        if (env.enough()) return;
    }
}

// Tries each rate with the defaults and with one random set, on a new unit each time, so that no
// state reaches the next case. A failed create ends the check.
void checkRates(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    for (int rate : env.plan.rates) {
        for (int set = 0; set < 2; ++set) {
            auto u = makeUnit(env, rate);
            if (!u) return;
            std::vector<float> v = set ? randomSet(p, env.rng) : defaults(p);
            applySet(*u, v);
            Buffers b;
            b.layout(512, 2);
            // Converts seconds of noise to blocks of 512 frames: half a second at 48000 gives
            // 46.9, rounded to 47. At least one block runs, even at a low rate.
            long blocks = std::max<long>(1, std::lround(env.plan.noiseSeconds * rate / 512));
            for (long i = 0; i < blocks; ++i) {
                fillInput(b, env.rng, 0xFFFF, 1.0f, false);
                // Leaving the loop at the first bad block keeps one setting from using up the
                // failures that are shown.
                if (!processChecked(env, *u, b, 0xFFFF, Expect(),
                                    [&] { return where(512, 2, 0xFFFF, rate) + ", " + describe(p, v); }))
                    break;
            }
            if (env.enough()) return;
        }
    }
}

// Counts up one channel at a time because plug-ins often have separate loops for common layouts,
// and a fault may show at a single count.
void checkChannels(CheckEnv &env) {
    for (int channels = 1; channels <= env.plan.maxChannels; ++channels) {
        auto u = makeUnit(env, 48000);
        if (!u) return;
        Buffers b;
        b.layout(257, channels);
        for (int block = 0; block < 3; ++block) {
            // The mask is full, so the special values can go just to channels 16 and up. Up to 16
            // channels the input is plain noise.
            fillInput(b, env.rng, 0xFFFF, 1.0f, true);
            if (!processChecked(env, *u, b, 0xFFFF, Expect(), [&] { return where(257, channels, 0xFFFF, 48000); }))
                break;
        }
        if (env.enough()) return;
    }
}

// Uses one unit throughout, so the mask, channel count and length change between calls on the same
// state.
void checkMasks(CheckEnv &env) {
    auto u = makeUnit(env, 48000);
    if (!u) return;
    // Nothing selected, everything selected, the first and last bit alone, alternating bits and
    // the two halves. These eight run at each level before the random masks.
    const unsigned short fixed[] = {0x0000, 0xFFFF, 0x0001, 0x8000, 0x5555, 0xAAAA, 0x00FF, 0xFF00};
    Buffers b;
    int total = env.plan.randomMasks + 8;
    for (int i = 0; i < total && !env.enough(); ++i) {
        unsigned short mask = i < 8 ? fixed[i] : static_cast<unsigned short>(env.rng.next());
        // Gives 1 up to maxChannels. A mask bit beyond the channel count must have no effect, and
        // both cases turn up here.
        int channels = 1 + static_cast<int>(env.rng.below(env.plan.maxChannels));
        unsigned frames = 1 + env.rng.below(600);
        b.layout(frames, channels);
        fillInput(b, env.rng, mask, 1.0f, true);
        processChecked(env, *u, b, mask, Expect(), [&] { return where(frames, channels, mask, 48000); });
    }
}

// Combines layouts, lengths and masks and looks just at memory around the blocks. Mask 0 matters
// because it may take a separate copying path in the plug-in, with its own loop bounds.
void checkGuards(CheckEnv &env) {
    const int counts[] = {1, 2, 3, 6, 8, 17};
    const unsigned lengths[] = {1, 7, 64, 1000};
    const unsigned short masks[] = {0xFFFF, 0x0001, 0x0000};
    Buffers b;
    for (int channels : counts) {
        auto u = makeUnit(env, 48000);
        if (!u) return;
        for (unsigned len : lengths)
            for (unsigned short mask : masks) {
                // Laying out again for each case moves the rear guard right behind the last
                // sample, so an overrun by one sample is seen.
                b.layout(len, channels);
                fillInput(b, env.rng, mask, 1.0f, true);
                processChecked(env, *u, b, mask, guardsOnly(), [&] { return where(len, channels, mask, 48000); });
                if (env.enough()) return;
            }
    }
}

// Asks that samples be written and that selected ones be finite, with guards, copies and level
// left to other checks. At level 5 there are 11 settings, the defaults and 10 random ones, for
// each channel count.
void checkFinite(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    Expect e;
    e.guards = e.masked = false;
    e.bound = 0;
    const int counts[] = {1, 2, 8};
    for (int channels : counts)
        for (int set = 0; set <= env.plan.randomCombos; ++set) {
            // A new unit per setting: a NaN in the filter state would otherwise stay there and
            // blame the settings that follow.
            auto u = makeUnit(env, 48000);
            if (!u) return;
            std::vector<float> v = set ? randomSet(p, env.rng) : defaults(p);
            applySet(*u, v);
            Buffers b;
            b.layout(512, channels);
            for (int block = 0; block < 20; ++block) {
                fillInput(b, env.rng, 0xFFFF, 1.0f, false);
                if (!processChecked(env, *u, b, 0xFFFF, e,
                                    [&] { return where(512, channels, 0xFFFF, 48000) + ", " + describe(p, v); }))
                    break;
            }
            if (env.enough()) return;
        }
}

// Corners, edges and random points of the parameter space.
std::vector<std::vector<float>> parameterPoints(CheckEnv &env) {
    // Builds the fixed settings that checkExtremes tries at each rate. Up to four parameters are
    // combined fully; above that the number of combinations grows too fast and one parameter is
    // moved at a time.
    const Plugin &p = *env.plugin;
    int n = p.parameterCount();
    std::vector<std::vector<float>> points;
    std::vector<float> base = defaults(p);
    // With no parameters there is still one point, an empty set, so the unit itself gets tested.
    if (n == 0) return {base};
    if (n <= 4) {
        // Every parameter at min, default or max.
        int total = 1;
        // 3 to the power n combinations: 9 for two parameters, 81 for four.
        for (int i = 0; i < n; ++i) total *= 3;
        for (int c = 0; c < total; ++c) {
            std::vector<float> v(n);
            // c is read as a number in base 3, one digit per parameter. For n = 2, c = 5 has
            // digits 2 and 1: parameter 0 at max, parameter 1 at its default.
            int k = c;
            for (int i = 0; i < n; ++i, k /= 3) {
                const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(i);
                v[i] = k % 3 == 0 ? d.min : k % 3 == 1 ? d.defaultValue : d.max;
            }
            points.push_back(v);
        }
        // One parameter along a grid, the others at min or max.
        for (int i = 0; i < n; ++i)
            for (float g : gridValues(*p.parameterDesc(i), env.plan.gridPoints))
                for (int c = 0; c < (1 << (n - 1)); ++c) {
                    std::vector<float> v(n);
                    // c has one bit for each parameter other than i. bit advances just when such a
                    // parameter is met, so the skipped position takes none: with n = 3 and i = 1,
                    // bit 0 belongs to parameter 0 and bit 1 to parameter 2.
                    for (int j = 0, bit = 0; j < n; ++j) {
                        if (j == i) {
                            v[j] = g;
                            continue;
                        }
                        const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(j);
                        v[j] = (c >> bit++) & 1 ? d.max : d.min;
                    }
                    points.push_back(v);
                }
    } else {
        // The defaults plus two points per parameter, 2n + 1 in total: 13 for six parameters.
        points.push_back(base);
        for (int i = 0; i < n; ++i) {
            std::vector<float> lo = base, hi = base;
            lo[i] = p.parameterDesc(i)->min;
            hi[i] = p.parameterDesc(i)->max;
            points.push_back(lo);
            points.push_back(hi);
        }
    }
    return points;
}

// For each rate and setting, feeds noise to a new mono unit and watches for non-finite or very
// large output, then feeds silence and waits for the output to decay. The second half catches an
// unstable filter that the short noise did not yet drive over the bound.
void checkExtremes(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    std::vector<std::vector<float>> points = parameterPoints(env);
    std::vector<float> in(1024), out(1024);
    for (int rate : env.plan.rates) {
        std::vector<std::vector<float>> here = points;
        // Random settings are drawn again for each rate, in addition to the fixed points, so the
        // rates together cover more of the space.
        for (int r = 0; r < env.plan.randomCombos; ++r) here.push_back(randomSet(p, env.rng));
        for (const std::vector<float> &v : here) {
            auto u = makeUnit(env, rate, 0x0001);
            if (!u) return;
            applySet(*u, v);
            auto ctx = [&] { return "rate " + std::to_string(rate) + ", " + describe(p, v); };
            // Like the count in checkRates, with blocks of 1024: half a second at 8000 gives 3.9,
            // so 4 blocks.
            long noiseBlocks = std::max<long>(1, std::lround(env.plan.noiseSeconds * rate / 1024));
            float peak = 0;
            bool bad = false;
            for (long i = 0; i < noiseBlocks && !bad; ++i) {
                for (float &x : in) x = env.rng.noise();
                u->process(in.data(), out.data(), 1024, 1);
                for (float y : out) {
                    if (!std::isfinite(y)) {
                        env.fail("non-finite output (" + approx(y) + ") for noise within [-1, 1] at " + ctx());
                        bad = true;
                        break;
                    }
                    if (std::fabs(y) > kBound) {
                        env.fail("output " + approx(y) + " beyond " + num(kBound) + " for noise within [-1, 1] at " + ctx());
                        bad = true;
                        break;
                    }
                    peak = std::max(peak, std::fabs(y));
                }
            }
            // A unit that has already failed is not run through the silence, where it would fail
            // again for the same reason.
            if (bad) {
                if (env.enough()) return;
                continue;
            }
            // After the input stops, a stable unit dies away.
            std::fill(in.begin(), in.end(), 0.0f);
            // At most 60 seconds of sound, not of running time: 60 * 48000 / 1024 gives 2812
            // blocks. A long reverberation gets the time it needs.
            long silenceBlocks = 60L * rate / 1024;
            float last = 0;
            // With a peak of 0 the threshold below would be 0 too; a unit that gave no output has
            // nothing to decay.
            bool died = peak == 0;
            for (long i = 0; i < silenceBlocks && !died; ++i) {
                u->process(in.data(), out.data(), 1024, 1);
                last = 0;
                // max would drop a NaN, since comparing with it is false. Turning it into infinity
                // makes the test after the loop notice it and stop with died still false.
                for (float y : out) last = std::max(last, std::isfinite(y) ? std::fabs(y) : INFINITY);
                if (!std::isfinite(last)) break;
                // Decayed means 80 dB under the noise peak: for a peak of 2 the whole block must
                // stay within 0.0002. The loop ends there, so a stable unit costs few blocks.
                died = last <= 1e-4f * peak;
            }
            if (!died) {
                env.fail("the output does not die away after the input stops: still " + approx(last) +
                         " after up to 60 s of silence (noise peak " + approx(peak) + ") at " + ctx());
                if (env.enough()) return;
            }
        }
    }
}

// Changes the whole parameter set before each block of 1 to 64 frames on a single unit, so the
// filter state meets new settings all the time. The looser bound lets transients pass, and the
// peak is sent as a note.
void checkAutomation(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    long frames = std::lround(env.plan.automationSeconds * 48000);
    Buffers b;
    std::vector<float> v = defaults(p);
    Expect e;
    e.bound = kJumpBound;
    float peak = 0;
    for (long done = 0; done < frames && !env.enough();) {
        unsigned len = 1 + env.rng.below(64);
        for (int i = 0; i < p.parameterCount(); ++i) {
            const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(i);
            uint32_t r = env.rng.below(10);
            // Puts each end of the range in about a tenth of the draws, as a uniform draw would
            // hardly hit them exactly.
            v[i] = r == 0 ? d.min : r == 1 ? d.max : randomValue(d, env.rng);
            u->setParameter(i, v[i]);
        }
        b.layout(len, 2);
        fillInput(b, env.rng, 0xFFFF, 1.0f, false);
        processChecked(env, *u, b, 0xFFFF, e,
                       [&] { return where(len, 2, 0xFFFF, 48000) + ", after setting " + describe(p, v); });
        // Non-finite samples are left out of the peak; processChecked has already reported them.
        for (size_t k = 0; k < b.samples(); ++k)
            if (std::isfinite(b.output()[k])) peak = std::max(peak, std::fabs(b.output()[k]));
        done += len;
    }
    env.note("the largest output with parameters jumping was " + approx(peak) + " for input within [-1, 1]");
}

// One thread processes blocks while another sets parameters on the same unit, and this thread
// waits with a time limit. The workers do not call env, whose failure count is a plain int; they
// leave results in atomics that are reported from here.
void checkConcurrent(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    const int n = p.parameterCount();
    // Eight sets for each block keep the parameter thread busy: 2000 blocks and 16000 sets at
    // level 5.
    const long blocks = env.plan.concurrentBlocks, sets = blocks * 8;
    // go holds both threads back until the second one exists, so that their work overlaps from the
    // start.
    std::atomic<bool> go{false}, bad{false};
    // The audio thread alone stores the peak, so a load followed by a store loses no update.
    std::atomic<float> peak{0.0f};
    std::atomic<long> blocksDone{0}, setsDone{0};
    auto buffers = std::make_shared<Buffers>();
    buffers->layout(256, 2);
    // Seeds are drawn here because env.rng is not to be shared between threads; each one makes a
    // generator of its own.
    uint32_t s1 = env.rng.next(), s2 = env.rng.next();
    Unit *unit = u.get();
    std::thread audio([&, buffers, unit, s1] {
        Rng rng(s1);
        while (!go.load()) std::this_thread::yield();
        for (long i = 0; i < blocks; ++i) {
            fillInput(*buffers, rng, 0xFFFF, 1.0f, false);
            unit->process(buffers->input(), buffers->output(), 256, 2);
            for (size_t k = 0; k < buffers->samples(); ++k) {
                float y = buffers->output()[k];
                // A flag is enough, as the message needs no position. The limit is the one for
                // jumping parameters, not kBound.
                if (!std::isfinite(y) || std::fabs(y) > kJumpBound) bad = true;
                else if (std::fabs(y) > peak.load(std::memory_order_relaxed)) peak.store(std::fabs(y), std::memory_order_relaxed);
            }
            blocksDone.fetch_add(1);
        }
    });
    std::thread params([&, unit, s2] {
        Rng rng(s2);
        while (!go.load()) std::this_thread::yield();
        for (long i = 0; i < sets; ++i) {
            if (n) {
                int k = static_cast<int>(i % n);
                // Goes through the parameters in turn with values inside their ranges. Without
                // parameters the loop just counts, and the audio side still runs.
                unit->setParameter(k, randomValue(*p.parameterDesc(k), rng));
            }
            setsDone.fetch_add(1);
            if ((i & 63) == 0) std::this_thread::yield();
        }
    });
    go = true;
    // Bounded waits: a stall is a result, and the message says which side.
    double deadline = now() + 10.0 + env.level * 2.0;
    while (now() < deadline && (blocksDone.load() < blocks || setsDone.load() < sets)) usleep(2000);
    // Read once, so the decision and the messages use the same numbers even while a slow thread
    // goes on counting.
    long b = blocksDone.load(), s = setsDone.load();
    if (b < blocks || s < sets) {
        if (b < blocks)
            env.fail("the processing thread stalled after " + std::to_string(b) + " of " + std::to_string(blocks) +
                     " blocks while another thread set parameters" + (s < sets ? "" : " (that thread finished)"));
        if (s < sets)
            env.fail("the parameter thread stalled after " + std::to_string(s) + " of " + std::to_string(sets) +
                     " sets while another thread processed" + (b < blocks ? "" : " (that thread finished)"));
        // Nothing runs after _exit, so the count of failures not shown has to be sent now.
        env.finish();
        // Returning would destroy joinable std::thread objects, which ends in std::terminate, and
        // the threads still refer to locals of this function.
        _exit(1);  // the stuck threads cannot be joined; the runner has the report
    }
    audio.join();
    params.join();
    if (bad)
        env.fail("non-finite output, or output beyond " + num(kJumpBound) +
                 ", while another thread set parameters within their ranges");
    env.note("the largest output was " + approx(peak.load()) + " for input within [-1, 1]");
}

// Runs noise, silence and then input in the subnormal range through a new unit per setting. A
// recursive filter's decaying state passes through the subnormal range in the silence, which is
// where its output would show it.
void checkDenormalOutput(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    std::vector<std::vector<float>> sets = {defaults(p)};
    for (int i = 0; i < p.parameterCount(); ++i) {
        std::vector<float> lo = defaults(p), hi = defaults(p);
        lo[i] = p.parameterDesc(i)->min;
        hi[i] = p.parameterDesc(i)->max;
        sets.push_back(lo);
        sets.push_back(hi);
    }
    for (int r = 0; r < 2; ++r) sets.push_back(randomSet(p, env.rng));
    Expect e;
    // Not asked for here, because the single channel is selected and there is nothing to copy.
    // processChecked sets the full mask in place of the one given at creation.
    e.masked = false;
    e.subnormal = true;
    Buffers b;
    b.layout(1024, 1);
    for (const std::vector<float> &v : sets) {
        auto u = makeUnit(env, 48000, 0x0001);
        if (!u) return;
        applySet(*u, v);
        // Silence at level 5 lasts 4 seconds, 187.5 blocks of 1024 rounded to 188; noise and tiny
        // input take 12 blocks each.
        long noise = 12, silence = std::lround(env.plan.silenceSeconds * 48000 / 1024), tiny = 12;
        for (long i = 0; i < noise + silence + tiny; ++i) {
            // The phases follow from the block number alone, and the name goes into the message so
            // that a failure tells which input caused it.
            const char *phase = i < noise ? "noise" : i < noise + silence ? "silence after noise" : "subnormal-range input";
            if (i < noise) fillInput(b, env.rng, 0xFFFF, 1.0f, false);
            else if (i < noise + silence) std::fill(b.input(), b.input() + 1024, 0.0f);
            else fillInput(b, env.rng, 0xFFFF, 1e-39f, false);
            // The input is refilled for each block, so the state of the unit is what links one
            // phase to the next.
            if (!processChecked(env, *u, b, 0xFFFF, e, [&] {
                    return std::string(phase) + ", block " + std::to_string(i) + ", rate 48000, " + describe(p, v);
                }))
                break;
        }
        if (env.enough()) return;
    }
}

// Times the same unit on two prepared inputs and compares the fastest runs. Arithmetic on
// subnormals can be many times slower on common processors unless the code flushes them to zero.
void checkDenormalSpeed(CheckEnv &env) {
    auto u = makeUnit(env, 48000);
    if (!u) return;
    const unsigned frames = 4096;
    Buffers normal, tiny;
    normal.layout(frames, 2);
    tiny.layout(frames, 2);
    fillInput(normal, env.rng, 0xFFFF, 1.0f, false);
    // 1e-39 is under the smallest normal float, about 1.18e-38, so this noise is subnormal or zero
    // throughout.
    fillInput(tiny, env.rng, 0xFFFF, 1e-39f, false);
    // Start far above a real time, so the first counted round replaces them.
    double best[2] = {1e9, 1e9};
    // Interleaved rounds, the fastest of each kind: load on the machine
    // slows both alike and the minimum is what the code itself costs.
    for (int r = 0; r < env.plan.timingRounds + 2; ++r)
        for (int k = 0; k < 2; ++k) {
            Buffers &b = k ? tiny : normal;
            double t0 = now();
            for (int rep = 0; rep < 4; ++rep) u->process(b.input(), b.output(), frames, 2);
            double t = (now() - t0) / 4;
            // The first two rounds warm the caches and are not counted, which is why the loop runs
            // two more than the plan says.
            if (r >= 2) best[k] = std::min(best[k], t);
        }
    // The floor avoids a division by zero on a coarse clock. 100 us against 40 us gives 2.5 and
    // fails; 60 us gives 1.5 and becomes a note.
    double ratio = best[1] / std::max(best[0], 1e-9);
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "a block of %u stereo frames takes %.1f us with subnormal-range input, %.1f us with normal input "
                  "(%.2fx; fastest of %d rounds)",
                  frames, best[1] * 1e6, best[0] * 1e6, ratio, env.plan.timingRounds);
    if (ratio > 2.0) env.fail(buf);
    else env.note(buf);
}

// The audio path under the watch: every block layout, masks, lengths and
// parameter changes between blocks, with counts taken only inside read.
struct ReadCounts {
    long blocks = 0, allocs = 0, frees = 0, locks = 0, pool = 0;
};

// Shared by checkNoAllocation and checkNoLock, which read different fields of the result. Six
// layouts, four masks, four lengths and four settings make 384 blocks when every unit is created;
// a failed create returns the counts so far.
ReadCounts watchedReads(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    ReadCounts c;
    const int counts[] = {1, 2, 6, 8, 3, 20};
    const unsigned short masks[] = {0xFFFF, 0x0001, 0x0005, 0x0000};
    const unsigned lengths[] = {0, 1, 64, 4096};
    Buffers b;
    // Laid out for the largest case, 4096 frames of 20 channels, and filled once; smaller cases
    // use its front part. Nothing in the inner loop then has to resize it.
    b.layout(4096, 20);
    fillInput(b, env.rng, 0xFFFF, 1.0f, false);
    std::vector<std::vector<float>> sets = {defaults(p), randomSet(p, env.rng), randomSet(p, env.rng)};
    std::vector<float> lows;
    for (int i = 0; i < p.parameterCount(); ++i) lows.push_back(p.parameterDesc(i)->min);
    sets.push_back(lows);
    yulmhost::Host &host = yulmhost::Host::instance();
    for (int channels : counts) {
        auto u = makeUnit(env, 48000);
        if (!u) return c;
        for (unsigned short mask : masks)
            for (unsigned len : lengths)
                for (const std::vector<float> &v : sets) {
                    applySet(*u, v);
                    u->setChannelMask(mask);
                    // The pool keeps a running total, so the difference across the call is what
                    // counts. The watch counters are set to zero instead.
                    long pool0 = host.poolCalls();
                    gWatch.allocs = 0;
                    gWatch.frees = 0;
                    gWatch.locks = 0;
                    // Switched on right around process: setting parameters and the mask may
                    // allocate or lock without being counted against read.
                    gWatch.enabled.store(1);
                    u->process(b.input(), b.output(), len, channels);
                    // Switched off before the totals are added up, so this function's own work
                    // stays out of the next count.
                    gWatch.enabled.store(0);
                    c.pool += host.poolCalls() - pool0;
                    c.allocs += gWatch.allocs.load();
                    c.frees += gWatch.frees.load();
                    c.locks += gWatch.locks.load();
                    ++c.blocks;
                }
    }
    return c;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
}

// Two sources are watched: the C allocator, as far as its functions can be reached, and the host's
// pool. The note lists what was covered, since a pass says nothing about functions that could not
// be watched.
void checkNoAllocation(CheckEnv &env) {
    std::vector<std::string> missed;
    std::vector<std::string> watched = watchedAllocFunctions(&missed);
    bool pool = yulmhost::Host::instance().hasPool();
    // One of the two is enough to run the check. With neither, a pass would mean nothing, so it is
    // reported as skipped.
    if (watched.empty() && !pool) {
        env.skip("neither the C allocator nor a host pool can be watched in this process");
        return;
    }
    ReadCounts c = watchedReads(env);
    // Releases count as well as allocations, because free can take the allocator's lock too.
    if (c.allocs || c.frees)
        env.fail("read called the C allocator " + std::to_string(c.allocs) + " times and free " + std::to_string(c.frees) +
                 " times over " + std::to_string(c.blocks) + " blocks");
    if (c.pool) env.fail("read called the host's pool " + std::to_string(c.pool) + " times over " + std::to_string(c.blocks) + " blocks");
    env.note("watched: " + joined(watched) + (pool ? ", the host's pool callbacks" : "") +
             (missed.empty() ? "" : "; not reachable: " + joined(missed)));
}

// Works like checkNoAllocation but has no second source, so it is skipped as soon as no lock
// function can be watched.
void checkNoLock(CheckEnv &env) {
    std::vector<std::string> missed;
    std::vector<std::string> watched = watchedLockFunctions(&missed);
    if (watched.empty()) {
        env.skip("no lock function can be watched in this process");
        return;
    }
    ReadCounts c = watchedReads(env);
    if (c.locks) env.fail("read took " + std::to_string(c.locks) + " locks over " + std::to_string(c.blocks) + " blocks");
    env.note("watched: " + joined(watched) + (missed.empty() ? "" : "; not reachable: " + joined(missed)));
}

// First makes and destroys units in random order and balances allocations against releases, then
// runs one unit through a random mix of calls. Anything that allocates on the check's own behalf
// is prepared before the watch goes on.
void checkLifecycle(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    const int n = p.parameterCount();
    std::vector<float> want = defaults(p);
    std::vector<std::unique_ptr<Unit>> live;
    // The list holds at most eight units, so push_back does not allocate while the watch is on.
    live.reserve(8);
    Buffers b;
    b.layout(64, 2);
    fillInput(b, env.rng, 0xFFFF, 1.0f, false);
    std::vector<float> scratch(n);
    yulmhost::Host &host = yulmhost::Host::instance();
    // Faults inside the loop are counted and reported later, as building messages there would add
    // the check's own allocations to the count.
    long made = 0, failedCreates = 0, wrongDefaults = 0;
    YULM_STATUS lastStatus = STATUS_OK;
    long poolAlloc0 = host.allocCalls.load(), poolFree0 = host.freeCalls.load();
    // Under the watch, this loop allocates only what the host needs per unit,
    // so every allocation must be matched by a release once all are gone.
    gWatch.allocs = 0;
    gWatch.frees = 0;
    gWatch.enabled.store(1);
    for (int i = 0; i < env.plan.lifecycleUnits; ++i) {
        // An empty list forces a create and a full one a destroy. In between about two of three
        // steps create, so the list tends to stay well filled.
        if (live.size() < 8 && (live.empty() || env.rng.below(3) != 0)) {
            int rate = env.plan.rates[env.rng.below(static_cast<uint32_t>(env.plan.rates.size()))];
            YULM_STATUS st = STATUS_OK;
            auto u = Unit::create(*env.plugin, rate, &st);
            if (!u) {
                ++failedCreates;
                lastStatus = st;
                continue;
            }
            ++made;
            // Defaults are read before the random sets below, while the unit is still new; its
            // predecessors must have left nothing behind.
            for (int k = 0; k < n; ++k)
                if (!sameBits(u->parameter(k), want[k])) ++wrongDefaults;
            for (int k = 0; k < n; ++k) u->setParameter(k, randomValue(*p.parameterDesc(k), env.rng));
            u->process(b.input(), b.output(), 64, 2);
            u->reset();
            live.push_back(std::move(u));
        } else {
            // Swapping with the last entry and popping destroys a randomly chosen unit without
            // shifting the others, so units do not die in the order they were made.
            size_t k = env.rng.below(static_cast<uint32_t>(live.size()));
            std::swap(live[k], live.back());
            live.pop_back();
        }
    }
    // The remaining units must go while the watch is still on, or their releases would be absent
    // from the balance.
    live.clear();
    gWatch.enabled.store(0);
    long allocs = gWatch.allocs.load(), frees = gWatch.frees.load();
    if (failedCreates)
        env.fail(std::to_string(failedCreates) + " of " + std::to_string(made + failedCreates) + " creates failed, the last with " +
                 yulmhost::statusName(lastStatus));
    if (wrongDefaults) env.fail(std::to_string(wrongDefaults) + " parameter reads after create did not give the default");
    // The balance is judged just when the counts can be complete. If the watch sees part of the
    // calls, a difference proves nothing and a note is sent instead.
    if (!watchSeesEveryAllocation())
        env.note("allocations and releases not balanced here: this build's allocation counts are incomplete");
    else if (!watchedAllocFunctions(nullptr).empty() && allocs != frees)
        env.fail(std::to_string(allocs - frees) + " allocations were not released after " + std::to_string(made) +
                 " units were made, used and destroyed");
    // The pool has its own totals, taken as differences from the values before the loop, and is
    // judged even where the C allocator could not be.
    long poolAllocs = host.allocCalls.load() - poolAlloc0, poolFrees = host.freeCalls.load() - poolFree0;
    if (poolAllocs != poolFrees)
        env.fail(std::to_string(poolAllocs - poolFrees) + " blocks of the host's pool were not released after " +
                 std::to_string(made) + " units");

    // One unit through many sets, reads, resets and blocks.
    auto u = makeUnit(env, 48000);
    if (!u) return;
    // The expected values, changed with each set below. Neither reset nor processing may alter
    // them, so the read case compares against this throughout.
    std::vector<float> now = want;
    for (int i = 0; i < env.plan.repeatCalls && !env.enough(); ++i) {
        switch (env.rng.below(4)) {
        case 0:
            if (n) {
                int k = static_cast<int>(env.rng.below(n));
                now[k] = randomValue(*p.parameterDesc(k), env.rng);
                u->setParameter(k, now[k]);
            }
            break;
        case 1:
            for (int k = 0; k < n; ++k)
                if (!sameBits(u->parameter(k), now[k]))
                    env.fail("after " + std::to_string(i) + " calls \"" + p.parameterName(k) + "\" reads " +
                             numf(u->parameter(k)) + ", last set to " + numf(now[k]));
            break;
        case 2:
            if (u->reset() != STATUS_OK) env.fail("reset did not return STATUS_OK");
            break;
        default:
            u->process(b.input(), b.output(), 64, 2);
            break;
        }
    }
}

// a is the reference: at 0.5 the allowed difference is about 5e-7. The small absolute term covers
// values near zero, and two NaNs count as equal, so that bad output is left to the checks that
// look for it.
bool close(float a, float b) {
    return std::fabs(a - b) <= 1e-9f + 1e-6f * std::fabs(a) || (std::isnan(a) && std::isnan(b));
}

// Runs the same blocks through two units and compares; false on the first difference.
bool sameOutput(CheckEnv &env, Unit &a, Unit &b, int blocks, const std::string &what) {
    // a must be the reference unit, as the message calls its output that of a new unit. The units
    // go on from their present state, so both should have the same settings beforehand.
    Buffers ba, bb;
    for (int i = 0; i < blocks; ++i) {
        unsigned len = 64 + env.rng.below(960);
        ba.layout(len, 2);
        fillInput(ba, env.rng, 0xFFFF, 1.0f, false);
        bb.layout(len, 2);
        // Copies the input with its guards, so both units read identical samples while writing to
        // separate outputs.
        bb.in = ba.in;
        a.process(ba.input(), ba.output(), len, 2);
        b.process(bb.input(), bb.output(), len, 2);
        for (size_t k = 0; k < ba.samples(); ++k)
            if (!close(ba.output()[k], bb.output()[k])) {
                env.fail(what + ": block " + std::to_string(i) + ", frame " + std::to_string(k / 2) + ", channel " +
                         std::to_string(k % 2) + " gives " + num(bb.output()[k]) + " where a new unit gives " +
                         num(ba.output()[k]));
                return false;
            }
    }
    return true;
}

// Works one unit hard with changing settings, gives it the settings of a fresh one, resets it and
// expects equal output. The first trial uses the defaults, the other three random sets.
void checkReset(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    for (int trial = 0; trial < 4 && !env.enough(); ++trial) {
        std::vector<float> v = trial == 0 ? defaults(p) : randomSet(p, env.rng);
        auto fresh = makeUnit(env, 48000);
        auto used = makeUnit(env, 48000);
        if (!fresh || !used) return;
        applySet(*fresh, v);
        Buffers b;
        b.layout(512, 2);
        for (int i = 0; i < 8; ++i) {
            // New settings before each of the eight blocks leave the filter state and smoothed
            // values far from where a new unit starts.
            applySet(*used, randomSet(p, env.rng));
            fillInput(b, env.rng, 0xFFFF, 1.0f, false);
            used->process(b.input(), b.output(), 512, 2);
        }
        // The settings go in before the reset, so values the unit still moves gradually towards
        // them have to be settled by reset.
        applySet(*used, v);
        if (used->reset() != STATUS_OK) env.fail("reset did not return STATUS_OK");
        // reset clears the history but must keep the parameters, which is tested before the sound
        // is compared.
        for (int k = 0; k < p.parameterCount(); ++k)
            if (!sameBits(used->parameter(k), v[k]))
                env.fail("after reset \"" + p.parameterName(k) + "\" reads " + numf(used->parameter(k)) + ", set to " + numf(v[k]));
        sameOutput(env, *fresh, *used, 4, "after use and reset, with " + describe(p, v));
    }
}

// Pairs two units with reference units of the same rate and settings. The references process their
// blocks without a break, the others take turns; state shared between units, such as a static
// buffer, makes the results differ.
void checkIndependent(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    std::vector<float> v1 = randomSet(p, env.rng), v2 = randomSet(p, env.rng);
    // The pairs differ in rate and, below, in channel count and block lengths, so that shared
    // coefficients or history would not match by chance.
    auto u1 = makeUnit(env, 48000), u2 = makeUnit(env, 44100), r1 = makeUnit(env, 48000), r2 = makeUnit(env, 44100);
    if (!u1 || !u2 || !r1 || !r2) return;
    applySet(*u1, v1);
    applySet(*r1, v1);
    applySet(*u2, v2);
    applySet(*r2, v2);
    const int blocks = 16;
    std::vector<Buffers> in1(blocks), in2(blocks), ref1(blocks), ref2(blocks);
    for (int i = 0; i < blocks; ++i) {
        in1[i].layout(64 + env.rng.below(700), 2);
        fillInput(in1[i], env.rng, 0xFFFF, 1.0f, false);
        in2[i].layout(64 + env.rng.below(700), 1);
        fillInput(in2[i], env.rng, 0xFFFF, 1.0f, false);
        // Copied before processing, so each reference gets exactly the input of its partner and an
        // output block of its own.
        ref1[i] = in1[i];
        ref2[i] = in2[i];
    }
    // Alone first, then interleaved block by block.
    for (int i = 0; i < blocks; ++i) r1->process(ref1[i].input(), ref1[i].output(), ref1[i].frames, 2);
    for (int i = 0; i < blocks; ++i) r2->process(ref2[i].input(), ref2[i].output(), ref2[i].frames, 1);
    // Both units take the blocks in the same order as their references; the only change is the
    // other unit's block in between.
    for (int i = 0; i < blocks; ++i) {
        u1->process(in1[i].input(), in1[i].output(), in1[i].frames, 2);
        u2->process(in2[i].input(), in2[i].output(), in2[i].frames, 1);
    }
    for (int i = 0; i < blocks; ++i) {
        // The reference goes first into close, as the tolerance is taken from it. The first
        // difference ends the check, since the state after it is off and later samples would
        // differ as well.
        for (size_t k = 0; k < in1[i].samples(); ++k)
            if (!close(ref1[i].output()[k], in1[i].output()[k])) {
                env.fail("a unit processed between blocks of another gives " + num(in1[i].output()[k]) + " where alone it gives " +
                         num(ref1[i].output()[k]) + " (block " + std::to_string(i) + ", " + describe(p, v1) + ")");
                return;
            }
        for (size_t k = 0; k < in2[i].samples(); ++k)
            if (!close(ref2[i].output()[k], in2[i].output()[k])) {
                env.fail("a unit processed between blocks of another gives " + num(in2[i].output()[k]) + " where alone it gives " +
                         num(ref2[i].output()[k]) + " (block " + std::to_string(i) + ", " + describe(p, v2) + ")");
                return;
            }
    }
}

}  // namespace

// Returns the table in the order the checks are listed and run; it is built at the first call and
// lives until the process ends.
const std::vector<CheckDef> &allChecks() {
    // A row gives the id, the sentence, needsPlugin and the function. The two rows with false open
    // the file themselves through env.path; those with true go on to use env.plugin without
    // testing it for null, so the flag has to match what the function does.
    static const std::vector<CheckDef> checks = {
        {"library-loads-now", "The file loads with dlopen and RTLD_NOW: every symbol it needs resolves at once.", false,
         checkLoadsNow},
        {"entry-point-exported", "The library itself exports YULMGetDSPDescriptionEx under its plain, unmangled name.",
         false, checkEntryExported},
        {"entry-point-repeatable", "Two calls of the entry point give the same record and table, byte for byte.", true,
         checkEntryRepeatable},
        {"description-well-formed",
         "The record is well formed: terminated name, reserved words and link zero, size covering the base part, "
         "numParameters matching a table inside the library, the callbacks present.",
         true, checkDescription},
        {"parameters-well-formed",
         "Every descriptor has a terminated, unique name and label, a help text, finite min <= max and a default within them.",
         true, checkParameters},
        {"create-defaults", "A unit created at any rate reads each descriptor's default value.", true, checkCreateDefaults},
        {"parameter-text", "getParameter's text fits in 16 bytes and reads back as the value to the digits it shows.", true,
         checkParameterText},
        {"parameter-roundtrip", "A value set within the range reads back unchanged, before and after a block.", true,
         checkParameterRoundtrip},
        {"invalid-index-ignored", "Setting an index outside the table changes no parameter.", true, checkInvalidIndex},
        {"process-lengths",
         "Lengths 0, 1, odd and large, and lengths varying from call to call, write every output sample and nothing else.",
         true, checkLengths},
        {"process-rates",
         "Every rate of the level (8000 to 192000 Hz with 44056 from level 3, up to 384000 from level 8) gives "
         "finite, bounded output for noise.",
         true, checkRates},
        {"process-channels",
         "Channel counts 1 to 24 (32 from level 8) with the full mask: all written, positions 16 and up copied.", true,
         checkChannels},
        {"process-masks", "Random masks: channels the mask leaves out equal the input bit for bit (NaN payloads, -0.0).",
         true, checkMasks},
        {"buffer-guards", "Nothing is written before or after the output block, and the input buffer is left unchanged.",
         true, checkGuards},
        {"output-finite", "Noise in gives finite output at the defaults and at random settings.", true, checkFinite},
        {"parameter-extremes",
         "Boundary and random parameter values at every rate: output finite and bounded for noise, and dying away after it.",
         true, checkExtremes},
        {"parameter-automation", "A parameter change before every small block keeps the output written, finite and short of a blow-up (1e6).",
         true, checkAutomation},
        {"parameter-concurrent",
         "setParameter on a second thread while the first processes: neither side stalls, the output stays finite.",
         true,
         checkConcurrent},
        {"denormal-output", "Silence after noise, and subnormal-range input, never give subnormal output.", true,
         checkDenormalOutput},
        {"denormal-speed", "A block of subnormal-range input takes at most twice as long as one of normal input.", true,
         checkDenormalSpeed},
        {"no-allocation-in-read", "read makes no call to the C allocator or to the host's pool callbacks.", true,
         checkNoAllocation},
        {"no-lock-in-read", "read takes no mutex, read-write lock or semaphore.", true, checkNoLock},
        {"lifecycle-repeat",
         "Units created, used and destroyed many times, and one unit set, read, reset and run many times, stay correct "
         "and leave no allocation behind.",
         true, checkLifecycle},
        {"reset-restores", "After use, reset with the same settings makes a unit behave as a new one.", true, checkReset},
        {"units-independent", "Two units processed in turn give the same output as each processed alone.", true,
         checkIndependent},
    };
    return checks;
}

}  // namespace yulmtool
