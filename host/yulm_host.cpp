// Our host's plug-in loading, Global record and unit lifecycle. The base
// part's one virtual operation lives in yulm_unit_base.cpp. A file that
// cannot be loaded is classified (missing, not a library, other architecture,
// loader error, no entry point) before the loader's own text is used.
#include "yulm_host.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "yulm_loader.h"


namespace yulmhost {

namespace {

// The three pool callbacks count the call before forwarding it, so a request that malloc turns
// down is counted too. The last argument is ignored.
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

// A unit object's storage, 16-byte aligned: the C runtime of Windows has no
// aligned_alloc, and its aligned blocks go back through their own free.
void *alignedAlloc(size_t size) {
#if defined(_WIN32)
    return _aligned_malloc(size, 16);
#else
    // aligned_alloc wants a size that is a multiple of the alignment; Unit::create rounds up
    // before it calls.
    return std::aligned_alloc(16, size);
#endif
}

void alignedFree(void *block) {
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

// A record's text field may fill its whole array with no closing zero, so strnlen bounds the scan.
// Comparing lengths first keeps key[i] in range, and the unsigned char casts keep tolower defined
// for bytes above 127.
bool equalsIgnoringCase(const char *field, size_t fieldSize, const std::string &key) {
    size_t len = strnlen(field, fieldSize);
    if (len != key.size()) return false;
    for (size_t i = 0; i < len; ++i)
        if (std::tolower(static_cast<unsigned char>(field[i])) != std::tolower(static_cast<unsigned char>(key[i])))
            return false;
    return true;
}

}  // namespace

// dlopen searches the loader's path for a bare name; the user meant the file.
std::string loaderPath(const std::string &path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

// The first letter is lowered because the text follows a colon in longer messages.
std::string systemError(int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The usual cause of a missing entry point: it was compiled without C linkage.
std::string mangledEntryHint(void *library) {
    if (!library || !loader::symbol(library, kMangledEntryPointName)) return std::string();
    return std::string("it exports the C++ name ") + kMangledEntryPointName + ": declare the entry point extern \"C\"";
}

// Runs in stages, each with its own failure kind: inspect the file, open it, find the entry point,
// call it, then bind the pool. The Plugin object exists before the library is opened, so any later
// failed return destroys it and its destructor closes the library.
std::unique_ptr<Plugin> Plugin::load(const std::string &path, std::string *error, bool bindNow,
                                     LoadFailure *failure) {
    auto fail = [&](LoadFailure kind, const std::string &text) -> std::unique_ptr<Plugin> {
        if (error) *error = text;
        if (failure) *failure = kind;
        return nullptr;
    };
    std::string why;
    LoadFailure kind = inspect(path, &why);
    if (kind != LoadFailure::None) return fail(kind, "cannot load plug-in '" + path + "': " + why);

    std::unique_ptr<Plugin> p(new Plugin());
    p->mPath = path;
    std::string text;
    p->mLibrary = loader::open(loaderPath(path), bindNow, &text);
    if (!p->mLibrary) return fail(LoadFailure::LoaderError, "cannot load plug-in '" + path + "': " + text);
    p->mEntry = reinterpret_cast<YULM_DSP_DESCRIPTION_EX *(*)()>(loader::symbol(p->mLibrary, kEntryPointName));
    if (!p->mEntry) {
        std::string text = "'" + path + "' is not a YULM plug-in: no entry point " + kEntryPointName;
        std::string hint = mangledEntryHint(p->mLibrary);
        if (!hint.empty()) text += " (" + hint + ")";
        return fail(LoadFailure::NoEntry, text);
    }
    p->mDescription = p->mEntry();
    if (!p->mDescription) return fail(LoadFailure::NoDescription, "'" + path + "': the entry point returned no description");
    // False is no load failure. The result is kept so that the destructor gives back only a share
    // that bind really counted.
    p->mHoldsPool = Host::instance().bind(*p);
    if (failure) *failure = LoadFailure::None;
    return p;
}

// The pool share goes back before the library closes: release compares library handles, and the
// Global record must stop pointing at the pool before the code that built it can be unloaded.
Plugin::~Plugin() {
    if (mHoldsPool) Host::instance().release(*this);
    if (mLibrary) loader::close(mLibrary);
}

YULM_DSP_DESCRIPTION_EX *Plugin::callEntry() const { return mEntry(); }

void *Plugin::symbol(const char *name) const { return mLibrary ? loader::symbol(mLibrary, name) : nullptr; }

// A missing table or a count outside 0 to 256 means no parameters: 257 gives 0, not 256.
// parameterDesc and findParameter rely on this bound before they index the table.
int Plugin::parameterCount() const {
    const YULM_DSP_DESCRIPTION_EX &d = *mDescription;
    if (!d.paramDesc || d.numParameters < 0 || d.numParameters > 256) return 0;
    return d.numParameters;
}

const YULM_DSP_PARAMETERDESC *Plugin::parameterDesc(int i) const {
    return i >= 0 && i < parameterCount() ? &mDescription->paramDesc[i] : nullptr;
}

std::string Plugin::name() const {
    return std::string(mDescription->name, strnlen(mDescription->name, sizeof mDescription->name));
}

std::string Plugin::parameterName(int i) const {
    const YULM_DSP_PARAMETERDESC *p = parameterDesc(i);
    return p ? std::string(p->name, strnlen(p->name, sizeof p->name)) : std::string();
}

std::string Plugin::parameterLabel(int i) const {
    const YULM_DSP_PARAMETERDESC *p = parameterDesc(i);
    return p ? std::string(p->label, strnlen(p->label, sizeof p->label)) : std::string();
}

// Tries the exact name, then the name in any case, then a decimal index. With parameters "Gain"
// and "gain", the key "gain" finds the second, and a parameter actually named "2" wins over index
// 2.
int Plugin::findParameter(const std::string &key) const {
    int n = parameterCount();
    const YULM_DSP_PARAMETERDESC *table = mDescription->paramDesc;
    // Without the size test, a key longer than the field could match on its leading part alone. A
    // name that fills the whole field is left to the next pass.
    for (int i = 0; i < n; ++i)
        if (key.size() < sizeof table[i].name && strncmp(table[i].name, key.c_str(), sizeof table[i].name) == 0)
            return i;
    for (int i = 0; i < n; ++i)
        if (equalsIgnoringCase(table[i].name, sizeof table[i].name, key)) return i;
    // Digits only rules out a sign, and at most five of them keep atoi at 99999 or less, so the
    // index needs only the upper check.
    if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos && key.size() < 6) {
        int i = std::atoi(key.c_str());
        if (i < n) return i;
    }
    return -1;
}

Host &Host::instance() {
    static Host host;
    return host;
}

Host::Host() {}

void Host::attach(const Plugin &plugin) {
    if (!mPoolReady) bind(plugin);
}

// True means the caller holds a share and owes one release. The first library that exports the
// constructor supplies the pool; loading that library again adds a holder, while a different
// library gets false and takes no share.
bool Host::bind(const Plugin &plugin) {
    if (mPoolReady) {
        if (plugin.library() != mPoolLibrary) return false;
        ++mPoolHolders;
        return true;
    }
    // The pool record's constructor, by its exported C++ name: a constructor
    // takes the object address as its one argument, in ECX (thiscall) on
    // 32-bit Windows, as every member function there.
#if defined(_WIN32) && defined(__i386__)
    using Ctor = void(__attribute__((thiscall)) *)(void *);
#else
    using Ctor = void (*)(void *);
#endif
    auto ctor = reinterpret_cast<Ctor>(loader::symbol(plugin.library(), "_ZN4YULM7MemPoolC1Ev"));
    if (!ctor) return false;
    ctor(mPoolStorage);
    auto *pool = reinterpret_cast<YULM::MemPool *>(mPoolStorage);
    // Set after the constructor has run, since anything it writes to these fields would otherwise
    // replace the host's callbacks.
    pool->mAlloc = hostAlloc;
    pool->mRealloc = hostRealloc;
    pool->mFree = hostFree;
    mGlobal.mMemPool = pool;
    mPoolReady = true;
    mPoolLibrary = plugin.library();
    mPoolHolders = 1;
    return true;
}

// The pool record was made by the library's code; once that library is gone
// it must not be handed to another one.
void Host::release(const Plugin &plugin) {
    if (!mPoolReady || plugin.library() != mPoolLibrary) return;
    // With two holders the first release leaves one and returns; the second reaches zero and takes
    // the pool down, so a later bind can build a new one.
    if (--mPoolHolders > 0) return;
    mGlobal.mMemPool = nullptr;
    mPoolReady = false;
    mPoolLibrary = nullptr;
    std::memset(mPoolStorage, 0, sizeof mPoolStorage);
}

std::unique_ptr<Unit> Unit::create(Plugin &plugin, int rate, YULM_STATUS *status, unsigned short mask) {
    const YULM_DSP_DESCRIPTION_EX &d = plugin.description();
    // The block must hold at least the base part, whatever size the description gives. Rounding up
    // to 16 turns 1000 into 1008.
    unsigned int size = d.size < sizeof(YULM::DSPUnitBase) ? sizeof(YULM::DSPUnitBase) : d.size;
    size = (size + 15u) & ~15u;
    void *mem = alignedAlloc(size);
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
    // Built in place over the pattern, so the state is zeroed separately below. From here the Unit
    // owns the block, and a failed create frees it through the destructor.
    u->mBase = new (mem) YULM::DSPUnitBase;
    u->mBase->mSystem = &u->mSystem;
    u->mBase->mGlobal = Host::instance().global();
    std::memset(&u->mBase->mDSPState, 0, sizeof u->mBase->mDSPState);
    u->mBase->mDSPState.channelMask = mask;
    // The unit's later calls go through this copy of the description, not the plug-in's record.
    std::memcpy(&u->mBase->mDescription, &d, sizeof d);
    // The system, Global record, channel mask and description are all in place by now, so create
    // may read them. An effect without a create callback counts as successful.
    YULM_STATUS st = d.create ? d.create(&u->mBase->mDSPState) : STATUS_OK;
    if (status) *status = st;
    if (st != STATUS_OK) return nullptr;
    return u;
}

Unit::~Unit() {
    alignedFree(mBase);
}

YULM_STATUS Unit::setParameter(int index, float value) {
    return mBase->mDescription.setParameter(&mBase->mDSPState, index, value);
}

// The callback is not told the text buffer's size, so a caller's own buffer should be as large as
// scratch. Scratch gives the effect somewhere to write when the caller wants no text.
YULM_STATUS Unit::getParameter(int index, float *value, char *text) {
    char scratch[64];
    return mBase->mDescription.getParameter(&mBase->mDSPState, index, value, text ? text : scratch);
}

// The status is dropped: if the callback fails without writing a value, the result is 0.
float Unit::parameter(int index) {
    float v = 0.0f;
    getParameter(index, &v, nullptr);
    return v;
}

YULM_STATUS Unit::setParameter(const std::string &name, float value) {
    int index = mPlugin->findParameter(name);
    return index < 0 ? STATUS_INVALID_ARGUMENT : setParameter(index, value);
}

// An unknown name gives NaN, which compares unequal even to itself, so test it with isnan.
float Unit::parameter(const std::string &name) {
    int index = mPlugin->findParameter(name);
    return index < 0 ? std::nanf("") : parameter(index);
}

// The zeroed buffer gives an empty string when the effect writes nothing, and the length is capped
// at 63.
std::string Unit::parameterText(int index) {
    char text[64] = {};
    float v = 0.0f;
    getParameter(index, &v, text);
    return std::string(text, strnlen(text, sizeof text - 1));
}

YULM_STATUS Unit::process(const float *in, float *out, unsigned int length, int channels) {
    return process(in, out, length, channels, channels);
}

// The callback takes a non-const input pointer, hence the cast. No copy is made, so the effect
// works on the caller's own buffer.
YULM_STATUS Unit::process(const float *in, float *out, unsigned int length, int inChannels, int outChannels) {
    return mBase->mDescription.read(&mBase->mDSPState, const_cast<float *>(in), out, length, inChannels,
                                    outChannels);
}

YULM_STATUS Unit::reset() {
    return mBase->mDescription.reset ? mBase->mDescription.reset(&mBase->mDSPState) : STATUS_OK;
}

// Returns string literals, so the caller frees nothing. A value with no case here falls through to
// the last line.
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
