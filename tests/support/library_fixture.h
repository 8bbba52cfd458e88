// Fixture for tests that drive the library through its exports with the
// scriptable sensor driver behind it. Every test starts from a reset driver
// and ends with the device torn down.
#pragma once

#include "simulator/control/sim_driver.h"
#include "zel32.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltest {

class LibraryTest : public ::testing::Test {
protected:
    LibraryTest() = default;
    // The control binding on the driver module of that file instead of the
    // one beside the program (a 64-bit simulator that scripts, through a
    // control section, the 32-bit one the library drives in its host).
    explicit LibraryTest(const std::string& driverFile) : driver(driverFile.c_str()) {}

    void SetUp() override
    {
        ASSERT_TRUE(driver.ok()) << "the scriptable sensor driver could not be loaded";
        driver.reset();
    }
    void TearDown() override { ZelDone(); }

    // ZelInit with a fresh call log afterwards.
    void initDevice()
    {
        ASSERT_EQ(ZelInit(), ZEL_OK);
        driver.clearCalls();
    }

    SimDriver driver;
};

} // namespace zeltest
