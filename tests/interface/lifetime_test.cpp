// Device lifetime through the exports: ZelInit's sensor sequence, teardown,
// failure paths, and the answers of every export without a device.
#include "support/library_fixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zeltest {
namespace {

using Ops = std::vector<int32_t>;

// These tests drive the library through its exported calls and judge it by two things: the status
// each call returns and the ordered log of operations the simulated driver records. Driver answers
// and settings are set up before ZelInit, because ZelInit itself reads the settings and opens the
// sensor. A failed init must end in the same state as no init at all, so ZelGetMode serves as the
// probe for whether a device exists.
class Lifetime : public LibraryTest {};

TEST_F(Lifetime, InitOpensConfiguresAndClosesTheSensorInOrder)
{
    // All three values differ from the start values 0, 0 and 1, so none of the three setters may
    // be skipped and the full sequence appears.
    int32_t words[10] = {0};
    words[5] = 30; // configA
    words[4] = 20; // configB
    words[9] = 4;  // configC
    driver.setSettings(words);

    ASSERT_EQ(ZelInit(), ZEL_OK);

    const Ops expected = {MORVA_OP_CREATE, MORVA_OP_OPEN, MORVA_OP_GET_SETTINGS, MORVA_OP_SET_CONFIG_A,
                          MORVA_OP_SET_CONFIG_B, MORVA_OP_SET_CONFIG_C, MORVA_OP_GET_SETTINGS,
                          MORVA_OP_COMPLETE_SETUP, MORVA_OP_CLOSE};
    EXPECT_EQ(describe(driver.ops()), describe(expected));
    const std::vector<MorvaCall> calls = driver.calls();
    // Stops the test here if the counts differ, since the indexes below rely on it. They follow
    // the expected list: 1 is the open, 3 to 5 are the setters and 7 is CompleteSetup.
    ASSERT_EQ(calls.size(), expected.size());
    EXPECT_EQ(calls[1].argCount, 2);
    EXPECT_EQ(calls[1].args[0], 0);
    EXPECT_EQ(calls[1].args[1], 0);
    EXPECT_EQ(calls[3].args[0], 0); // configA to 0
    EXPECT_EQ(calls[4].args[0], 0); // configB to 0
    EXPECT_EQ(calls[5].args[0], 1); // configC to 1
    EXPECT_EQ(calls[7].args[0], 0); // CompleteSetup(0)
}

TEST_F(Lifetime, InitSkipsSettingsThatAlreadyHaveTheirStartValues)
{
    ASSERT_EQ(ZelInit(), ZEL_OK); // the reset driver reports 0, 0, 1
    // With 0, 0, 1 reported, each setting already matches and its setter drops out, but the second
    // read of the settings still takes place.
    const Ops expected = {MORVA_OP_CREATE, MORVA_OP_OPEN, MORVA_OP_GET_SETTINGS, MORVA_OP_GET_SETTINGS,
                          MORVA_OP_COMPLETE_SETUP, MORVA_OP_CLOSE};
    EXPECT_EQ(describe(driver.ops()), describe(expected));
}

TEST_F(Lifetime, InitIgnoresRefusedStartSettings)
{
    // Only configA is off its start value (50 instead of 0), while configB is 0 and configC is 1.
    // The one setter that is due answers 7 and CompleteSetup answers 9, yet init must still
    // succeed.
    int32_t words[10] = {0};
    words[5] = 50;
    words[9] = 1;
    driver.setSettings(words);
    driver.setAnswer(MORVA_OP_SET_CONFIG_A, 7);
    driver.setAnswer(MORVA_OP_COMPLETE_SETUP, 9);
    EXPECT_EQ(ZelInit(), ZEL_OK);
}

TEST_F(Lifetime, DoneAfterInitDestroysTheSensorObjectOnly)
{
    // The exact comparison below relies on the operation log being empty once initDevice returns,
    // so that only the teardown shows up in it.
    initDevice();
    EXPECT_EQ(ZelDone(), ZEL_OK);
    // The sensor is already closed after ZelInit: no second Close.
    EXPECT_EQ(describe(driver.ops()), describe({MORVA_OP_DESTROY}));
    EXPECT_EQ(driver.objectsAlive(), 0);
}

TEST_F(Lifetime, DoneWithoutDeviceAnswersOk)
{
    EXPECT_EQ(ZelDone(), ZEL_OK);
    EXPECT_EQ(ZelDone(), ZEL_OK);
    EXPECT_TRUE(driver.ops().empty());
}

TEST_F(Lifetime, SecondInitTearsTheFirstDeviceDown)
{
    initDevice();
    ASSERT_EQ(ZelInit(), ZEL_OK);
    const Ops ops = driver.ops();
    ASSERT_FALSE(ops.empty());
    // The old object has to go before the new one is created. Together with the count of one
    // living object, this shows that the first device is not leaked.
    EXPECT_EQ(ops.front(), MORVA_OP_DESTROY);
    EXPECT_EQ(ops[1], MORVA_OP_CREATE);
    EXPECT_EQ(driver.objectsAlive(), 1);
    // Starts at a value other than the expected 0, so the check proves that the call wrote the
    // mode.
    uint16_t mode = 9;
    EXPECT_EQ(ZelGetMode(&mode), ZEL_OK);
    EXPECT_EQ(mode, 0);
}

// One way for ZelInit to fail: the two driver answers that provoke it, and the complete operation
// log it must leave behind.
struct InitFailure {
    const char* name;
    int32_t factoryResult;
    int32_t openAnswer;
    Ops expectedOps;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const InitFailure& c, std::ostream* os) { *os << c.name; }

class InitFailures : public LibraryTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailures, AnswerFailedAndLeaveNoDevice)
{
    const InitFailure& c = GetParam();
    driver.setFactoryResult(c.factoryResult);
    driver.setAnswer(MORVA_OP_OPEN, c.openAnswer);

    EXPECT_EQ(ZelInit(), ZEL_FAILED);

    EXPECT_EQ(describe(driver.ops()), describe(c.expectedOps));
    EXPECT_EQ(driver.objectsAlive(), 0);
    // A marker value: it must survive the call, which shows that a refused ZelGetMode leaves its
    // output alone.
    uint16_t mode = 77;
    EXPECT_EQ(ZelGetMode(&mode), ZEL_NOT_INITIALISED);
    EXPECT_EQ(mode, 77);
}

// The lambda turns each name into the test's suffix, so names must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailures,
    ::testing::Values(
        // The factory hands out no object: nothing else is called.
        InitFailure{"FactoryFails", 5, 0, {MORVA_OP_CREATE}},
        // Open refused: the teardown still closes and destroys the object.
        InitFailure{"OpenRefused", 0, 3, {MORVA_OP_CREATE, MORVA_OP_OPEN, MORVA_OP_CLOSE, MORVA_OP_DESTROY}}),
    [](const ::testing::TestParamInfo<InitFailure>& param) { return std::string(param.param.name); });

// Every export that needs the device, called without one: status 2 and
// nothing written.
struct NoDeviceCall {
    const char* name;
    // Receives one shared scratch buffer, which each entry casts to its export's own output type.
    // Where an export has several 16-bit outputs they sit side by side, at bytes 0, 2 and 4, so a
    // stray write to any of them lands in the checked area.
    std::function<ZelStatus(unsigned char* out)> call;
};

TEST_F(Lifetime, ExportsThatNeedTheDeviceAnswerNotInitialisedAndWriteNothing)
{
    const std::vector<NoDeviceCall> cases = {
        {"ZelGetFramegrabberName", [](unsigned char* o) { return ZelGetFramegrabberName(reinterpret_cast<char*>(o)); }},
        {"ZelGetVersion", [](unsigned char* o) { return ZelGetVersion(reinterpret_cast<char*>(o)); }},
        {"ZelSetMode", [](unsigned char*) { return ZelSetMode(1); }},
        {"ZelGetMode", [](unsigned char* o) { return ZelGetMode(reinterpret_cast<uint16_t*>(o)); }},
        {"ZelGetResolution", [](unsigned char* o) { return ZelGetResolution(0, reinterpret_cast<double*>(o)); }},
        {"ZelGetImageDimensions",
         [](unsigned char* o) { return ZelGetImageDimensions(reinterpret_cast<uint16_t*>(o), reinterpret_cast<uint16_t*>(o + 2)); }},
        {"ZelTune", [](unsigned char*) { return ZelTune(0); }},
        {"ZelCaptureFrame", [](unsigned char* o) { return ZelCaptureFrame(0, o, 0); }},
        {"ZelStopCapture", [](unsigned char*) { return ZelStopCapture(); }},
        {"ZelStartCapture", [](unsigned char*) { return ZelStartCapture(0); }},
        {"ZelGetForensicResolution",
         [](unsigned char* o) { return ZelGetForensicResolution(0, reinterpret_cast<double*>(o)); }},
        {"ZelGetForensicDimensions",
         [](unsigned char* o) { return ZelGetForensicDimensions(reinterpret_cast<uint16_t*>(o), reinterpret_cast<uint16_t*>(o + 2)); }},
        {"ZelGetForensicImage", [](unsigned char* o) { return ZelGetForensicImage(o); }},
        {"ZelSetConfig", [](unsigned char*) { return ZelSetConfig(10, 10, 2); }},
        {"ZelGetConfig",
         [](unsigned char* o) {
             return ZelGetConfig(reinterpret_cast<uint16_t*>(o), reinterpret_cast<uint16_t*>(o + 2), reinterpret_cast<uint16_t*>(o + 4));
         }},
        {"ZelGetCapture", [](unsigned char* o) { return ZelGetCapture(reinterpret_cast<uint8_t**>(o)); }},
        {"ZelGetOrientation", [](unsigned char* o) { return ZelGetOrientation(reinterpret_cast<uint16_t*>(o)); }},
        {"ZelSetOrientation", [](unsigned char*) { return ZelSetOrientation(1); }},
        {"ZelDump", [](unsigned char*) { return ZelDump("never-written.txt", 1); }},
        {"ZelSetCheckOp", [](unsigned char*) { return ZelSetCheckOp(0); }},
        {"ZelLoadConfig", [](unsigned char*) { return ZelLoadConfig(0); }},
        {"ZelSaveConfig", [](unsigned char*) { return ZelSaveConfig(0); }},
        {"ZelSetInternalConfigFile", [](unsigned char*) { return ZelSetInternalConfigFile(0, 0); }},
    };
    for (const NoDeviceCall& c : cases) {
        SCOPED_TRACE(c.name);
        // Aligned to 8 because the entries also view this buffer as doubles and as a pointer.
        alignas(8) unsigned char out[72416];
        // Refilled for every case, so a write by one export cannot be blamed on the next.
        std::memset(out, 0xA5, sizeof out);
        EXPECT_EQ(c.call(out), ZEL_NOT_INITIALISED);
        // Gathered into one flag so that a stray write gives a single failure rather than one for
        // each changed byte.
        bool untouched = true;
        for (unsigned char b : out) untouched = untouched && b == 0xA5;
        EXPECT_TRUE(untouched);
    }
    // Checked after the loop, so it covers all the cases: none of them may reach the driver.
    EXPECT_TRUE(driver.ops().empty());
}

TEST_F(Lifetime, ExportsThatNeedNoDeviceAnswerWithAndWithoutOne)
{
    // The pass without a device has to come first, since nothing in the loop ends the device that
    // the second pass creates.
    for (bool withDevice : {false, true}) {
        SCOPED_TRACE(withDevice ? "with device" : "without device");
        if (withDevice) initDevice();
        EXPECT_EQ(ZelChannelCount(), 1);
        EXPECT_EQ(ZelSetFrameGrabber(1), ZEL_OK);
        // Of the values tried, only 1 is accepted; its neighbours 0 and 2 are refused, whether or
        // not a device exists.
        EXPECT_EQ(ZelSetFrameGrabber(0), ZEL_FAILED);
        EXPECT_EQ(ZelSetFrameGrabber(2), ZEL_FAILED);
        EXPECT_EQ(ZelSynchronizeFramegrabber(), ZEL_OK);
    }
}

} // namespace
} // namespace zeltest
