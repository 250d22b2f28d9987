// YULM_strdup over a process-wide pool whose callbacks record every request:
// one block of length + 1 (plus the pool's header) with the duplicator's tag,
// the copy in it, and null with the pool's own report when the callback refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guard_page.h"
#include "recording_pool.h"
#include "support.h"
#include "yulm_memory.h"
#include "yulm_string.h"
#include "yulm_types.h"

namespace {

struct Request {
    unsigned int size, memoryType;
    void *block;
};
struct Report {
    unsigned int event;
    std::string text;
    uintptr_t size;
};

std::vector<Request> gRequests;
std::vector<void *> gFreed;
std::vector<Report> gReports;
bool gRefuse = false;

void *recordAlloc(unsigned int size, unsigned int memoryType) {
    void *block = gRefuse ? nullptr : std::malloc(size);
    gRequests.push_back({size, memoryType, block});
    return block;
}
void *recordRealloc(void *ptr, unsigned int size, unsigned int) { return std::realloc(ptr, size); }
void recordFree(void *ptr, unsigned int) {
    gFreed.push_back(ptr);
    std::free(ptr);
}
YULM_STATUS recordEvent(void *, unsigned int event, void *value1, void *value2) {
    gReports.push_back({event, static_cast<const char *>(value1), reinterpret_cast<uintptr_t>(value2)});
    return STATUS_OK;
}

class StringDup : public ::testing::Test {
protected:
    // Every type mask bit kept: the flags reach the callback as the duplicator passed them.
    testsupport::ProcessPool host{{recordAlloc, recordRealloc, recordFree}, recordEvent, testsupport::kAllMemoryTypes};
    YULM::MemPool &pool = host.pool;

    void SetUp() override {
        gRequests.clear();
        gFreed.clear();
        gReports.clear();
        gRefuse = false;
    }
};

TEST_F(StringDup, OneBlockOfLengthPlusOneHoldsTheCopy) {
    testsupport::GuardPage page;  // the source ends at a page end: no read past its terminator
    const char *rows[] = {"abc", "", "\xE9\x80 with high bytes", "0123456789012345678901234567890123456789"};
    for (const char *text : rows) {
        gRequests.clear();
        gFreed.clear();
        const char *src = page.placeString(text);
        const unsigned length = static_cast<unsigned>(std::strlen(text));
        SCOPED_TRACE(testing::Message() << "YULM_strdup('" << text << "')");

        char *copy = YULM_strdup(src);
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(gRequests.size(), 1u);
        EXPECT_EQ(gRequests[0].size, length + 1 + YULM::MEMPOOL_HEADER_SIZE);
        EXPECT_EQ(gRequests[0].memoryType, 0u);
        EXPECT_EQ(copy, static_cast<char *>(gRequests[0].block) + YULM::MEMPOOL_HEADER_SIZE);
        EXPECT_EQ(pool.getSize(copy, __FILE__, __LINE__), static_cast<int>(length + 1));
        EXPECT_NE(copy, src);
        EXPECT_EQ(std::memcmp(copy, text, length + 1), 0);

        pool.free(copy, __FILE__, __LINE__);
        ASSERT_EQ(gFreed.size(), 1u);
        EXPECT_EQ(gFreed[0], gRequests[0].block);
    }
    EXPECT_TRUE(gReports.empty());
}

TEST_F(StringDup, RefusedBlockGivesNullAndThePoolReportsTheTag) {
    gRefuse = true;
    EXPECT_EQ(YULM_strdup("abcdef"), nullptr);
    ASSERT_EQ(gRequests.size(), 1u);
    EXPECT_EQ(gRequests[0].size, 7u + YULM::MEMPOOL_HEADER_SIZE);
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_EQ(gReports[0].event, static_cast<unsigned>(SYSTEM_EVENT_ALLOCATION_FAILED));
    EXPECT_EQ(gReports[0].text, testsupport::siteText(YULM::sites::kStringDup));
    EXPECT_EQ(gReports[0].size, 7u);  // as asked, without the header
    EXPECT_TRUE(gFreed.empty());
}

}  // namespace
