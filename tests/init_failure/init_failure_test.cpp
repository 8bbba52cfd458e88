// ZelInit without a usable driver next to the library: this program runs
// from folders that hold the library and either no driver at all or a
// driver without its factory, while the current directory holds a working
// driver that must not be picked up.
#include "zel32.h"

#include <gtest/gtest.h>

TEST(InitWithoutUsableDriver, AnswersFailedAndLeavesNoDevice)
{
    EXPECT_EQ(ZelInit(), ZEL_FAILED);
    uint16_t mode = 77;
    EXPECT_EQ(ZelGetMode(&mode), ZEL_NOT_INITIALISED);
    EXPECT_EQ(mode, 77);
    EXPECT_EQ(ZelDone(), ZEL_OK);
}
