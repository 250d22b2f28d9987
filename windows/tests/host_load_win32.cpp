// Plug-in files the Windows host refuses before the loader sees them: PE
// headers of other machines (named, with the host's own), a program that is
// no DLL, a file with no PE header, a missing file. Each is written here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "yulm_host.h"

namespace {

namespace fs = std::filesystem;
using yulmhost::LoadFailure;

struct Case {
    const char *what;
    unsigned short machine;  // 0: no PE header at all
    bool dll;
    LoadFailure failure;
    const char *named;  // what the message must say
};

constexpr const char *kHostMachine = sizeof(void *) == 4 ? "x86" : "x64";
constexpr unsigned short kHostCode = sizeof(void *) == 4 ? 0x014c : 0x8664;

const Case kCases[] = {
    {"x86", 0x014c, true, LoadFailure::WrongArchitecture, "a DLL for x86;"},
    {"x64", 0x8664, true, LoadFailure::WrongArchitecture, "a DLL for x64;"},
    {"ARM", 0x01c4, true, LoadFailure::WrongArchitecture, "a DLL for ARM;"},
    {"ARM64", 0xaa64, true, LoadFailure::WrongArchitecture, "a DLL for ARM64;"},
    {"unknown", 0x1234, true, LoadFailure::WrongArchitecture, "a DLL for another machine;"},
    {"program", kHostCode, false, LoadFailure::NotLibrary, "a program, not a DLL"},
    {"text", 0, false, LoadFailure::NotLibrary, "not a DLL (no PE header)"},
};

// A DOS stub pointing at a PE file header for the machine, padded to 256 bytes.
void writeFile(const fs::path &path, const Case &c) {
    unsigned char b[256] = {};
    if (c.machine == 0) {
        std::ofstream(path, std::ios::binary) << "This file is not a DLL.\n";
        return;
    }
    b[0] = 'M';
    b[1] = 'Z';
    b[0x3c] = 0x80;  // e_lfanew
    std::memcpy(b + 0x80, "PE\0\0", 4);
    b[0x84] = static_cast<unsigned char>(c.machine);
    b[0x85] = static_cast<unsigned char>(c.machine >> 8);
    const unsigned short characteristics = c.dll ? 0x2102 : 0x0102;  // executable, 32-bit words, DLL
    b[0x96] = static_cast<unsigned char>(characteristics);
    b[0x97] = static_cast<unsigned char>(characteristics >> 8);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b), sizeof b);
}

TEST(HostLoad, FilesThatAreNoPluginForThisHostAreNamed) {
    const fs::path dir = fs::temp_directory_path() / ("yulm-load-" + std::to_string(::_getpid()));
    fs::create_directories(dir);
    for (const Case &c : kCases) {
        if (c.dll && c.machine == kHostCode) continue;  // would go on to the loader
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "plugin.dll";
        writeFile(file, c);
        std::string error;
        LoadFailure failure = LoadFailure::None;
        EXPECT_FALSE(yulmhost::Plugin::load(file.string(), &error, true, &failure));
        EXPECT_EQ(failure, c.failure) << error;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        if (c.failure == LoadFailure::WrongArchitecture) {
            EXPECT_NE(error.find(std::string("this host loads ") + kHostMachine + " plug-ins"), std::string::npos)
                << error;
        }
    }
    std::string error;
    LoadFailure failure = LoadFailure::None;
    EXPECT_FALSE(yulmhost::Plugin::load((dir / "missing.dll").string(), &error, true, &failure));
    EXPECT_EQ(failure, LoadFailure::Missing) << error;
    fs::remove_all(dir);
}

}  // namespace
