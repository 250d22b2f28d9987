// The texts a host sees for each of the library's own allocations that can
// fail, written out here as literals: they are part of what the host is told,
// so a changed file text or line must fail this table, whatever the library's
// own list of sites says. Releases carry tags too, but the pool reports only
// failed allocations, so theirs never reach the host.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "recording_pool.h"
#include "yulm_memory.h"
#include "yulm_os.h"
#include "yulm_string.h"

namespace {

using Store = testsupport::CountingStore;

std::vector<std::string> gReports;
YULM_STATUS recordReport(void *, unsigned int event, void *text, void *) {
    if (event == SYSTEM_EVENT_ALLOCATION_FAILED) gReports.emplace_back(static_cast<const char *>(text));
    return STATUS_OK;
}

TEST(AllocSites, EveryReportedTextIsTheFixedOne) {
    static unsigned char range[16 * 256];
    struct Case {
        const char *text;
        std::function<void()> fail;  // makes that allocation fail once the store refuses
    };
    const Case cases[] = {
        {"../src/yulm_memory (276)",
         [] {
             YULM::MemPool bitmapPool;
             Store::refuse = true;
             bitmapPool.initCustom(range, sizeof range, 256);
         }},
        {"../src/yulm_memory (679)",
         [] {
             YULM::MemPool bitmapPool;
             ASSERT_EQ(bitmapPool.initCustom(range, sizeof range, 256), STATUS_OK);
             Store::refuse = true;
             EXPECT_EQ(bitmapPool.alloc(10, "t", 1), nullptr);
             Store::refuse = false;
             bitmapPool.close();
         }},
        {"../src/yulm_memory (291)",
         [] {
             YULM::MemPool pool;
             Store::refuse = true;
             EXPECT_EQ(pool.useOwnLock(), STATUS_OUT_OF_MEMORY);
         }},
        {"../src/yulm_string (225)",
         [] {
             Store::refuse = true;
             EXPECT_EQ(YULM_strdup("text"), nullptr);
         }},
        {"src/yulm_os_misc (479)",
         [] {
             YULM_OS_CRITICALSECTION *crit = nullptr;
             Store::refuse = true;
             EXPECT_EQ(YULM_OS_CriticalSection_Create(&crit, false), STATUS_OUT_OF_MEMORY);
         }},
        {"src/yulm_os_misc (672)",
         [] {
             YULM_OS_SEMAPHORE *sema = nullptr;
             Store::refuse = true;
             EXPECT_EQ(YULM_OS_Semaphore_Create(&sema), STATUS_OUT_OF_MEMORY);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Store::reset();
        gReports.clear();
        {
            testsupport::ProcessPool host{testsupport::kCountingStore, recordReport};
            c.fail();
            Store::refuse = false;
        }
        ASSERT_FALSE(gReports.empty()) << "nothing was reported";
        EXPECT_EQ(gReports.front(), c.text);
        EXPECT_EQ(Store::held(), 0);
    }
}

}  // namespace
