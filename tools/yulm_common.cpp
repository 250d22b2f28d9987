// What every yulm command shares: the argument scanner, strict number and
// parameter parsing with messages that name the range, plug-in loading with
// the host's classified errors, number and JSON formatting, and the
// description printout with its measured latency (the lint notes come from
// yulm_description_rules.cpp).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "yulm_locate.h"
#include "yulm_tool.h"

namespace yulmtool {

// The codes are typed out by hand while the commands return the EXIT_ constants; a changed
// constant must be changed here too.
const char *const kExitCodeHelp =
    "exit status:\n"
    "  0  success\n"
    "  1  validate: at least one check failed\n"
    "  2  usage: bad option, unknown parameter, value out of range, bad number, mask or block size\n"
    "  3  the plug-in cannot be loaded, or a unit of it cannot be created\n"
    "  4  the input file cannot be read (apply --strict: it is shorter than its header declares)\n"
    "  5  the output file cannot be written (or the plot cannot be rendered)\n"
    "  6  processing produced non-finite output (NaN or infinity)\n"
    "  128+N  apply stopped by signal N (130 SIGINT, 143 SIGTERM); its output was not written\n";

// The argv pointer is stored and its words are not copied, so the array must outlive the scanner.
// Scanning starts at index first.
Args::Args(const char *command, int argc, char **argv, int first)
    : mCommand(command), mArgc(argc), mArgv(argv), mPos(first) {}

// A match consumes the word; a miss leaves the position alone, so the caller can try one name
// after another on the same word. After "--" nothing matches as a flag.
bool Args::flag(const char *longName, const char *shortName) {
    if (done() || mOptionsEnded) return false;
    const char *w = mArgv[mPos];
    if (std::strcmp(w, longName) == 0 || (shortName && std::strcmp(w, shortName) == 0)) {
        ++mPos;
        return true;
    }
    return false;
}

// Takes "--name=value", "--name value" or the short name followed by a value; the short name has
// no "=" form. The value is written when the function returns true.
bool Args::option(const char *longName, const char *shortName, std::string *value) {
    if (done() || mOptionsEnded) return false;
    const char *w = mArgv[mPos];
    size_t n = std::strlen(longName);
    // The "=" must follow the name directly, so "--rates=5" does not match "--rate". "--rate="
    // matches and gives an empty value, which is left to the caller's parser.
    if (std::strncmp(w, longName, n) == 0 && w[n] == '=') {
        *value = w + n + 1;
        ++mPos;
        return true;
    }
    if (std::strcmp(w, longName) == 0 || (shortName && std::strcmp(w, shortName) == 0)) {
        if (mPos + 1 >= mArgc) {
            // The word is remembered and not consumed. The false return looks like a miss to the
            // caller, and reject() later uses mMissing to tell the two apart.
            mFailed = true;
            mMissing = w;
            return false;
        }
        *value = mArgv[mPos + 1];
        // The next word is taken whatever it looks like, so a negative number such as "-3" works
        // as a value.
        mPos += 2;
        return true;
    }
    return false;
}

bool Args::positional(std::string *value) {
    if (done()) return false;
    const char *w = mArgv[mPos];
    // The first "--" is dropped and ends the options. The recursion goes one level deep at most,
    // since the flag is now set, and a second "--" comes back as an ordinary word.
    if (!mOptionsEnded && std::strcmp(w, "--") == 0) {
        mOptionsEnded = true;
        ++mPos;
        return positional(value);
    }
    // A lone "-" counts as positional, while "-5" or "-x" is left for the option functions unless
    // "--" came before.
    if (!mOptionsEnded && w[0] == '-' && w[1] != '\0') return false;
    *value = w;
    ++mPos;
    return true;
}

int Args::reject() {
    // The missing value is tested first: the option is still the current word, and the second
    // message would call a known option unknown.
    if (!mMissing.empty()) return fail(mCommand, EXIT_USAGE, "option " + mMissing + " needs a value");
    return fail(mCommand, EXIT_USAGE, std::string("unknown option '") + current() + "'");
}

// Returns the code it was given, so a command can print and leave in one statement. The pointer to
// --help is added for usage errors alone.
int fail(const char *command, int code, const std::string &message) {
    std::fprintf(stderr, "yulm %s: %s\n", command, message.c_str());
    if (code == EXIT_USAGE) std::fprintf(stderr, "(see 'yulm %s --help')\n", command);
    return code;
}

void note(const char *command, const std::string &message) {
    std::fprintf(stderr, "yulm %s: note: %s\n", command, message.c_str());
}

void warn(const char *command, const std::string &message) {
    std::fprintf(stderr, "yulm %s: warning: %s\n", command, message.c_str());
}

const char *const kNumberHelp = "Numbers are decimal, with an optional fraction and exponent: 800, 0.25, 2.5e3.\n";

namespace {

// [+-] (digits [. digits] | . digits) [(e|E) [+-] digits]
bool decimalWord(const std::string &t) {
    size_t i = 0, n = t.size();
    auto digits = [&]() {
        size_t start = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
        return i - start;
    };
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    size_t whole = digits(), fraction = 0;
    if (i < n && t[i] == '.') {
        ++i;
        fraction = digits();
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
    if (whole + fraction == 0) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == n;
}

}  // namespace

bool parseDouble(const std::string &text, double *out) {
    if (!decimalWord(text)) return false;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // reject a good number. An overflow such as 1e999 is refused, and *out stays untouched on
    // failure.
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parseFloat(const std::string &text, float *out) {
    double v;
    // The limit sits just below the largest float, about 3.4028e38, so the cast cannot overflow.
    // Tiny values are accepted and may round to zero.
    if (!parseDouble(text, &v) || std::fabs(v) > 3.4e38) return false;
    *out = static_cast<float>(v);
    return true;
}

bool parseLong(const std::string &text, long lo, long hi, long *out) {
    // Testing the first character refuses the leading blanks and the "+" that strtol would accept.
    // A lone "-" gets past it, but strtol then converts nothing and the end test rejects it. Both
    // lo and hi are allowed values.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parseMask(const std::string &text, unsigned short *out) {
    std::string t = text;
    // The prefix is optional and the digits are hexadecimal either way: "12" means 0x12, or 18. At
    // most four digits fit the 16-bit mask. A bare "0x" keeps its x and is refused below.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *out = static_cast<unsigned short>(std::strtoul(t.c_str(), nullptr, 16));
    return true;
}

const char *defaultPlugin() {
    // The search runs once, on the first call, and the static string keeps the returned pointer
    // valid afterwards.
    static const std::string found = findPlugin();
    return found.empty() ? kPluginFileName : found.c_str();
}

std::unique_ptr<yulmhost::Plugin> openPlugin(const char *command, const std::string &path, int *code) {
    std::string error;
    auto plugin = yulmhost::Plugin::load(path, &error);
    // *code is written on failure alone, so the caller has to test the returned pointer before
    // using it.
    if (!plugin) *code = fail(command, EXIT_PLUGIN, error);
    return plugin;
}

std::string parameterList(const yulmhost::Plugin &plugin) {
    std::string s;
    for (int i = 0; i < plugin.parameterCount(); ++i) {
        if (i) s += ", ";
        s += "\"" + printable(plugin.parameterName(i)) + "\" (" + std::to_string(i) + ")";
    }
    return s.empty() ? "none" : s;
}

bool checkRange(const char *command, const yulmhost::Plugin &plugin, int index, float value, bool force,
                bool offerForce) {
    const YULM_DSP_PARAMETERDESC *d = plugin.parameterDesc(index);
    // Both ends belong to the range. An index without a descriptor passes, as does anything under
    // force. A NaN fails both comparisons and is reported as outside.
    if (force || !d || (value >= d->min && value <= d->max)) return true;
    fail(command, EXIT_USAGE,
         "value " + numf(value) + " for \"" + printable(plugin.parameterName(index)) + "\" is outside its range " +
             numf(d->min) + " to " + numf(d->max) + (d->label[0] ? " " + plugin.parameterLabel(index) : "") +
             (offerForce ? " (--force passes it anyway)" : ""));
    return false;
}

bool parseSetting(const char *command, const yulmhost::Plugin &plugin, const std::string &arg, bool force,
                  ParamSetting *out) {
    // Splitting at the last "=" lets a parameter name contain one: "a=b=3" sets "a=b" to 3. An
    // empty name is refused here, and an empty value later by parseFloat.
    size_t eq = arg.rfind('=');
    if (eq == std::string::npos || eq == 0) {
        fail(command, EXIT_USAGE, "parameter setting '" + arg + "' is not NAME=VALUE");
        return false;
    }
    std::string key = arg.substr(0, eq), text = arg.substr(eq + 1);
    int index = plugin.findParameter(key);
    if (index < 0) {
        fail(command, EXIT_USAGE, "unknown parameter '" + key + "'; the plug-in has " + parameterList(plugin));
        return false;
    }
    float value;
    if (!parseFloat(text, &value)) {
        fail(command, EXIT_USAGE, "bad number '" + text + "' for \"" + plugin.parameterName(index) + "\"");
        return false;
    }
    if (!checkRange(command, plugin, index, value, force)) return false;
    // *out is filled after all the tests have passed, so a refused setting leaves it as it was.
    out->index = index;
    out->value = value;
    return true;
}

// Gives the fewest digits, from 6 upward, that read back as the same double; 17 digits are enough
// for any double. 0.1 stops at once as "0.1", while 1/3 needs 16 digits.
std::string num(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[40];
    for (int p = 6; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// The comparison is made as a float, where 9 digits suffice. 0.1f prints as "0.1", while num()
// would see the widened double and print 0.10000000149011612.
std::string numf(float v) {
    if (!std::isfinite(v)) return num(v);
    char buf[40];
    for (int p = 6; p <= 9; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    return buf;
}

// Four significant digits for messages, which do not read back to the same value: 0.123456 becomes
// 0.1235.
std::string approx(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

std::string jsonString(const std::string &s) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 128 up do not turn negative in the comparison and in the
    // %04x below.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes above 127 are taken as Latin-1: the records carry no encoding.
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// JSON has no spelling for NaN or infinity, so both become null.
std::string jsonNumber(double v) { return std::isfinite(v) ? num(v) : "null"; }

// Control bytes are shown as hex, a tab as \x09, so that a name cannot break the line or steer the
// terminal with them. Unlike jsonString, bytes from 0x80 up pass unchanged and a backslash is not
// doubled, so the result cannot be decoded reliably.
std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The monotonic clock does not jump when the system time is set. Its zero point is arbitrary, so
// just differences between two calls have a meaning.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

namespace {

// strnlen stops after 1024 bytes, which bounds the read when the text has no terminator. A null
// description gives an empty string.
std::string helpText(const YULM_DSP_PARAMETERDESC *d) {
    if (!d->description) return std::string();
    return std::string(d->description, strnlen(d->description, 1024));
}

}  // namespace

// Feeds one impulse through a new unit with no parameters set and returns the index of the first
// frame with output; 0 means it answers in the same frame. On -1 the reason is in *why, which is
// not written otherwise.
long measureLatency(yulmhost::Plugin &plugin, int rate, std::string *why) {
    YULM_STATUS st = STATUS_OK;
    auto unit = yulmhost::Unit::create(plugin, rate, &st);
    if (!unit) {
        *why = std::string("create failed: ") + yulmhost::statusName(st);
        return -1;
    }
    const unsigned block = 512;
    std::vector<float> in(block, 0.0f), out(block, 0.0f);
    in[0] = 1.0f;
    // Whole blocks are run, so the search may pass the one second a little: at 48000 Hz it covers
    // 94 blocks, or 48128 frames.
    for (long start = 0; start < rate; start += block) {
        unit->process(in.data(), out.data(), block, 1);
        // The impulse belongs to the first block alone; left in place it would repeat every 512
        // frames.
        in[0] = 0.0f;
        // The frame index continues over the blocks: the third block starts at 1024, so output at
        // i = 10 returns 1034.
        for (unsigned i = 0; i < block; ++i)
            if (!(std::fabs(out[i]) <= 1e-9f)) return start + i;  // NaN counts as output too
    }
    *why = "no output above -180 dBFS within " + std::to_string(rate) + " frames of an impulse at the defaults";
    return -1;
}

void printDescription(FILE *out, const yulmhost::Plugin &plugin) {
    const YULM_DSP_DESCRIPTION_EX &d = plugin.description();
    std::fprintf(out, "%s\n", printable(plugin.name()).c_str());
    std::fprintf(out, "  file:       %s\n", plugin.path().c_str());
    std::fprintf(out, "  version:    0x%08x\n", d.version);
    std::fprintf(out, "  type:       %d\n", d.type);
    // Both sizes are converted to int before the subtraction; unsigned arithmetic would wrap to a
    // huge number for a unit smaller than the base part.
    std::fprintf(out, "  unit size:  %u bytes (the host's base part %u, the effect's own fields %d)\n", d.size,
                 static_cast<unsigned>(sizeof(YULM::DSPUnitBase)),
                 static_cast<int>(d.size) - static_cast<int>(sizeof(YULM::DSPUnitBase)));
    int n = plugin.parameterCount();
    std::fprintf(out, "  parameters: %d\n", d.numParameters);
    if (n == 0) return;
    // Columns sized to their widest entry.
    std::vector<std::vector<std::string>> rows = {{"#", "name", "label", "min", "max", "default", "description"}};
    for (int i = 0; i < n; ++i) {
        const YULM_DSP_PARAMETERDESC *p = plugin.parameterDesc(i);
        // A null description prints "(none)", while an empty one leaves its cell blank.
        rows.push_back({std::to_string(i), printable(plugin.parameterName(i)), printable(plugin.parameterLabel(i)),
                        numf(p->min), numf(p->max), numf(p->defaultValue),
                        p->description ? printable(helpText(p)) : "(none)"});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (auto &r : rows)
        for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    for (auto &r : rows) {
        std::string line = "   ";
        for (size_t c = 0; c < r.size(); ++c) {
            line += " " + r[c];
            // Padding to the width plus one, and the space before the next cell, leave two blanks
            // between columns. The last column gets none, so lines do not end in padding. Widths
            // count bytes, so a multi-byte character shifts what follows it.
            if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 1, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

}  // namespace yulmtool
