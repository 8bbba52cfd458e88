// Information, mode, resolution, dimension, configuration and orientation
// exports on an initialised device.
#include "support/library_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zeltest {
namespace {

// The tests call one group of exports each on a device that the fixture has just initialised, and
// compare the answers with fixed values. Output variables often start at a value that the call
// must not leave there, so an export that writes nothing is noticed. Where it matters whether the
// sensor was reached, the test reads driver.ops(), the simulated driver's call log, which must
// still be empty after SetUp for those checks to hold.
class Device : public LibraryTest {
protected:
    void SetUp() override
    {
        // This override hides the base version, so the base set-up runs only because it is called
        // here.
        LibraryTest::SetUp();
        initDevice();
    }
};

TEST_F(Device, ReportsNameAndVersionWithTheirTerminator)
{
    char name[32];
    // The filler makes an overrun visible: the name has 15 characters, its terminator goes to
    // index 15, and index 16 must still hold 'x'.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(ZelGetFramegrabberName(name), ZEL_OK);
    EXPECT_STREQ(name, "Quorbix QVS5100");
    EXPECT_EQ(name[16], 'x'); // 16 bytes written, no more

    char version[16];
    std::memset(version, 'x', sizeof version);
    ASSERT_EQ(ZelGetVersion(version), ZEL_OK);
    EXPECT_STREQ(version, ZEL_VERSION_TEXT);
    // The text has the form 1.14.000, eight characters with the terminator at index 8, so index 9
    // is the first byte that must stay untouched.
    EXPECT_EQ(version[9], 'x');
}

// The header's version macros are the build's project version, written as
// the library itself reports it.
TEST_F(Device, HeaderVersionIsTheProjectVersionAndTheReportedOne)
{
    char version[16] = {};
    ASSERT_EQ(ZelGetVersion(version), ZEL_OK);
    EXPECT_STREQ(version, ZEL_VERSION_TEXT);
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_BUILD);
    EXPECT_STREQ(text, ZEL_PROJECT_VERSION);
    // Only the padding differs from the project version: build 0 gives 1.14.0 above and 1.14.000
    // here.
    std::snprintf(text, sizeof text, "%d.%d.%03d", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_BUILD);
    EXPECT_STREQ(text, ZEL_VERSION_TEXT);
}

struct ModeCase {
    uint16_t mode;
    double dpi;
    // Dots per tenth of a millimetre, which is dpi / 254: 340 / 254 = 1.3385826771653544.
    double perTenthMm;
    uint16_t width;
    uint16_t height;
};

TEST_F(Device, ModesReportExactResolutionsAndDimensions)
{
    // Mode 0 after ZelInit, then 1, then back to 0.
    const std::vector<ModeCase> cases = {
        {0, 340.0, 1.3385826771653544, 256, 255},
        {1, 500.0, 1.968503937007874, 248, 292},
        {0, 340.0, 1.3385826771653544, 256, 255},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(ZelSetMode(c.mode), ZEL_OK);
        uint16_t mode = 9;
        ASSERT_EQ(ZelGetMode(&mode), ZEL_OK);
        EXPECT_EQ(mode, c.mode);
        double value = -1.0;
        EXPECT_EQ(ZelGetResolution(ZEL_UNIT_DPI, &value), ZEL_OK);
        // Compared without a tolerance, so a change in the order of the library's arithmetic that
        // alters the last bit fails here.
        EXPECT_EQ(value, c.dpi);
        EXPECT_EQ(ZelGetResolution(ZEL_UNIT_DOTS_PER_TMM, &value), ZEL_OK);
        EXPECT_EQ(value, c.perTenthMm);
        uint16_t width = 0;
        uint16_t height = 0;
        ASSERT_EQ(ZelGetImageDimensions(&width, &height), ZEL_OK);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // The forensic size does not follow the mode. In mode 0 the variables still hold 256 and
        // 255 from the call above, so that pass also proves that both are written.
        ASSERT_EQ(ZelGetForensicDimensions(&width, &height), ZEL_OK);
        EXPECT_EQ(width, 248);
        EXPECT_EQ(height, 292);
    }
}

TEST_F(Device, ResolutionOfAnUnknownUnitIsZeroAndFailed)
{
    double value = -1.0;
    EXPECT_EQ(ZelGetResolution(2, &value), ZEL_FAILED);
    EXPECT_EQ(value, 0.0);
}

TEST_F(Device, ForensicResolutionIsZeroBeforeAnyForensicImage)
{
    for (uint16_t unit : {0, 1, 2}) {
        double value = -1.0;
        EXPECT_EQ(ZelGetForensicResolution(unit, &value), ZEL_FAILED);
        EXPECT_EQ(value, 0.0);
    }
}

TEST_F(Device, UnknownModeChangesNothing)
{
    // Moves the orientation off its starting value 3, so that a reset by the refused mode would
    // show.
    ASSERT_EQ(ZelSetOrientation(1), ZEL_OK);
    EXPECT_EQ(ZelSetMode(2), ZEL_FAILED);
    uint16_t mode = 9;
    ZelGetMode(&mode);
    EXPECT_EQ(mode, 0);
    uint16_t code = 0;
    ZelGetOrientation(&code);
    EXPECT_EQ(code, 1);
    double value = 0.0;
    ZelGetResolution(ZEL_UNIT_DPI, &value);
    EXPECT_EQ(value, 340.0);
}

TEST_F(Device, OrientationStartsAtThreeAndIsResetOnlyByARealModeChange)
{
    uint16_t code = 0;
    ASSERT_EQ(ZelGetOrientation(&code), ZEL_OK);
    EXPECT_EQ(code, 3);

    ASSERT_EQ(ZelSetOrientation(7), ZEL_OK); // stored without a check
    ZelGetOrientation(&code);
    EXPECT_EQ(code, 7);

    ASSERT_EQ(ZelSetMode(0), ZEL_OK); // the current mode: nothing changes
    ZelGetOrientation(&code);
    EXPECT_EQ(code, 7);

    ASSERT_EQ(ZelSetMode(1), ZEL_OK); // a new processor starts at 3
    ZelGetOrientation(&code);
    EXPECT_EQ(code, 3);
}

TEST_F(Device, ModeSwitchDoesNotTouchTheSensor)
{
    ASSERT_EQ(ZelSetMode(1), ZEL_OK);
    ASSERT_EQ(ZelSetMode(0), ZEL_OK);
    EXPECT_TRUE(driver.ops().empty()) << describe(driver.ops());
}

TEST_F(Device, AcceptedAndIgnoredExportsAnswerOk)
{
    EXPECT_EQ(ZelSetCheckOp(123), ZEL_OK);
    EXPECT_EQ(ZelLoadConfig(0xFFFFFFFFu), ZEL_OK);
    EXPECT_EQ(ZelSaveConfig(1), ZEL_OK);
    EXPECT_EQ(ZelSetInternalConfigFile(1, 2), ZEL_OK);
    EXPECT_TRUE(driver.ops().empty());
}

TEST_F(Device, GetConfigReadsTheSensorEvenWhileItIsClosed)
{
    // Different numbers in the three words show which one feeds which output: word 5 the first,
    // word 4 the second, word 9 the third.
    int32_t words[10] = {0};
    words[5] = 42;
    words[4] = 17;
    words[9] = 0x10006; // only the low 16 bits are reported
    driver.setSettings(words);

    uint16_t a = 0, b = 0, c = 0;
    ASSERT_EQ(ZelGetConfig(&a, &b, &c), ZEL_OK);
    EXPECT_EQ(a, 42);
    EXPECT_EQ(b, 17);
    EXPECT_EQ(c, 6);
    // Exactly one entry: the settings are read with no open before and no close after.
    EXPECT_EQ(describe(driver.ops()), describe({MORVA_OP_GET_SETTINGS}));
}

TEST_F(Device, SetConfigWhileClosedSendsNothing)
{
    // None of these values matches the 0, 0 and 1 expected below, so a stored copy of them would
    // be noticed.
    EXPECT_EQ(ZelSetConfig(500, 65535, 0), ZEL_OK);
    EXPECT_TRUE(driver.ops().empty()) << describe(driver.ops());
    // What ZelGetConfig reports is what the sensor itself says.
    uint16_t a = 9, b = 9, c = 9;
    ASSERT_EQ(ZelGetConfig(&a, &b, &c), ZEL_OK);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 1);
}

} // namespace
} // namespace zeltest
