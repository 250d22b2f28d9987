// The host's loader on Linux: the check of a file's ELF header before the
// loader sees it, which names a library for another machine as such; dlopen
// with RTLD_LOCAL, lazy or immediate binding, dlsym and dlclose; the loader's
// text from dlerror.
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "yulm_loader.h"

namespace yulmhost {

namespace {

// The machine this host runs, as an ELF header names it. The class follows
// the pointer size, so x32 code (x86-64 in a 32-bit class) is named right.
constexpr unsigned char kElfClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
#if defined(__i386__)
constexpr unsigned short kElfMachine = EM_386;
#elif defined(__x86_64__)
constexpr unsigned short kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned short kElfMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned short kElfMachine = EM_ARM;
#else
constexpr unsigned short kElfMachine = EM_NONE;
#endif

// Machines by ELF class and e_machine, for messages.
struct Machine {
    unsigned char elfClass;
    unsigned short elfMachine;
    const char *name;
};
constexpr Machine kMachines[] = {
    {ELFCLASS32, EM_386, "i386"},
    {ELFCLASS64, EM_X86_64, "x86_64"},
    {ELFCLASS32, EM_ARM, "ARM"},
    {ELFCLASS64, EM_AARCH64, "AArch64"},
};

std::string machineName(unsigned char cls, unsigned short machine) {
    for (const Machine &m : kMachines)
        if (m.elfClass == cls && m.elfMachine == machine) return m.name;
    return std::string(cls == ELFCLASS32   ? "another 32-bit machine"
                       : cls == ELFCLASS64 ? "another 64-bit machine"
                                           : "another machine") +
           " (ELF machine " + std::to_string(machine) + ")";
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
    // e_ident, e_type and e_machine: the same bytes in both classes.
    unsigned char h[offsetof(Elf32_Ehdr, e_version)] = {};
    size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (n < sizeof h || std::memcmp(h, ELFMAG, SELFMAG) != 0) {
        *why = "not a shared library (no ELF header)";
        return LoadFailure::NotLibrary;
    }
    auto half = [&h](size_t at) { return static_cast<unsigned short>(h[at] | h[at + 1] << 8); };
    const unsigned short type = half(offsetof(Elf32_Ehdr, e_type));
    const unsigned short machine = half(offsetof(Elf32_Ehdr, e_machine));
    if (h[EI_DATA] != ELFDATA2LSB) {  // big-endian: not anything this host runs
        *why = "an ELF file for a big-endian machine";
        return LoadFailure::WrongArchitecture;
    }
    if (h[EI_CLASS] != kElfClass || machine != kElfMachine) {
        *why = "a library for " + machineName(h[EI_CLASS], machine) + "; this host loads " +
               machineName(kElfClass, kElfMachine) + " plug-ins";
        return LoadFailure::WrongArchitecture;
    }
    if (type != ET_DYN) {
        *why = type == ET_EXEC ? "an executable, not a shared library" : "an ELF file, but not a shared library";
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
