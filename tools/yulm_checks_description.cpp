// Checks of the description record and the parameter table (the rules of
// yulm_description_rules.cpp, plus where the table lies), and of the
// parameter callbacks that read them back: defaults after create, the value
// text, round trips and indices outside the table.
#include "yulm_check_harness.h"

#include <dlfcn.h>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "yulm_check_support.h"
#include "yulm_description_rules.h"

namespace yulmtool {

using namespace checks;

namespace {

// Findings of the description rules: faults fail the check, the rest are notes.
void report(CheckEnv &env, const std::vector<Finding> &findings) {
    for (const Finding &f : findings) {
        if (f.severity == Severity::Fault) env.fail(f.text);
        else env.note(f.text);
    }
}

// Reports the findings on the record first, then asks the dynamic linker which loaded objects hold
// the first and last byte of the table. An empty table has no bytes to look up, so with n = 0 the
// second part is skipped.
void checkDescription(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    const YULM_DSP_DESCRIPTION_EX &d = p.description();
    report(env, recordFindings(p));
    // The table should lie in the library's image, numParameters rows of it.
    int n = p.parameterCount();
    if (n > 0) {
        Dl_info entry = {}, lo = {}, hi = {};
        void *sym = dlsym(p.library(), yulmhost::kEntryPointName);
        // The last byte of the last row, not the one after it: for a table that ends flush with
        // the image, the next address would already lie outside. With 3 rows of S bytes this is
        // offset 3 * S - 1.
        const char *end = reinterpret_cast<const char *>(d.paramDesc + n) - 1;
        // dladdr returns 0 for an address that belongs to no loaded object, such as a heap block.
        // That case ends as a note, not as a failure.
        if (dladdr(sym, &entry) && dladdr(d.paramDesc, &lo) && dladdr(end, &hi)) {
            // dli_fbase is the load address of the object holding the byte, so equal bases mean
            // the same image as the entry point. Only the two ends of the table are compared.
            if (lo.dli_fbase != entry.dli_fbase || hi.dli_fbase != entry.dli_fbase)
                env.fail("the " + std::to_string(n) + " rows of the parameter table do not lie inside the plug-in's image");
        } else {
            env.note("the parameter table is not in the plug-in's static data; its length cannot be checked");
        }
    }
}

void checkParameters(CheckEnv &env) { report(env, parameterFindings(*env.plugin)); }

void checkCreateDefaults(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    for (int rate : env.plan.rates) {
        auto u = makeUnit(env, rate);
        if (!u) continue;
        for (int i = 0; i < p.parameterCount(); ++i) {
            // The slot starts with a marker pattern, so a getParameter that returns STATUS_OK
            // without storing anything shows up as a mismatch instead of passing on a leftover
            // value.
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

// Tries seven values per parameter: the default, both ends of the range and four random ones. The
// number at the start of each text is compared with the value returned by the same getParameter
// call, not with the value that was set.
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
            // The fill is not zero, so an untouched byte cannot pass for the terminator, and a
            // changed byte after the first 16 can be seen. The buffer is larger than the 16 bytes
            // allowed so that such writes land inside it.
            std::memset(text, 0x5A, sizeof text);
            float v = 0;
            u->getParameter(i, &v, text);
            std::string who = "\"" + p.parameterName(i) + "\" = " + numf(value);
            // The terminator counts toward the 16 bytes, which leaves at most 15 characters of
            // text.
            const void *nul = std::memchr(text, 0, 16);
            size_t past = 0;
            // Counts the bytes from 16 on that lost the fill: a callback that clears 32 bytes
            // gives past = 16.
            for (size_t k = 16; k < sizeof text; ++k) past += static_cast<unsigned char>(text[k]) != 0x5A;
            if (!nul) {
                env.fail(who + ": the text is not terminated within 16 bytes");
                continue;
            }
            if (past) env.fail(who + ": getParameter wrote " + std::to_string(past) + " bytes beyond the first 16");
            std::string t(text);
            char *end = nullptr;
            double parsed = std::strtod(t.c_str(), &end);
            // strtod leaves end at the start when it converts nothing. Whatever follows the
            // number, such as a unit, is accepted.
            if (end == t.c_str()) {
                env.fail(who + ": the text \"" + printable(t) + "\" does not start with a number");
                continue;
            }
            // The tolerance follows the digits the text shows.
            std::string numeral(t.c_str(), static_cast<size_t>(end - t.c_str()));
            size_t dot = numeral.find('.');
            int decimals = 0;
            if (dot != std::string::npos && numeral.find_first_of("eE") == std::string::npos)
                decimals = static_cast<int>(numeral.size() - dot - 1);
            // A plain numeral may be off by half a unit of its last digit, plus a little for
            // rounding. "-6.0" has 4 characters with the dot at 2, so decimals = 1 and the
            // tolerance is about 0.05: a value of -6.04 agrees, -6.06 does not. With an exponent
            // the digit count says nothing about absolute size, so a relative tolerance is used.
            double tol = numeral.find_first_of("eE") != std::string::npos
                             ? 1e-5 * std::fabs(static_cast<double>(v))
                             : 0.5001 * std::pow(10.0, -decimals) + 1e-7 * std::fabs(static_cast<double>(v));
            if (std::fabs(parsed - static_cast<double>(v)) > tol)
                env.fail(who + ": the text \"" + printable(t) + "\" does not agree with the value " + numf(v));
        }
    }
}

void checkParameterRoundtrip(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    Buffers b;
    b.layout(64, 2);
    // The expected value of every parameter, not just the one being set, so a set that disturbs
    // another row is found too.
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
            // Pass 0 reads straight after the set and then runs a block; pass 1 reads again to see
            // whether processing changed a parameter.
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

// Only a changed parameter is a failure here. The status returned for a bad index is not looked
// at, and writes by getParameter are just noted.
void checkInvalidIndex(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    int n = p.parameterCount();
    std::vector<float> before = defaults(p);
    // n is the first index past the table, so with 5 parameters the near misses are -1, 5 and 6.
    // The two extremes catch index tests that go wrong by overflow or by a missing sign check.
    const int indices[] = {-1, n, n + 1, 1000, INT_MIN, INT_MAX};
    for (int idx : indices) {
        u->setParameter(idx, 12345.0f);
        for (int j = 0; j < n; ++j)
            if (!sameBits(u->parameter(j), before[j]))
                env.fail("setParameter(" + std::to_string(idx) + ", 12345) changed \"" + p.parameterName(j) + "\" to " +
                         numf(u->parameter(j)));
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

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The flag is true in each row because these checks dereference env.plugin; the
// library checks that load the file themselves have false.
const std::vector<CheckDef> &descriptionChecks() {
    static const std::vector<CheckDef> rows = {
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
    };
    return rows;
}

}  // namespace yulmtool
