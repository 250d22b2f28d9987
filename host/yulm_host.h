// Our host: loads an effect plug-in through its binary interface only (dlopen,
// the entry point by name, the description record and its callbacks), owns the
// process-wide Global record with its memory pool, and drives units of the
// effect. Tests, benchmarks and the yulm tool share it.
//
// One Host per process (Host::instance): the library's gGlobal is process-wide
// and every unit must carry the same Global record.
#ifndef YULM_HOST_H
#define YULM_HOST_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "yulm_memory.h"
#include "yulm_plugin.h"

namespace yulmhost {

// A loaded plug-in file. Unloaded when destroyed; units must be gone first.
class Plugin {
public:
    // Null with *error set when the file is missing, is not a loadable library
    // for this architecture, or lacks the entry point. bindNow selects RTLD_NOW.
    static std::unique_ptr<Plugin> load(const std::string &path, std::string *error, bool bindNow = true);
    ~Plugin();

    const YULM_DSP_DESCRIPTION_EX &description() const { return *mDescription; }
    // The entry point again (the record it returns, in place).
    YULM_DSP_DESCRIPTION_EX *callEntry() const;
    const std::string &path() const { return mPath; }
    void *library() const { return mLibrary; }
    // Index of the parameter with this name, or of "N" given as a number; -1 if none.
    int findParameter(const std::string &nameOrIndex) const;

private:
    Plugin() = default;
    void *mLibrary = nullptr;
    YULM_DSP_DESCRIPTION_EX *(*mEntry)() = nullptr;
    YULM_DSP_DESCRIPTION_EX *mDescription = nullptr;
    std::string mPath;
};

// The process's host state: the Global record and its pool. The pool is built
// by the plug-in's own exported MemPool constructor when the plug-in has one,
// and served by the host's counting callbacks.
class Host {
public:
    static Host &instance();

    YULM::Global *global() { return &mGlobal; }
    // Binds the process-wide pool to the first plug-in that exports MemPool.
    void attach(const Plugin &plugin);

    // Counts of the pool callbacks (every library allocation passes there).
    std::atomic<long> allocCalls{0}, reallocCalls{0}, freeCalls{0};

private:
    Host();
    YULM::Global mGlobal{};
    alignas(16) unsigned char mPoolStorage[sizeof(YULM::MemPool)] = {};
    bool mPoolReady = false;
};

// One unit of an effect: the host's base part, then the effect's own fields.
class Unit {
public:
    // Allocates description().size bytes (16-aligned), sets up the base part,
    // copies the description and calls create. Null on failure, with the
    // create result in *status.
    static std::unique_ptr<Unit> create(Plugin &plugin, int rate, YULM_STATUS *status = nullptr,
                                        unsigned short mask = 0xFFFF);
    ~Unit();

    YULM_STATUS setParameter(int index, float value);
    YULM_STATUS getParameter(int index, float *value, char *text = nullptr);
    float parameter(int index);
    void setChannelMask(unsigned short mask) { mBase->mDSPState.channelMask = mask; }
    unsigned short channelMask() const { return mBase->mDSPState.channelMask; }
    void setRate(int rate) { mSystem.mOutputRate = rate; }
    int rate() const { return mSystem.mOutputRate; }

    // One block: length frames of channels interleaved samples.
    YULM_STATUS process(const float *in, float *out, unsigned int length, int channels);
    YULM_STATUS reset();

    YULM::DSPUnitBase *base() { return mBase; }
    YULM_DSP_STATE *state() { return &mBase->mDSPState; }
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(mBase); }
    unsigned int size() const { return mSize; }
    const Plugin &plugin() const { return *mPlugin; }

private:
    Unit() = default;
    Plugin *mPlugin = nullptr;
    YULM::DSPUnitBase *mBase = nullptr;
    YULM::SystemI mSystem{};
    unsigned int mSize = 0;
};

// Text of a status code, for messages.
const char *statusName(YULM_STATUS status);

}  // namespace yulmhost

#endif
