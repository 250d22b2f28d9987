// Plug-in files that are not for this host: a table of ELF headers written
// here, each refused before the loader sees it, as the other architecture,
// with a message that names the file's machine and the host's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "yulm_host.h"

namespace {

namespace fs = std::filesystem;

struct Header {
    const char *what;
    unsigned char elfClass;  // 1: 32-bit, 2: 64-bit
    bool bigEndian;
    unsigned short machine;
    const char *named;  // what the message must say
};

const Header kHeaders[] = {
    {"i386", 1, false, 3, "a library for i386;"},
    {"x86_64", 2, false, 62, "a library for x86_64;"},
    {"ARM", 1, false, 40, "a library for ARM;"},
    {"AArch64", 2, false, 183, "a library for AArch64;"},
    {"MIPS, 32-bit", 1, false, 8, "a library for another 32-bit machine (ELF machine 8);"},
    {"RISC-V, 64-bit", 2, false, 243, "a library for another 64-bit machine (ELF machine 243);"},
    {"x86_64 number in a 32-bit file", 1, false, 62, "a library for another 32-bit machine (ELF machine 62);"},
    {"PowerPC, big-endian", 1, true, 20, "an ELF file for a big-endian machine"},
};

#if defined(__aarch64__)
constexpr const char *kHostMachine = "AArch64";
#elif defined(__arm__)
constexpr const char *kHostMachine = "ARM";
#else
constexpr const char *kHostMachine = sizeof(void *) == 4 ? "i386" : "x86_64";
#endif

// An ELF header of a shared library (ET_DYN) for the machine, padded to 64 bytes.
void writeHeader(const fs::path &path, const Header &h) {
    unsigned char b[64] = {0x7F, 'E', 'L', 'F', h.elfClass, static_cast<unsigned char>(h.bigEndian ? 2 : 1), 1};
    auto put16 = [&](int at, unsigned v) {
        b[at + (h.bigEndian ? 1 : 0)] = static_cast<unsigned char>(v);
        b[at + (h.bigEndian ? 0 : 1)] = static_cast<unsigned char>(v >> 8);
    };
    put16(16, 3);
    put16(18, h.machine);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b), sizeof b);
}

TEST(HostLoad, OtherArchitecturesAreNamed) {
    const fs::path dir = fs::temp_directory_path() / ("yulm-load-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const Header &h : kHeaders) {
        if (!h.bigEndian && std::string(h.what) == kHostMachine) continue;  // would go on to the loader
        SCOPED_TRACE(h.what);
        const fs::path file = dir / "plugin.so";
        writeHeader(file, h);
        std::string error;
        yulmhost::LoadFailure failure = yulmhost::LoadFailure::None;
        auto plugin = yulmhost::Plugin::load(file.string(), &error, true, &failure);
        EXPECT_FALSE(plugin);
        EXPECT_EQ(failure, yulmhost::LoadFailure::WrongArchitecture) << error;
        EXPECT_NE(error.find(h.named), std::string::npos) << error;
        if (!h.bigEndian) {
            EXPECT_NE(error.find(std::string("this host loads ") + kHostMachine + " plug-ins"), std::string::npos) << error;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
