// The validator's harness: the plan of each level, the environment a check
// runs in and its report lines to the runner, and the list of every family's
// checks in their fixed order (ids and order are what --list prints and
// scripts rely on).
#include "yulm_check_harness.h"

#include <algorithm>
#include <cmath>

#include "yulm_isolate.h"

namespace yulmtool {

Plan planFor(int level) {
    Plan p;
    // Repetitions grow with the level, steeply above the default (level 10
    // runs some 240 times the repetitions of level 5); durations grow too,
    // within caps that keep each check far inside its timeout.
    const int r = level <= 5 ? level : 5 * static_cast<int>(std::pow(3.0, level - 5));
    if (level <= 2) p.rates = {44100, 48000};
    else p.rates = {8000, 22050, 32000, 44056, 44100, 48000, 96000, 192000};
    if (level >= 8) {
        p.rates.insert(p.rates.begin() + 1, 11025);
        p.rates.push_back(88200);
        p.rates.push_back(384000);
    }
    p.lengths = {0, 1, 2, 3, 7, 31, 64, 333, 512, 4096};
    if (level >= 3) p.lengths.push_back(65536);
    if (level >= 8) p.lengths.push_back(1u << 20);
    p.maxChannels = level >= 8 ? 32 : 24;
    p.varyingCalls = 40 * r;
    p.randomMasks = 16 * r;
    p.randomCombos = 2 * std::min(r, 100);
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

CheckEnv::CheckEnv(std::string path_, int level_, uint32_t seed, int fd)
    : path(std::move(path_)), level(level_), plan(planFor(level_)), rng(seed), mFd(fd) {}

CheckEnv::~CheckEnv() = default;

void CheckEnv::send(char kind, const std::string &message) {
    std::string line(1, kind);
    line += ' ';
    for (char c : message) line += c == '\n' ? ' ' : c;
    line += '\n';
    writeAll(mFd, line);
}

void CheckEnv::fail(const std::string &message) {
    if (++mFailures <= 8) send('F', message);
}
void CheckEnv::note(const std::string &message) { send('N', message); }
void CheckEnv::skip(const std::string &reason) { send('S', reason); }
void CheckEnv::finish() {
    if (mFailures > 8) send('F', "... and " + std::to_string(mFailures - 8) + " more failures not shown");
}

const std::vector<CheckDef> &allChecks() {
    static const std::vector<CheckDef> checks = [] {
        std::vector<CheckDef> all;
        for (const std::vector<CheckDef> *family : {&libraryChecks(), &descriptionChecks(), &processingChecks(),
                                                    &numericsChecks(), &realtimeChecks(), &lifecycleChecks()})
            all.insert(all.end(), family->begin(), family->end());
        return all;
    }();
    return checks;
}

}  // namespace yulmtool
