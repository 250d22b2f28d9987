// The description record as the library is loaded, before any call of the
// entry point: zero but for its list node, which a static initialiser links to
// itself; the first call clears the node with the rest of the record.
#include <gtest/gtest.h>

#include "yulm_lowpass.h"

namespace {

TEST(DescriptionAtLoad, NodeSelfLinkedUntilFirstCall) {
    YULM_DSP_DESCRIPTION_EX &d = YULM::dsplowpass2;
    EXPECT_EQ(d.link.next, &d.link);
    EXPECT_EQ(d.link.prev, &d.link);
    EXPECT_EQ(d.link.data, nullptr);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&d);
    for (size_t i = 0; i < sizeof d; ++i) {
        if (i >= offsetof(YULM_DSP_DESCRIPTION_EX, link) &&
            i < offsetof(YULM_DSP_DESCRIPTION_EX, link) + sizeof d.link)
            continue;
        ASSERT_EQ(bytes[i], 0) << "byte " << i << " is set before the first call";
    }

    YULM_DSP_DESCRIPTION_EX *r = YULMGetDSPDescriptionEx();
    ASSERT_EQ(r, &d);
    EXPECT_EQ(d.link.next, nullptr);
    EXPECT_EQ(d.link.prev, nullptr);
    EXPECT_EQ(d.link.data, nullptr);
    EXPECT_STREQ(d.name, "YULM IT Lowpass");
}

}  // namespace
