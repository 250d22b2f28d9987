// The OS layer's raw memory, buffered files, debug text and clocks, through
// the library's exported interface. Files live in a private temporary
// directory that each test removes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "yulm_os.h"

namespace {

// A fresh name template in the system's temporary directory.
std::string tempTemplate(const char *stem) {
    const char *base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : P_tmpdir) + "/" + stem + "_XXXXXX";
}

// --- Clocks. Nothing else in this program touches a clock before this test,
// so it sees each clock's first call.

// Each clock counts from the whole second of its own first call, so the first
// reading is the milliseconds already gone in that second; GetNs is the same
// count times 1000 and keeps millisecond steps.
TEST(OsClock, CountsFromTheWholeSecondOfTheFirstCall) {
    timeval before, after;
    unsigned int ms = 12345678, ns = 12345678;
    gettimeofday(&before, nullptr);
    ASSERT_EQ(YULM_OS_Time_GetMs(&ms), STATUS_OK);
    ASSERT_EQ(YULM_OS_Time_GetNs(&ns), STATUS_OK);
    gettimeofday(&after, nullptr);
    EXPECT_EQ(ns % 1000u, 0u);
    if (before.tv_sec == after.tv_sec) {  // else a second ticked between: only the bounds below hold
        EXPECT_GE(ms, static_cast<unsigned int>(before.tv_usec / 1000));
        EXPECT_LE(ms, static_cast<unsigned int>(after.tv_usec / 1000));
        EXPECT_GE(ns, static_cast<unsigned int>(before.tv_usec / 1000) * 1000u);
        EXPECT_LE(ns, static_cast<unsigned int>(after.tv_usec / 1000) * 1000u);
    }
    EXPECT_LE(ms, 1999u);
    EXPECT_LE(ns, 1999000u);

    ASSERT_EQ(YULM_OS_Time_Sleep(30), STATUS_OK);
    unsigned int ms2 = 0, ns2 = 0;
    YULM_OS_Time_GetMs(&ms2);
    YULM_OS_Time_GetNs(&ns2);
    EXPECT_GE(ms2 - ms, 30u);
    EXPECT_LT(ms2 - ms, 60000u);
    EXPECT_GE(ns2 - ns, 30000u);
    EXPECT_EQ(ns2 % 1000u, 0u);
}

// A clock reading taken inside one millisecond of the system clock: the
// milliseconds since 1970 of that millisecond, and the clock's value there.
struct Reading {
    long long system;
    unsigned int value;
};
template <class Read> Reading inOneMillisecond(Read read) {
    for (int tries = 0;; ++tries) {
        timeval before, after;
        gettimeofday(&before, nullptr);
        const unsigned int value = read();
        gettimeofday(&after, nullptr);
        const long long lo = before.tv_sec * 1000LL + before.tv_usec / 1000;
        const long long hi = after.tv_sec * 1000LL + after.tv_usec / 1000;
        if (lo == hi || tries == 1000) return {lo, value};
    }
}

// Over two seconds from each clock's first call, both clocks move exactly as
// the system clock does, millisecond for millisecond: one that gained or lost
// a millisecond a second would be two off here.
TEST(OsClock, KeepsMillisecondsWithTheSystemClock) {
    const auto ms = [] {
        unsigned int v = 0;
        YULM_OS_Time_GetMs(&v);
        return v;
    };
    const auto us = [] {
        unsigned int v = 0;
        YULM_OS_Time_GetNs(&v);
        return v;
    };
    const Reading ms1 = inOneMillisecond(ms), us1 = inOneMillisecond(us);
    usleep(2100000);
    const Reading ms2 = inOneMillisecond(ms), us2 = inOneMillisecond(us);
    EXPECT_EQ(static_cast<long long>(ms2.value - ms1.value), ms2.system - ms1.system);
    EXPECT_EQ(us2.value % 1000u, 0u);
    EXPECT_EQ(static_cast<long long>((us2.value - us1.value) / 1000u), us2.system - us1.system);
}

// --- Raw memory.

TEST(OsMemory, PassesThroughAndRefusesNegativeSizes) {
    for (int bad : {-1, -4096, INT_MIN}) {
        EXPECT_EQ(YULM_OS_Memory_Alloc(bad), nullptr) << bad;
    }
    char *p = static_cast<char *>(YULM_OS_Memory_Realloc(nullptr, 16));  // null: a fresh block
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789abcdef", 16);
    for (int bad : {-1, INT_MIN}) {
        EXPECT_EQ(YULM_OS_Memory_Realloc(p, bad), nullptr) << bad;
        EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0) << "a refused resize keeps the block";
    }
    p = static_cast<char *>(YULM_OS_Memory_Realloc(p, 1 << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    YULM_OS_Memory_Free(p);
    YULM_OS_Memory_Free(nullptr);
}

// --- Files.

class OsFile : public ::testing::Test {
protected:
    std::string dir, path;
    static constexpr const char *kData = "0123456789";  // 10 bytes

    void SetUp() override {
        std::string tmpl = tempTemplate("yulm_os_file");
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir = tmpl;
        path = dir + "/data";
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(kData, 1, 10, f);
        std::fclose(f);
    }
    void TearDown() override {
        std::remove(path.c_str());
        std::remove((dir + "/fifo").c_str());
        std::remove((dir + "/big").c_str());
        rmdir(dir.c_str());
    }
    void *open(const char *mode = "rb", unsigned int *size = nullptr) {
        void *h = nullptr;
        EXPECT_EQ(YULM_OS_File_Open(path.c_str(), mode, 0, size, &h), STATUS_OK);
        return h;
    }
};

TEST_F(OsFile, OpenReportsSizeAndStartsAtByteZero) {
    unsigned int size = 0;
    void *h = open("rb", &size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(size, 10u);
    char buf[4] = {};
    unsigned int got = 0;
    EXPECT_EQ(YULM_OS_File_Read(h, buf, 4, &got), STATUS_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::memcmp(buf, "0123", 4), 0);
    EXPECT_EQ(YULM_OS_File_Close(h), STATUS_OK);
}

TEST_F(OsFile, OpenFailureNullsTheHandleAndLeavesTheSize) {
    const std::string missing = dir + "/missing";
    struct Case { const char *name; const char *mode; };
    const Case cases[] = {{missing.c_str(), "rb"}, {dir.c_str(), "wb"}, {path.c_str(), "not-a-mode"}};
    for (const Case &c : cases) {
        void *h = reinterpret_cast<void *>(0x1234);
        unsigned int size = 777;
        EXPECT_EQ(YULM_OS_File_Open(c.name, c.mode, 0, &size, &h), STATUS_FILE_NOT_FOUND) << c.name << " " << c.mode;
        EXPECT_EQ(h, nullptr) << c.name;
        EXPECT_EQ(size, 777u) << c.name;
    }
}

// One stream, a sequence of reads and seeks; each row gives the expected
// status, count and bytes, so the sticky end-of-file indicator and its
// clearing by a seek are followed step by step.
TEST_F(OsFile, ReadAndSeekFollowTheStreamIndicators) {
    enum Op { READ, SEEK };
    struct Step { Op op; unsigned int arg; YULM_STATUS status; unsigned int count; const char *bytes; };
    const Step steps[] = {
        {READ, 0, STATUS_OK, 0, ""},             // nothing asked on a healthy stream
        {READ, 6, STATUS_OK, 6, "012345"},
        {READ, 4, STATUS_OK, 4, "6789"},         // exactly what remains: no end met yet
        {READ, 4, STATUS_FILE_EOF, 0, ""},       // now the end is met
        {READ, 0, STATUS_FILE_EOF, 0, ""},       // and stays reported
        {SEEK, 0, STATUS_OK, 0, nullptr},        // a seek clears it
        {READ, 3, STATUS_OK, 3, "012"},
        {SEEK, 8, STATUS_OK, 0, nullptr},
        {READ, 5, STATUS_FILE_EOF, 2, "89"},     // partial count with the end in one call
        {SEEK, 1000, STATUS_OK, 0, nullptr},     // beyond the end is allowed
        {READ, 1, STATUS_FILE_EOF, 0, ""},
        {SEEK, 10, STATUS_OK, 0, nullptr},
        {READ, 0, STATUS_OK, 0, ""},             // at the end but not yet met
    };
    void *h = open();
    ASSERT_NE(h, nullptr);
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.op == SEEK) {
            EXPECT_EQ(YULM_OS_File_Seek(h, s.arg), s.status);
            continue;
        }
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        unsigned int got = 999;
        EXPECT_EQ(YULM_OS_File_Read(h, buf, s.arg, &got), s.status);
        EXPECT_EQ(got, s.count);
        EXPECT_EQ(std::string(buf, got), s.bytes);
        EXPECT_EQ(buf[got], '#') << "wrote past the count";
    }
    YULM_OS_File_Close(h);
}

TEST_F(OsFile, ReadErrorIsReportedAndSticks) {
    void *h = open("wb");  // write-only: a read sets the error indicator, not end of file
    ASSERT_NE(h, nullptr);
    char buf[4];
    unsigned int got = 99;
    EXPECT_EQ(YULM_OS_File_Read(h, buf, 4, &got), STATUS_FILE_ERROR);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(YULM_OS_File_Read(h, buf, 0, &got), STATUS_FILE_ERROR);
    YULM_OS_File_Close(h);
}

// A stream that cannot seek: the size query's unchecked ftell failure shows as
// 4294967295, and an explicit seek reports the failure.
TEST_F(OsFile, UnseekableStreamGivesErrorSizeAndFailingSeek) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no FIFOs in the file system";
#endif
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    void *h = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(YULM_OS_File_Open(fifo.c_str(), "r+", 0, &size, &h), STATUS_OK);  // read-write: no blocking
    EXPECT_EQ(size, 4294967295u);
    EXPECT_EQ(YULM_OS_File_Seek(h, 0), STATUS_FILE_ERROR);
    YULM_OS_File_Close(h);
}

// Sparse files past 2^31 and past 2^32 bytes, each with a marker near the
// last position the interface can name: the size is the length, or 4294967295
// from 2^32 on; every position up to 2^32 - 1 is reachable on both builds.
TEST_F(OsFile, LargeFilesReachEveryThirtyTwoBitPosition) {
    struct Case { uint64_t length; unsigned int marker; unsigned int size; };
    const Case cases[] = {
        {3ull << 30, 0xBFFFFFF0u, 0xC0000000u},  // 3 GiB: past the signed 32-bit range
        {5ull << 30, 0xFFFFFFF0u, 0xFFFFFFFFu},  // 5 GiB: past what the size slot holds
    };
    const std::string big = dir + "/big";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length >> 30) + " GiB");
        const int fd = ::open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const bool made = ftruncate(fd, static_cast<off_t>(c.length)) == 0 &&
                          pwrite(fd, "MARK", 4, static_cast<off_t>(c.marker)) == 4;
        const int why = errno;
        ::close(fd);
        if (!made) {
            std::remove(big.c_str());
            GTEST_SKIP() << "the file system cannot hold a sparse file of " << c.length << " bytes: "
                         << std::strerror(why);
        }
        void *h = nullptr;
        unsigned int size = 0;
        ASSERT_EQ(YULM_OS_File_Open(big.c_str(), "rb", 0, &size, &h), STATUS_OK);
        EXPECT_EQ(size, c.size);
        char buf[8] = {};
        unsigned int got = 0;
        EXPECT_EQ(YULM_OS_File_Seek(h, c.marker), STATUS_OK);
        EXPECT_EQ(YULM_OS_File_Read(h, buf, 4, &got), STATUS_OK);
        EXPECT_EQ(std::string(buf, got), "MARK");
        EXPECT_EQ(YULM_OS_File_Seek(h, 0x80000000u), STATUS_OK);
        EXPECT_EQ(YULM_OS_File_Read(h, buf, 1, &got), STATUS_OK);
        EXPECT_EQ(got, 1u);
        // The last position: inside the 5 GiB file, past the end of the 3 GiB one.
        EXPECT_EQ(YULM_OS_File_Seek(h, 0xFFFFFFFFu), STATUS_OK);
        EXPECT_EQ(YULM_OS_File_Read(h, buf, 1, &got), c.length > 0xFFFFFFFFu ? STATUS_OK : STATUS_FILE_EOF);
        EXPECT_EQ(got, c.length > 0xFFFFFFFFu ? 1u : 0u);
        YULM_OS_File_Close(h);
        std::remove(big.c_str());
    }
}

TEST(OsFileNull, NullHandleTouchesNothing) {
    unsigned int got = 55;
    char buf[1];
    EXPECT_EQ(YULM_OS_File_Read(nullptr, buf, 1, &got), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(got, 55u);
    EXPECT_EQ(YULM_OS_File_Seek(nullptr, 0), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_File_Close(nullptr), STATUS_INVALID_ARGUMENT);
}

// --- Debug text: written as it is, never read as a format, nothing added.
TEST(OsDebug, WritesTextVerbatimToStandardError) {
    std::string tmpl = tempTemplate("yulm_os_debug");
    const int fd = mkstemp(&tmpl[0]);
    ASSERT_GE(fd, 0);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
    const char text[] = "100%s %d%n done";
    const YULM_STATUS st = YULM_OS_Debug_OutputStr(text);
    YULM_OS_Debug_OutputStr("");
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(st, STATUS_OK);
    char buf[64] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    unlink(tmpl.c_str());
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), text);
}

}  // namespace
