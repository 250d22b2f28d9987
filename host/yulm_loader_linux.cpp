// The host's loader on Linux: the check of a file's ELF header before the
// loader sees it, which names a library for another machine as such; dlopen
// with RTLD_LOCAL, lazy or immediate binding, dlsym and dlclose; the loader's
// text from dlerror.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "yulm_loader.h"

namespace yulmhost {

namespace {

// The machine this host runs, as an ELF header names it.
#if defined(__i386__)
constexpr unsigned char kElfClass = 1;
constexpr unsigned short kElfMachine = 3;
#elif defined(__x86_64__)
constexpr unsigned char kElfClass = 2;
constexpr unsigned short kElfMachine = 62;
#elif defined(__aarch64__)
constexpr unsigned char kElfClass = 2;
constexpr unsigned short kElfMachine = 183;
#elif defined(__arm__)
constexpr unsigned char kElfClass = 1;
constexpr unsigned short kElfMachine = 40;
#else
constexpr unsigned char kElfClass = 0;
constexpr unsigned short kElfMachine = 0;
#endif

// Machines by ELF class (1: 32-bit, 2: 64-bit) and e_machine, for messages.
struct Machine {
    unsigned char elfClass;
    unsigned short elfMachine;
    const char *name;
};
constexpr Machine kMachines[] = {
    {1, 3, "i386"},
    {2, 62, "x86_64"},
    {1, 40, "ARM"},
    {2, 183, "AArch64"},
};

std::string machineName(unsigned char cls, unsigned short machine) {
    for (const Machine &m : kMachines)
        if (m.elfClass == cls && m.elfMachine == machine) return m.name;
    return std::string(cls == 1 ? "another 32-bit machine" : cls == 2 ? "another 64-bit machine" : "another machine") +
           " (ELF machine " + std::to_string(machine) + ")";
}

// A system error in the C library's words, lower case, as the yulm tool
// words every system error.
std::string systemError(int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

LoadFailure inspect(const std::string &path, std::string *why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = systemError(errno);
        return LoadFailure::Missing;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? systemError(EISDIR) : "not a regular file";
        return LoadFailure::Missing;
    }
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot open: " + systemError(errno);
        return LoadFailure::Missing;
    }
    unsigned char h[20] = {};
    size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (n < sizeof h || std::memcmp(h, "\177ELF", 4) != 0) {
        *why = "not a shared library (no ELF header)";
        return LoadFailure::NotLibrary;
    }
    unsigned short type = static_cast<unsigned short>(h[16] | h[17] << 8);
    unsigned short machine = static_cast<unsigned short>(h[18] | h[19] << 8);
    if (h[5] != 1) {  // big-endian: not anything this host runs
        *why = "an ELF file for a big-endian machine";
        return LoadFailure::WrongArchitecture;
    }
    if (h[4] != kElfClass || machine != kElfMachine) {
        *why = "a library for " + machineName(h[4], machine) + "; this host loads " +
               machineName(kElfClass, kElfMachine) + " plug-ins";
        return LoadFailure::WrongArchitecture;
    }
    if (type != 3) {  // ET_DYN
        *why = type == 2 ? "an executable, not a shared library" : "an ELF file, but not a shared library";
        return LoadFailure::NotLibrary;
    }
    return LoadFailure::None;
}

namespace loader {

void *open(const std::string &path, bool bindNow, std::string *error) {
    dlerror();
    void *library = dlopen(path.c_str(), (bindNow ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
    if (!library && error) {
        const char *text = dlerror();
        *error = text ? text : "unknown loader error";
    }
    return library;
}

void *symbol(void *library, const char *name) { return dlsym(library, name); }

void close(void *library) { dlclose(library); }

}  // namespace loader
}  // namespace yulmhost
