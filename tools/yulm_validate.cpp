// yulm validate: runs the named checks against a plug-in, each in a child
// process with a deadline, so a crash or a hang is reported under the check's
// id and the run goes on. Every failing check is listed; the exit status is 0
// only when none failed. The seed is printed and can be set, and each check
// draws from its own stream of it, so one check repeats alone.
#include <regex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "yulm_check_harness.h"
#include "yulm_isolate.h"
#include "yulm_locate.h"
#include "yulm_tool.h"

namespace yulmtool {

namespace {

// Options are read first, then a plug-in is picked and the check table is filtered down to a list
// of pointers. One child process tries to load the plug-in, and its answer decides whether the
// checks that need it run or are skipped. Each check then runs in its own child, which sends back
// lines of text and an exit status. The parent turns these into a Result, counts it, and prints it
// at once or keeps it for the JSON document. The exit code comes last, from the load attempt and
// the count of failures.
const char *const kCmd = "validate";

// The ranges and defaults in this text are written out again in cmdValidate (level 5 of 1 to 10,
// timeout 1 to 86400, 30 seconds as the base), so a change to one needs the other.
const char *const kHelp =
    "usage: yulm validate [PLUGIN] [options]\n"
    "\n"
    "Runs named checks against PLUGIN, each in a child process with a timeout: a crash or a hang is\n"
    "reported with the check's id and the run goes on. All failing checks are listed. The summary line\n"
    "reads \"validate: N checks, N ok, N failed\" (and \", N skipped\" when some could not run).\n"
    "\n"
    "options:\n"
    "  --plugin FILE    the plug-in to use (as the PLUGIN operand)\n"
    "  --level N        1 to 10: how many rates, sizes and repetitions run (default 5, under a minute;\n"
    "                   10 is the soak)\n"
    "  --seed N         the seed of the random cases, 0 to 4294967295 (default: from the clock;\n"
    "                   always printed)\n"
    "  --include RE     only checks whose id matches the extended regular expression RE\n"
    "  --exclude RE     leave out checks whose id matches RE\n"
    "  --timeout S      seconds each check may take, 1 to 86400 (default 30, more at levels above 5)\n"
    "  --json           one JSON document on stdout instead of the text report\n"
    "  --list           list the checks with what each asserts, and stop\n"
    "  -v, --verbose    let the checks' children write to the terminal\n"
    "\n"
    "A check passes, fails, crashes (a signal in its child: counted as failed), times out (counted as\n"
    "failed) or is skipped (it cannot run here, e.g. the plug-in does not load).\n"
    "\n";

// The parent's record of one check. check points into the table from allChecks() and is not owned.
// seconds stays 0 for a check skipped without starting a child.
struct Result {
    const CheckDef *check;
    std::string status;  // ok, failed, crashed, timeout, skipped
    std::vector<std::string> failures, notes, skips;
    double seconds = 0;
};

// Each check gets its own stream: the same seed repeats a check alone.
uint32_t checkSeed(uint32_t seed, const char *id) {
    // 32-bit FNV-1a over the id, XORed with the run's seed. The stream depends only on seed and
    // id, so filters and table order do not change it, but renaming a check does. The cast keeps
    // bytes above 127 from being sign-extended into the hash.
    uint32_t h = 2166136261u;
    for (const char *p = id; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return seed ^ h;
}

// Sorts a child's output into r by the first letter of each line: F failure, N note, S skip; other
// lines are dropped. The second character is a separator and is not checked, so "F too loud" adds
// "too loud" to failures. A last line without a newline still counts, which keeps what a child
// wrote just before it died.
void parseReport(const std::string &text, Result *r) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        // substr(2) throws on a line shorter than two characters, so such lines must go first. A
        // line of exactly two gives an empty body.
        if (line.size() < 2) continue;
        std::string body = line.substr(2);
        if (line[0] == 'F') r->failures.push_back(body);
        else if (line[0] == 'N') r->notes.push_back(body);
        else if (line[0] == 'S') r->skips.push_back(body);
    }
}

// The match is unanchored: RE may hit any part of the id, and only ^ and $ tie it to the whole.
bool matches(const regex_t *re, const char *id) { return regexec(re, id, 0, nullptr, 0) == 0; }

}  // namespace

int cmdValidate(int argc, char **argv) {
    Args args(kCmd, argc, argv, 2);
    std::string pluginFlag, pluginPath;
    std::vector<std::string> positional;
    std::string v, include, exclude;
    // A timeout of 0 means none was given; the option itself accepts only 1 and up.
    long level = 5, timeout = 0;
    // -1 means no --seed was given. The wider type holds that mark beside the full range up to
    // 4294967295.
    long long seedValue = -1;
    bool json = false, list = false, verbose = false;
    while (!args.done()) {
        if (args.flag("--help", "-h")) {
            std::fputs(kHelp, stdout);
            std::fputs(kPluginLookupHelp, stdout);
            std::fputs("\n", stdout);
            std::fputs(kExitCodeHelp, stdout);
            return EXIT_OK;
        } else if (args.option("--level", nullptr, &v)) {
            if (!parseLong(v, 1, 10, &level)) return fail(kCmd, EXIT_USAGE, "bad level '" + v + "': 1 to 10");
        } else if (args.option("--seed", nullptr, &v)) {
            char *end = nullptr;
            errno = 0;
            unsigned long long u = std::strtoull(v.c_str(), &end, 0);
            // strtoull wraps a negative number instead of refusing it, hence the test for '-'. An
            // empty word would parse as 0 with *end at the terminator, so it needs its own test,
            // and errno catches overflow. Base 0 also takes hex and octal: "0x10" is 16 and "010"
            // is 8.
            if (v.empty() || v[0] == '-' || *end || errno || u > 0xFFFFFFFFull)
                return fail(kCmd, EXIT_USAGE, "bad seed '" + v + "': 0 to 4294967295");
            seedValue = static_cast<long long>(u);
        } else if (args.option("--include", nullptr, &v)) {
            include = v;
        } else if (args.option("--exclude", nullptr, &v)) {
            exclude = v;
        } else if (args.option("--timeout", nullptr, &v)) {
            if (!parseLong(v, 1, 86400, &timeout)) return fail(kCmd, EXIT_USAGE, "bad timeout '" + v + "': seconds");
        } else if (args.flag("--json")) {
            json = true;
        } else if (args.flag("--list")) {
            list = true;
        } else if (args.flag("--verbose", "-v")) {
            verbose = true;
        } else if (args.option("--plugin", nullptr, &pluginFlag)) {
        } else if (args.positional(&v)) {
            positional.push_back(v);
        } else {
            return args.reject();
        }
    }
    const std::vector<CheckDef> &checks = allChecks();
    // Answered before a plug-in is looked for, so the list works without one.
    if (list) {
        for (const CheckDef &c : checks) std::printf("%-26s %s\n", c.id, c.what);
        return EXIT_OK;
    }
    // Nonzero is an exit code to pass on; 0 means pluginPath is set.
    if (int picked = pickPlugin(kCmd, &positional, 0, "", pluginFlag, &pluginPath)) return picked;
    const std::string path = pluginPath;

    // Each is compiled only when its option was given, so every later use, regfree included, must
    // sit behind the same empty() test.
    regex_t inRe, exRe;
    if (!include.empty() && regcomp(&inRe, include.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return fail(kCmd, EXIT_USAGE, "bad --include expression '" + include + "'");
    if (!exclude.empty() && regcomp(&exRe, exclude.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return fail(kCmd, EXIT_USAGE, "bad --exclude expression '" + exclude + "'");
    std::vector<const CheckDef *> chosen;
    // Exclusion wins: an id that matches both expressions is left out.
    for (const CheckDef &c : checks)
        if ((include.empty() || matches(&inRe, c.id)) && (exclude.empty() || !matches(&exRe, c.id))) chosen.push_back(&c);
    if (!include.empty()) regfree(&inRe);
    if (!exclude.empty()) regfree(&exRe);
    if (chosen.empty()) return fail(kCmd, EXIT_USAGE, "no check matches (see 'yulm validate --list')");

    // The process id is mixed in so that runs started within the same second tend to get different
    // seeds.
    uint32_t seed = seedValue >= 0 ? static_cast<uint32_t>(seedValue)
                                   : static_cast<uint32_t>(std::time(nullptr)) ^ (static_cast<uint32_t>(getpid()) << 16);
    // An explicit timeout replaces the scaling. Otherwise levels 1 to 5 get 30 s, level 6 gets 60
    // s and level 10 gets 180 s.
    double limit = timeout > 0 ? static_cast<double>(timeout) : 30.0 * (level > 5 ? level - 4 : 1);
    if (!json)
        std::printf("validate: %s, level %ld, seed %u (repeat with --seed %u)\n", path.c_str(), level, seed, seed);

    // Can the plug-in be loaded at all? Asked in a child, like everything
    // that runs plug-in code; the checks that need a unit wait on the answer.
    std::string gateFailure;
    ChildResult gate = runInChild(
        [&](int fd) {
            std::string error;
            auto p = yulmhost::Plugin::load(path, &error);
            if (!p) writeAll(fd, error);
            return p ? 0 : 1;
        },
        limit, !verbose);
    // kind is tested before code, since an exit code only means something for a child that exited.
    // gateFailure left empty is the sign that the plug-in loads.
    if (gate.kind == ChildResult::Signaled) gateFailure = "loading the plug-in crashed: " + signalName(gate.signal);
    else if (gate.kind == ChildResult::TimedOut) gateFailure = "loading the plug-in did not finish";
    else if (gate.kind != ChildResult::Exited || gate.code != 0) gateFailure = gate.output.empty() ? "the plug-in does not load" : gate.output;

    std::vector<Result> results;
    int ok = 0, failed = 0, skipped = 0;
    std::string lastSkip;  // a reason shared by a run of skipped checks is printed once
    for (const CheckDef *c : chosen) {
        Result r;
        r.check = c;
        // Checks that do not need the plug-in still run when it fails to load.
        if (c->needsPlugin && !gateFailure.empty()) {
            r.status = "skipped";
            r.skips.push_back("the plug-in does not load: " + gateFailure);
        } else {
            ChildResult cr = runInChild(
                [&](int fd) {
                    // env lives in the child, so its failure count is lost with it; the parent
                    // learns only what went through fd and the exit status.
                    CheckEnv env(path, static_cast<int>(level), checkSeed(seed, c->id), fd);
                    if (c->needsPlugin) {
                        std::string error;
                        // Loaded afresh for each check: the gate's copy existed only in its own
                        // child.
                        env.plugin = yulmhost::Plugin::load(path, &error);
                        if (!env.plugin) {
                            env.fail(error);
                            return 1;
                        }
                    }
                    c->run(env);
                    env.finish();
                    return env.failures() ? 1 : 0;
                },
                limit, !verbose);
            // Parsed before the verdict, so failures reported ahead of a crash or timeout are kept
            // and the cause is appended after them.
            parseReport(cr.output, &r);
            r.seconds = cr.seconds;
            if (cr.kind == ChildResult::Signaled) {
                r.status = "crashed";
                r.failures.push_back("crashed: " + signalName(cr.signal));
            } else if (cr.kind == ChildResult::TimedOut) {
                r.status = "timeout";
                r.failures.push_back("did not finish within " + num(limit) + " s (a hang?); stopped");
            } else if (cr.kind == ChildResult::ForkFailed) {
                r.status = "failed";
                // Either sign is enough: a reported failure with exit status 0, or a nonzero
                // status with no failure line, which then gets a message of its own. Standing
                // ahead of the skip test, it makes a check that both fails and skips count as
                // failed.
                r.failures.push_back("could not start the check: " + cr.output);
            } else if (!r.failures.empty() || cr.code != 0) {
                r.status = "failed";
                if (r.failures.empty()) r.failures.push_back("the check's process exited with " + std::to_string(cr.code));
            } else if (!r.skips.empty()) {
                r.status = "skipped";
            } else {
                r.status = "ok";
            }
        }
        // Crashes and timeouts fall into the last branch and count as failed.
        if (r.status == "ok") ++ok;
        else if (r.status == "skipped") ++skipped;
        else ++failed;
        if (!json) {
            std::string tag = r.status == "ok" ? "ok" : r.status == "skipped" ? "skipped" : r.status == "failed" ? "FAILED" : r.status == "crashed" ? "CRASHED" : "TIMEOUT";
            std::printf("  %-8s %-26s %6.2f s\n", tag.c_str(), c->id, r.seconds);
            for (const std::string &m : r.failures) std::printf("           %s\n", m.c_str());
            for (const std::string &m : r.skips)
                if (m != lastSkip) std::printf("           skipped: %s\n", m.c_str());
            // Set after printing, so each reason is compared with the previous check's last one.
            // Three checks in a row skipped for one reason print it once; a check without skips
            // between them clears it, and it prints again.
            lastSkip = r.skips.empty() ? "" : r.skips.back();
            for (const std::string &m : r.notes) std::printf("           note: %s\n", m.c_str());
            // Shows each result as it comes, even when stdout is a pipe or a file.
            std::fflush(stdout);
        }
        results.push_back(std::move(r));
    }

    std::string failedIds;
    for (const Result &r : results)
        if (r.status != "ok" && r.status != "skipped") failedIds += (failedIds.empty() ? "" : ", ") + std::string(r.check->id);
    if (json) {
        std::printf("{\n  \"plugin\": %s,\n  \"level\": %ld,\n  \"seed\": %u,\n  \"timeout_seconds\": %s,\n  \"checks\": [",
                    jsonString(path).c_str(), level, seed, num(limit).c_str());
        for (size_t i = 0; i < results.size(); ++i) {
            const Result &r = results[i];
            auto array = [](const std::vector<std::string> &xs) {
                std::string s = "[";
                for (size_t k = 0; k < xs.size(); ++k) s += (k ? ", " : "") + jsonString(xs[k]);
                return s + "]";
            };
            // The comma leads every object but the first, so none trails the last.
            std::printf("%s\n    {\"id\": %s, \"asserts\": %s, \"result\": %s, \"seconds\": %.3f, \"failures\": %s, "
                        "\"notes\": %s, \"skipped\": %s}",
                        i ? "," : "", jsonString(r.check->id).c_str(), jsonString(r.check->what).c_str(),
                        jsonString(r.status).c_str(), r.seconds, array(r.failures).c_str(), array(r.notes).c_str(),
                        array(r.skips).c_str());
        }
        std::printf("\n  ],\n  \"summary\": {\"checks\": %zu, \"ok\": %d, \"failed\": %d, \"skipped\": %d}\n}\n",
                    results.size(), ok, failed, skipped);
    } else {
        if (!failedIds.empty()) std::printf("failed checks: %s\n", failedIds.c_str());
        std::printf("validate: %zu checks, %d ok, %d failed", results.size(), ok, failed);
        if (skipped) std::printf(", %d skipped", skipped);
        std::printf(" (seed %u)\n", seed);
    }
    // A file that does not load is reported with the checks that say why,
    // and exits 3 as every command does. A crash while loading is a finding.
    if (gate.kind == ChildResult::Exited && gate.code != 0) return fail(kCmd, EXIT_PLUGIN, gateFailure);
    return failed ? EXIT_CHECKS_FAILED : EXIT_OK;
}

}  // namespace yulmtool
