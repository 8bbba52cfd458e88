// The driver module through its exports: the environment read by the
// factory, MorvaSimConfigure, and scripted answers and queued frames taking
// precedence over the simulated scanner.
#include "platform/host.h"
#include "sensor/isensor.h"
#include "simulator/morva_control.h"
#include "simulator/control/sim_driver.h"
#include "simulator/measures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

void setEnv(const char* key, const char* value) { zel::host::setVariable(key, value); }

// Each test starts from a reset driver with the module's two factory exports resolved. A test that
// destroys the sensor itself must set the pointer back to null, or TearDown destroys it a second
// time.
class Driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.ok());
        create = reinterpret_cast<zel::SensorFactory>(sim.symbol("CreateISensor"));
        destroy = reinterpret_cast<zel::SensorDestroy>(sim.symbol("DestroySensor"));
        ASSERT_TRUE(create && destroy);
        sim.reset();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion in SetUp has failed, so both the sensor
        // and the driver are checked before use.
        if (sensor != nullptr) destroy(sensor);
        // The environment belongs to the process and outlives a test, so a key left set would
        // reach the next test's factory. A key newly passed to setEnv must be added to this list.
        for (const char* key : {"MORVA_SIM_SCENE", "MORVA_SIM_FAULT_STALL", "MORVA_SIM_COUNTER", "MORVA_SIM_FAULT_FACTORY",
                                "MORVA_SIM_PERIOD_MS"}) {
            setEnv(key, nullptr);
        }
        if (sim.ok()) sim.reset();
    }
    bool makeSensor()
    {
        int32_t slot = -1;
        return create(&slot, &sensor) == 0 && sensor != nullptr;
    }
    int32_t grab(std::vector<uint8_t>* frame)
    {
        // Refilled with zeros on each call, so pixels of an earlier grab cannot pass for a new
        // frame.
        frame->assign(simtest::kW * simtest::kH, 0);
        return sensor->ops->Grab(sensor, frame->data(), zel::kGrabArgument, 0, 0);
    }

    zeltest::SimDriver sim;
    zel::ISensor* sensor = nullptr;
    zel::SensorFactory create = nullptr;
    zel::SensorDestroy destroy = nullptr;
};

} // namespace

TEST_F(Driver, FactoryReadsTheEnvironment)
{
    setEnv("MORVA_SIM_SCENE", "empty");
    ASSERT_TRUE(makeSensor());
    std::vector<uint8_t> f;
    ASSERT_EQ(grab(&f), 0);
    EXPECT_TRUE(simtest::isBlank(f.data(), 0));
    destroy(sensor);
    sensor = nullptr;

    // A new sensor object takes the changed environment.
    setEnv("MORVA_SIM_SCENE", "print");
    ASSERT_TRUE(makeSensor());
    ASSERT_EQ(grab(&f), 0);
    EXPECT_FALSE(simtest::isBlank(f.data(), 0));
}

TEST_F(Driver, BadEnvironmentValueFallsBackAndStillWorks)
{
    setEnv("MORVA_SIM_SCENE", "no-such-scene");
    setEnv("MORVA_SIM_PERIOD_MS", "-5");
    ASSERT_TRUE(makeSensor());
    std::vector<uint8_t> f;
    ASSERT_EQ(grab(&f), 0); // period back to 0: a frame at once
    EXPECT_FALSE(simtest::isBlank(f.data(), 0));
}

TEST_F(Driver, FactoryFaultAndScriptedFactoryResult)
{
    setEnv("MORVA_SIM_FAULT_FACTORY", "on");
    int32_t slot = 0;
    EXPECT_NE(create(&slot, &sensor), 0);
    // Cleared so that TearDown does not destroy whatever the failed call may have left here.
    sensor = nullptr;
    // The environment fault is still on, so getting exactly 7 shows that the script wins over it.
    sim.setFactoryResult(7); // scripted first
    EXPECT_EQ(create(&slot, &sensor), 7);
    sensor = nullptr;
}

TEST_F(Driver, ConfigureActsAtOnceAndSurvivesANewSensor)
{
    ASSERT_TRUE(makeSensor());
    std::vector<uint8_t> f;
    // The sensor already exists here, so the 57 of a stalled grab shows that the change needs no
    // new object.
    EXPECT_EQ(sim.configure("MORVA_SIM_FAULT_STALL", "on"), 0);
    EXPECT_EQ(grab(&f), 57);
    destroy(sensor);
    sensor = nullptr;
    ASSERT_TRUE(makeSensor());
    // The environment holds no stall, so this 57 can only come from the configured value outliving
    // the first sensor.
    EXPECT_EQ(grab(&f), 57);
    EXPECT_EQ(sim.configure("MORVA_SIM_FAULT_STALL", nullptr), 0); // back to the environment's value
    EXPECT_EQ(grab(&f), 0);

    EXPECT_EQ(sim.configure("MORVA_SIM_NO_SUCH_KEY", "1"), 1);
    EXPECT_EQ(sim.configure(nullptr, "1"), 1);
    EXPECT_EQ(sim.configure("MORVA_SIM_PERIOD_MS", "soon"), 1);
    EXPECT_EQ(grab(&f), 0); // the bad period fell back to 0
}

TEST_F(Driver, ScriptedAnswersAndQueuedFramesComeFirst)
{
    ASSERT_TRUE(makeSensor());
    ASSERT_EQ(sim.configure("MORVA_SIM_FAULT_STALL", "on"), 0);
    ASSERT_EQ(sim.configure("MORVA_SIM_FAULT_OPEN", "always"), 0);
    ASSERT_EQ(sim.configure("MORVA_SIM_FAULT_SETTING", "abc"), 0);
    std::vector<uint8_t> f;
    // Baseline: all three faults must be seen to act first, otherwise the scripted successes below
    // would prove nothing.
    EXPECT_EQ(grab(&f), 57);
    EXPECT_EQ(sensor->ops->Open(sensor, 0, 0), 1);
    EXPECT_EQ(sensor->ops->SetConfigB(sensor, 10), 1);

    // Two answers for three grabs: 0 lets a frame through despite the stall, 3 is returned as it
    // stands, and the third grab finds the queue empty and gets the stall's 57 again.
    sim.queueAnswers(MORVA_OP_GRAB, {0, 3});
    sim.setAnswer(MORVA_OP_OPEN, 0);
    sim.setAnswer(MORVA_OP_SET_CONFIG_B, 0);
    EXPECT_EQ(grab(&f), 0);
    EXPECT_FALSE(simtest::isBlank(f.data(), 0)); // the simulated frame
    EXPECT_EQ(grab(&f), 3);
    EXPECT_EQ(grab(&f), 57);
    EXPECT_EQ(sensor->ops->Open(sensor, 0, 0), 0);
    EXPECT_EQ(sensor->ops->SetConfigB(sensor, 10), 0);

    // A queued frame beats the stall and repeats once the queue is drained.
    std::vector<uint8_t> mine(simtest::kW * simtest::kH, 77);
    sim.queueFrame(mine.data());
    EXPECT_EQ(grab(&f), 0);
    EXPECT_EQ(f, mine);
    EXPECT_EQ(grab(&f), 0);
    EXPECT_EQ(f, mine);
}

TEST_F(Driver, SettingsReachTheFrames)
{
    ASSERT_TRUE(makeSensor());
    ASSERT_EQ(sim.configure("MORVA_SIM_SCENE", "ramp"), 0);
    std::vector<uint8_t> plain, bright;
    ASSERT_EQ(grab(&plain), 0);
    ASSERT_EQ(sensor->ops->SetConfigB(sensor, 100), 0);
    ASSERT_EQ(grab(&bright), 0);
    // The exact difference holds only while neither pixel is clipped at 0 or 255.
    EXPECT_EQ(static_cast<int>(bright[0]) - static_cast<int>(plain[0]), 40);
}

TEST_F(Driver, CounterNumbersTheFramesSinceTheSensorWasMade)
{
    // Set before makeSensor, because the factory reads the environment when it creates the sensor.
    setEnv("MORVA_SIM_COUNTER", "on");
    setEnv("MORVA_SIM_SCENE", "grid");
    ASSERT_TRUE(makeSensor());
    EXPECT_EQ(sim.lastFrameNumber(), -1);
    std::vector<uint8_t> f;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(grab(&f), 0);
        EXPECT_EQ(f[0], 16); // bit 31 of a small number is 0
        EXPECT_EQ(sim.lastFrameNumber(), i);
    }
    // The strip encodes the same number.
    EXPECT_EQ(f[31 * 4], 16);
    // Bit b starts at pixel (31 - b) * 4, so bit 1 is at 120 and bit 0 at 124. The last frame is
    // number 2, which makes the first light and the second dark.
    EXPECT_EQ(f[30 * 4], 240); // 2 = binary 10
}

TEST_F(Driver, CallLogKeepsTheMostRecentCallsOnly)
{
    // A second handle sees calls made through the fixture's sensor, so the log is shared by the
    // module and not kept per handle.
    zeltest::SimDriver log;
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE(makeSensor());
    // Cleared after makeSensor, so that calls made during creation do not count.
    log.clearCalls();
    // SetFrameSize records its arguments, which number the calls.
    const int32_t total = 20000;
    for (int32_t i = 0; i < total; ++i) sensor->ops->SetFrameSize(sensor, i, 0);
    const std::vector<MorvaCall> calls = log.calls();
    ASSERT_EQ(calls.size(), 8192u);
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].op, MORVA_OP_SET_FRAME_SIZE);
        // With 20000 calls and 8192 kept, the oldest entry is call 11808 and the last is 19999, in
        // calling order.
        ASSERT_EQ(calls[i].args[0], total - 8192 + static_cast<int32_t>(i)) << i;
    }
    log.clearCalls();
    EXPECT_TRUE(log.calls().empty());
    // One call after the clear must be the sole entry, which shows that the log starts afresh even
    // after it has overflowed.
    sensor->ops->Tune(sensor);
    EXPECT_EQ(log.ops(), std::vector<int32_t>{MORVA_OP_TUNE});
}
