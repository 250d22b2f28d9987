// The host's loader on Windows: LoadLibraryW of the full path (UTF-8 in,
// converted), GetProcAddress and FreeLibrary, no error boxes; and the check
// of a file's PE headers before the loader sees it, which names a DLL for
// another machine as such rather than as the loader's "bad image" code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "yulm_loader.h"
#include "yulm_os_windows.h"

namespace yulmhost {

namespace {

std::wstring wide(const std::string &text) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (units <= 0) return std::wstring();
    std::vector<wchar_t> out(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), units);
    return std::wstring(out.data());
}

std::string systemText(DWORD code) {
    char *text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : "system error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

// The machine this host runs, as a PE file header names it.
#if defined(__i386__)
constexpr unsigned short kMachine = IMAGE_FILE_MACHINE_I386;
#elif defined(__x86_64__)
constexpr unsigned short kMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr unsigned short kMachine = IMAGE_FILE_MACHINE_UNKNOWN;
#endif

const char *machineName(unsigned short machine) {
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_AMD64: return "x64";
    case IMAGE_FILE_MACHINE_ARMNT: return "ARM";
    case IMAGE_FILE_MACHINE_ARM64: return "ARM64";
    }
    return "another machine";
}

unsigned int le(const unsigned char *p, int bytes) {
    unsigned int v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

LoadFailure inspect(const std::string &path, std::string *why) {
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *why = "no such file or directory";
        return LoadFailure::Missing;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *why = "is a directory";
        return LoadFailure::Missing;
    }
    FILE *f = _wfopen(name.c_str(), L"rb");
    if (!f) {
        *why = "cannot open: " + systemError(errno);
        return LoadFailure::Missing;
    }
    // The DOS header's e_lfanew (at 0x3c) gives the PE signature, then the
    // file header: machine (2 bytes) ... characteristics (2 bytes at +18).
    unsigned char dos[64] = {};
    unsigned char pe[24] = {};
    bool ok = std::fread(dos, 1, sizeof dos, f) == sizeof dos && dos[0] == 'M' && dos[1] == 'Z';
    if (ok) {
        const long at = static_cast<long>(le(dos + 0x3c, 4));
        ok = std::fseek(f, at, SEEK_SET) == 0 && std::fread(pe, 1, sizeof pe, f) == sizeof pe &&
             std::memcmp(pe, "PE\0\0", 4) == 0;
    }
    std::fclose(f);
    if (!ok) {
        *why = "not a DLL (no PE header)";
        return LoadFailure::NotLibrary;
    }
    const unsigned short machine = static_cast<unsigned short>(le(pe + 4, 2));
    const unsigned short characteristics = static_cast<unsigned short>(le(pe + 22, 2));
    if (machine != kMachine) {
        *why = std::string("a DLL for ") + machineName(machine) + "; this host loads " + machineName(kMachine) +
               " plug-ins";
        return LoadFailure::WrongArchitecture;
    }
    if (!(characteristics & IMAGE_FILE_DLL)) {
        *why = "a program, not a DLL";
        return LoadFailure::NotLibrary;
    }
    return LoadFailure::None;
}

namespace loader {

// The full path, so a bare name is the file in the current directory, never
// one the loader's search order finds first. Imports of a DLL are always
// bound at load on Windows: bindNow changes nothing.
void *open(const std::string &path, bool, std::string *error) {
    const std::wstring name = wide(path);
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(name.c_str(), sizeof full / sizeof full[0], full, nullptr);
    DWORD previous = 0;
    const BOOL quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE library = LoadLibraryExW(n > 0 && n < sizeof full / sizeof full[0] ? full : name.c_str(), nullptr,
                                     LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD code = GetLastError();
    if (quiet) SetThreadErrorMode(previous, nullptr);
    if (!library && error) *error = systemText(code);
    return reinterpret_cast<void *>(library);
}

void *symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace loader
}  // namespace yulmhost
