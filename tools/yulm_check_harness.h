// The validator's check harness: what a check sees (the plan of its level, a
// seeded generator, the loaded plug-in, the report channel) and the rows that
// name the checks. Each check runs in a child process of its own (see
// yulm_validate.cpp), reports through a pipe and never throws: a crash or a
// hang of plug-in code is the runner's to report. Ids are stable kebab-case
// names that scripts may rely on.
#ifndef YULM_CHECK_HARNESS_H
#define YULM_CHECK_HARNESS_H

#include <memory>
#include <string>
#include <vector>

#include "yulm_tool.h"

namespace yulmtool {

// How much each level runs: rates, sizes, repetitions.
struct Plan {
    std::vector<int> rates;
    std::vector<unsigned> lengths;
    int maxChannels;
    int varyingCalls;
    int randomMasks;
    int randomCombos;
    int gridPoints;
    double noiseSeconds;
    double automationSeconds;
    double silenceSeconds;
    int lifecycleUnits;
    int repeatCalls;
    int concurrentBlocks;
    int timingRounds;
};
Plan planFor(int level);

// What a check sees. Messages go to the runner as they are made, so those
// written before a crash are kept.
class CheckEnv {
public:
    CheckEnv(std::string path, int level, uint32_t seed, int fd);
    ~CheckEnv();

    const std::string path;
    const int level;
    const Plan plan;
    Rng rng;
    std::unique_ptr<yulmhost::Plugin> plugin;  // loaded before a check that needs it

    void fail(const std::string &message);
    void note(const std::string &message);
    void skip(const std::string &reason);
    int failures() const { return mFailures; }
    // Enough failures shown: checks stop early instead of repeating one fault.
    bool enough() const { return mFailures >= 8; }
    void finish();  // reports how many failures were not shown

private:
    void send(char kind, const std::string &message);
    int mFd;
    int mFailures = 0;
};

// One row per check, kept beside the check's function in its family's file.
struct CheckDef {
    const char *id;
    const char *what;  // one sentence: what the check asserts
    bool needsPlugin;  // false: the check loads the file itself
    void (*run)(CheckEnv &env);
};

// The families, each in tools/yulm_checks_<family>.cpp, in run order.
const std::vector<CheckDef> &libraryChecks();
const std::vector<CheckDef> &descriptionChecks();
const std::vector<CheckDef> &processingChecks();
const std::vector<CheckDef> &numericsChecks();
const std::vector<CheckDef> &realtimeChecks();
const std::vector<CheckDef> &lifecycleChecks();
// Every family's rows in that order.
const std::vector<CheckDef> &allChecks();

}  // namespace yulmtool

#endif
