// Our host's plug-in loading, Global record and unit lifecycle. The base
// part's one virtual operation is defined here, as the host engine defines it:
// it forwards to the unit's own setParameter callback.
#include "yulm_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace YULM {
YULM_STATUS DSPUnitBase::setParameter(int index, float value) {
    return mDescription.setParameter(&mDSPState, index, value);
}
}  // namespace YULM

namespace yulmhost {

namespace {

void *hostAlloc(unsigned int size, unsigned int) {
    Host::instance().allocCalls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void *hostRealloc(void *ptr, unsigned int size, unsigned int) {
    Host::instance().reallocCalls.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(ptr, size);
}
void hostFree(void *ptr, unsigned int) {
    Host::instance().freeCalls.fetch_add(1, std::memory_order_relaxed);
    std::free(ptr);
}

}  // namespace

std::unique_ptr<Plugin> Plugin::load(const std::string &path, std::string *error, bool bindNow) {
    std::unique_ptr<Plugin> p(new Plugin());
    p->mPath = path;
    dlerror();
    p->mLibrary = dlopen(path.c_str(), (bindNow ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
    if (!p->mLibrary) {
        const char *why = dlerror();
        if (error) *error = std::string("cannot load plug-in '") + path + "': " + (why ? why : "unknown error");
        return nullptr;
    }
    p->mEntry = reinterpret_cast<YULM_DSP_DESCRIPTION_EX *(*)()>(dlsym(p->mLibrary, "YULMGetDSPDescriptionEx"));
    if (!p->mEntry) {
        if (error) *error = "'" + path + "' is not a YULM plug-in: no entry point YULMGetDSPDescriptionEx";
        return nullptr;
    }
    p->mDescription = p->mEntry();
    if (!p->mDescription) {
        if (error) *error = "'" + path + "': the entry point returned no description";
        return nullptr;
    }
    Host::instance().attach(*p);
    return p;
}

Plugin::~Plugin() {
    if (mLibrary) dlclose(mLibrary);
}

YULM_DSP_DESCRIPTION_EX *Plugin::callEntry() const { return mEntry(); }

int Plugin::findParameter(const std::string &key) const {
    const YULM_DSP_DESCRIPTION_EX &d = *mDescription;
    for (int i = 0; i < d.numParameters; ++i)
        if (strncmp(d.paramDesc[i].name, key.c_str(), sizeof d.paramDesc[i].name) == 0 &&
            key.size() < sizeof d.paramDesc[i].name)
            return i;
    if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos && key.size() < 6) {
        int i = std::atoi(key.c_str());
        if (i < d.numParameters) return i;
    }
    return -1;
}

Host &Host::instance() {
    static Host host;
    return host;
}

Host::Host() {}

void Host::attach(const Plugin &plugin) {
    if (mPoolReady) return;
    // The pool record's constructor, by its exported C++ name: on both builds
    // a constructor takes the object address as its one argument.
    using Ctor = void (*)(void *);
    auto ctor = reinterpret_cast<Ctor>(dlsym(plugin.library(), "_ZN4YULM7MemPoolC1Ev"));
    if (!ctor) return;
    ctor(mPoolStorage);
    auto *pool = reinterpret_cast<YULM::MemPool *>(mPoolStorage);
    pool->mAlloc = hostAlloc;
    pool->mRealloc = hostRealloc;
    pool->mFree = hostFree;
    mGlobal.mMemPool = pool;
    mPoolReady = true;
}

std::unique_ptr<Unit> Unit::create(Plugin &plugin, int rate, YULM_STATUS *status, unsigned short mask) {
    const YULM_DSP_DESCRIPTION_EX &d = plugin.description();
    unsigned int size = d.size < sizeof(YULM::DSPUnitBase) ? sizeof(YULM::DSPUnitBase) : d.size;
    size = (size + 15u) & ~15u;
    void *mem = std::aligned_alloc(16, size);
    if (!mem) {
        if (status) *status = STATUS_OUT_OF_MEMORY;
        return nullptr;
    }
    // The effect's own fields have no values until create; a pattern makes
    // any read of them before create visible.
    std::memset(mem, 0xA5, size);
    std::unique_ptr<Unit> u(new Unit());
    u->mPlugin = &plugin;
    u->mSize = size;
    u->mSystem.mOutputRate = rate;
    u->mBase = new (mem) YULM::DSPUnitBase;
    u->mBase->mSystem = &u->mSystem;
    u->mBase->mGlobal = Host::instance().global();
    std::memset(&u->mBase->mDSPState, 0, sizeof u->mBase->mDSPState);
    u->mBase->mDSPState.channelMask = mask;
    std::memcpy(&u->mBase->mDescription, &d, sizeof d);
    YULM_STATUS st = d.create ? d.create(&u->mBase->mDSPState) : STATUS_OK;
    if (status) *status = st;
    if (st != STATUS_OK) return nullptr;
    return u;
}

Unit::~Unit() {
    std::free(mBase);
}

YULM_STATUS Unit::setParameter(int index, float value) {
    return mBase->mDescription.setParameter(&mBase->mDSPState, index, value);
}

YULM_STATUS Unit::getParameter(int index, float *value, char *text) {
    char scratch[64];
    return mBase->mDescription.getParameter(&mBase->mDSPState, index, value, text ? text : scratch);
}

float Unit::parameter(int index) {
    float v = 0.0f;
    getParameter(index, &v, nullptr);
    return v;
}

YULM_STATUS Unit::process(const float *in, float *out, unsigned int length, int channels) {
    return mBase->mDescription.read(&mBase->mDSPState, const_cast<float *>(in), out, length, channels, channels);
}

YULM_STATUS Unit::reset() {
    return mBase->mDescription.reset ? mBase->mDescription.reset(&mBase->mDSPState) : STATUS_OK;
}

const char *statusName(YULM_STATUS s) {
    switch (s) {
    case STATUS_OK: return "STATUS_OK";
    case STATUS_FILE_ERROR: return "STATUS_FILE_ERROR";
    case STATUS_FILE_EOF: return "STATUS_FILE_EOF";
    case STATUS_FILE_NOT_FOUND: return "STATUS_FILE_NOT_FOUND";
    case STATUS_INVALID_ARGUMENT: return "STATUS_INVALID_ARGUMENT";
    case STATUS_OUT_OF_MEMORY: return "STATUS_OUT_OF_MEMORY";
    }
    return "unknown status";
}

}  // namespace yulmhost
