// Shared parts of the yulm tool: exit codes, the argument scanner, number and
// parameter parsing, messages, JSON text and the description printout with
// its lint notes (the validator's allocation/lock watch is our hosts' own,
// yulm_watch.h). Each command lives in its own file and returns one of the
// exit codes below.
#ifndef YULM_TOOL_H
#define YULM_TOOL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "yulm_host.h"

namespace yulmtool {

// Exit codes, one per kind of failure; documented in `yulm --help`.
enum ExitCode {
    EXIT_OK = 0,
    EXIT_CHECKS_FAILED = 1,  // validate: at least one check failed
    EXIT_USAGE = 2,          // bad option, unknown parameter, value out of range, bad number/mask/block
    EXIT_PLUGIN = 3,         // the plug-in cannot be loaded or a unit cannot be created
    EXIT_INPUT = 4,          // the input cannot be read
    EXIT_OUTPUT = 5,         // the output cannot be written or rendered
    EXIT_NONFINITE = 6,      // processing produced NaN or infinite samples
};

extern const char *const kExitCodeHelp;

int cmdInfo(int argc, char **argv);
int cmdApply(int argc, char **argv);
int cmdDemo(int argc, char **argv);
int cmdResponse(int argc, char **argv);
int cmdValidate(int argc, char **argv);

// Walks a command's arguments: options may come before, between or after the
// positional ones; "--name=value" and "--name value" both work; "--" ends
// the options.
class Args {
public:
    Args(const char *command, int argc, char **argv, int first);
    bool done() const { return mPos >= mArgc; }
    bool flag(const char *longName, const char *shortName = nullptr);
    // True when the current word is this option; its value goes to *value.
    // A missing value is a usage error (see failed()).
    bool option(const char *longName, const char *shortName, std::string *value);
    bool positional(std::string *value);
    const char *current() const { return mPos < mArgc ? mArgv[mPos] : ""; }
    bool failed() const { return mFailed; }
    // Prints the error for the current word (or a missing value); returns EXIT_USAGE.
    int reject();

private:
    const char *mCommand;
    int mArgc;
    char **mArgv;
    int mPos;
    bool mOptionsEnded = false;
    bool mFailed = false;
    std::string mMissing;
};

// "yulm CMD: MSG" on stderr, with a hint to --help for usage errors; returns code.
int fail(const char *command, int code, const std::string &message);
void note(const char *command, const std::string &message);
// "yulm CMD: warning: MSG": the run goes on, but its result is not all that was asked.
void warn(const char *command, const std::string &message);
// The one text of each system error in every message: our host's, which
// words the errors of a plug-in file with it.
using yulmhost::systemError;

// Strict parsing: the whole word must be the number. Real numbers are
// decimal: an optional sign, digits with an optional fraction, an optional
// exponent ("800", "-0.5", ".25", "2.5e3"); no hex, inf or nan.
extern const char *const kNumberHelp;
bool parseDouble(const std::string &text, double *out);
bool parseFloat(const std::string &text, float *out);
bool parseLong(const std::string &text, long lo, long hi, long *out);
bool parseMask(const std::string &text, unsigned short *out);

// Loads a plug-in or prints why not (exit code EXIT_PLUGIN in *code).
std::unique_ptr<yulmhost::Plugin> openPlugin(const char *command, const std::string &path, int *code);
// The plug-in the lookup finds (yulm_locate.h); its bare file name when none.
const char *defaultPlugin();

// NAME=VALUE with NAME a parameter name or index. Range-checked unless force.
struct ParamSetting {
    int index;
    float value;
};
bool parseSetting(const char *command, const yulmhost::Plugin &plugin, const std::string &arg, bool force,
                  ParamSetting *out);
// The list of parameter names for messages: "Cutoff freq" (0), "Resonance" (1).
std::string parameterList(const yulmhost::Plugin &plugin);
// Checks value against parameter index's range; on failure prints why (with a
// hint to --force where the command has one) and returns false.
bool checkRange(const char *command, const yulmhost::Plugin &plugin, int index, float value, bool force,
                bool offerForce = true);

// Numbers as short as round-trips allow ("5000", "0.1", "1e-20").
std::string num(double v);
std::string numf(float v);
std::string approx(double v);  // four significant digits, for measured values
std::string jsonString(const std::string &s);
std::string jsonNumber(double v);  // null for NaN and infinities
std::string printable(const std::string &s);  // control bytes as \xNN

// Description printout shared by info and demo.
void printDescription(FILE *out, const yulmhost::Plugin &plugin);
// Lint-style notes about the description, never failures: every finding of
// the description rules (yulm_description_rules.h), in their words.
std::vector<std::string> lintNotes(const yulmhost::Plugin &plugin);
// Frames from an impulse in to the first output above -180 dBFS; -1 when none
// shows within a second. Runs a unit at rate with the defaults.
long measureLatency(yulmhost::Plugin &plugin, int rate, std::string *why);

// Seconds on the monotonic clock.
double now();

// xorshift32, the same on both builds.
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed ? seed : 0x9E3779B9u) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    double uniform() { return (next() >> 8) * (1.0 / 16777216.0); }
    float noise() { return static_cast<float>(uniform() * 2.0 - 1.0); }
};

}  // namespace yulmtool

#endif
