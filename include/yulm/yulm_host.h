// Our host: loads an effect plug-in through its binary interface only (the
// platform's loader, the entry point by name, the description record and its
// callbacks), owns the process-wide Global record with its memory pool, and
// drives units of the effect. Tests, benchmarks and the yulm tool share it.
//
// One Host per process (Host::instance): the library's gGlobal is process-wide
// and every unit must carry the same Global record. Not thread-safe itself:
// load, create and destroy from one thread; a unit's callbacks follow the
// thread rules of the plug-in's records.
#ifndef YULM_HOST_H
#define YULM_HOST_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "yulm_memory.h"
#include "yulm_plugin.h"

namespace yulmhost {

// Why a plug-in file could not be loaded; the tool maps these to messages.
enum class LoadFailure {
    None,
    Missing,            // no such file, or not a regular file
    NotLibrary,         // not a shared library (ELF; on Windows a DLL) at all
    WrongArchitecture,  // a library for another machine or word size
    LoaderError,        // the dynamic loader refused it (the message has its reason)
    NoEntry,            // loads, but does not export YULMGetDSPDescriptionEx
    NoDescription,      // the entry point returned null
};

// The entry point's name, and the name a C++ compiler gives it without C linkage.
constexpr const char *kEntryPointName = "YULMGetDSPDescriptionEx";
constexpr const char *kMangledEntryPointName = "_Z23YULMGetDSPDescriptionExv";

// The file name handed to the loader for a plug-in path: a path without a slash
// names a file in the current directory, never one on the loader's search path.
std::string loaderPath(const std::string &path);
// For a library without the entry point that exports kMangledEntryPointName:
// the sentence saying so and what to do; otherwise empty.
std::string mangledEntryHint(void *library);
// A system error in the C library's words, lower case: "no such file or
// directory", "no space left on device". The one text of each system error
// in the messages of this host and of the yulm tool.
std::string systemError(int err);

// A loaded plug-in file. Unloaded when destroyed; units must be gone first.
class Plugin {
public:
    // Null with *error set (and *failure, when given) when the file is
    // missing, is not a loadable library for this architecture, or lacks the
    // entry point. bindNow resolves every import at load (RTLD_NOW; a DLL's
    // always are). A path without a slash names a file in the current
    // directory, never one on the loader's search path.
    static std::unique_ptr<Plugin> load(const std::string &path, std::string *error, bool bindNow = true,
                                        LoadFailure *failure = nullptr);
    ~Plugin();

    const YULM_DSP_DESCRIPTION_EX &description() const { return *mDescription; }
    // The entry point again (the record it returns, in place).
    YULM_DSP_DESCRIPTION_EX *callEntry() const;
    const std::string &path() const { return mPath; }
    void *library() const { return mLibrary; }
    // The address of an exported name in this plug-in's library, or null.
    void *symbol(const char *name) const;
    // Index of the parameter with this name (exact first, then ignoring case),
    // or of "N" given as a number below numParameters; -1 if none.
    int findParameter(const std::string &nameOrIndex) const;
    // numParameters when the table is usable (a table pointer, 0..256 rows), else 0.
    int parameterCount() const;
    // Descriptor i, or null outside 0..parameterCount()-1.
    const YULM_DSP_PARAMETERDESC *parameterDesc(int i) const;
    // Texts of fixed fields, cut at the field's end when not terminated.
    std::string name() const;
    std::string parameterName(int i) const;
    std::string parameterLabel(int i) const;

private:
    Plugin() = default;
    void *mLibrary = nullptr;
    YULM_DSP_DESCRIPTION_EX *(*mEntry)() = nullptr;
    YULM_DSP_DESCRIPTION_EX *mDescription = nullptr;
    std::string mPath;
    bool mHoldsPool = false;
};

// The process's host state: the Global record and its pool. The pool is built
// by the plug-in's own exported MemPool constructor when the plug-in has one,
// and served by the host's counting callbacks. It stays bound to that library
// while any Plugin of it is loaded; after the last one is gone, the next
// plug-in loaded binds it anew.
class Host {
public:
    static Host &instance();

    YULM::Global *global() { return &mGlobal; }
    // Binds the process-wide pool to the first plug-in that exports MemPool.
    void attach(const Plugin &plugin);
    // True while a pool is bound (mGlobal.mMemPool is then non-null).
    bool hasPool() const { return mPoolReady; }

    // Counts of the pool callbacks (every library allocation passes there).
    std::atomic<long> allocCalls{0}, reallocCalls{0}, freeCalls{0};
    long poolCalls() const { return allocCalls.load() + reallocCalls.load() + freeCalls.load(); }

private:
    friend class Plugin;
    Host();
    bool bind(const Plugin &plugin);  // true when the plugin now holds the pool
    void release(const Plugin &plugin);
    YULM::Global mGlobal{};
    alignas(16) unsigned char mPoolStorage[sizeof(YULM::MemPool)] = {};
    bool mPoolReady = false;
    void *mPoolLibrary = nullptr;
    int mPoolHolders = 0;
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
    // By name (or "N"), as Plugin::findParameter resolves it;
    // STATUS_INVALID_ARGUMENT (and NaN from parameter) when nothing matches.
    YULM_STATUS setParameter(const std::string &name, float value);
    float parameter(const std::string &name);
    // The text getParameter writes, cut at 63 bytes.
    std::string parameterText(int index);
    void setChannelMask(unsigned short mask) { mBase->mDSPState.channelMask = mask; }
    unsigned short channelMask() const { return mBase->mDSPState.channelMask; }
    void setRate(int rate) { mSystem.mOutputRate = rate; }
    int rate() const { return mSystem.mOutputRate; }

    // One block: length frames of channels interleaved samples. [no allocation]
    YULM_STATUS process(const float *in, float *out, unsigned int length, int channels);
    // The same with the output channel count given apart (the read callback's
    // last argument), for hosts and checks that pass a different one.
    YULM_STATUS process(const float *in, float *out, unsigned int length, int inChannels, int outChannels);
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
