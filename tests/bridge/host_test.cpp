// The driver host below the library: the channel's message checks, the host
// program's refusal of malformed requests, a sensor driven through it whose
// host is killed inside a Grab, and a host that outlives its application.
#include "bridge/bridge_support.h"
#include "platform/bridge.h"
#include "sensor/bridge/protocol.h"
#include "sensor/sensor_driver.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {
namespace {

using namespace zel;

// Each case gets a channel pair of its own and a receiver that expects 72 bytes, so the outcome
// depends only on what was sent: 71 or 73 bytes are refused for their size, and silence is told
// apart from a closed peer.
TEST(Channel, MessagesOfAnotherSizeAndAClosedPeerAreTold)
{
    const struct {
        const char* name;
        size_t sent;  // 0: nothing sent
        bool closePeer;
        platform::Received expected;
    } cases[] = {
        {"exact size", 72, false, platform::Received::kMessage},
        {"shorter", 71, false, platform::Received::kWrongSize},
        {"longer", 73, false, platform::Received::kWrongSize},
        {"much longer", 900, false, platform::Received::kWrongSize},
        {"nothing yet", 0, false, platform::Received::kTimedOut},
        {"peer closed", 0, true, platform::Received::kClosed},
    };
    for (const auto& c : cases) {
        platform::ChannelPair pair;
        ASSERT_TRUE(platform::createChannelPair(&pair));
        // Never shorter than 72 bytes, because the follow-up send below reads that many from it:
        // the 71-byte case and the cases that send nothing still get 72, while the 900-byte case
        // gets its full 900.
        std::vector<uint8_t> out(c.sent > 72 ? c.sent : 72, 0x5A);
        if (c.sent != 0) {
            ASSERT_TRUE(platform::sendMessage(pair.theirs, out.data(), c.sent)) << c.name;
        }
        if (c.closePeer) {
            platform::closeChannel(pair.theirs);
            // Null marks the end as gone: the follow-up exchange is skipped, and the close at the
            // bottom of the loop does not get a stale pointer.
            pair.theirs = nullptr;
        }
        uint8_t in[72] = {};
        EXPECT_EQ(platform::receiveMessage(pair.mine, in, sizeof(in), 20), c.expected) << c.name;
        if (c.expected == platform::Received::kMessage) {
            // The buffer started zeroed, so 0x5A in its last byte shows that the message arrived
            // to its end.
            EXPECT_EQ(in[71], 0x5A);
        }
        // A refused message is consumed whole: the next one reads cleanly.
        if (pair.theirs != nullptr) {
            ASSERT_TRUE(platform::sendMessage(pair.theirs, out.data(), sizeof(in))) << c.name;
            EXPECT_EQ(platform::receiveMessage(pair.mine, in, sizeof(in), 1000), platform::Received::kMessage) << c.name;
        }
        platform::closeChannel(pair.mine);
        platform::closeChannel(pair.theirs);
    }
}

TEST(Section, OpenOnlyByNameUntilUnnamed)
{
    const std::string name = platform::uniqueEndpointName("zel32-test");
    // The process id keeps test programs running at the same time apart, and two calls with the
    // same prefix must still differ within one process.
    EXPECT_NE(name.find(std::to_string(getpid())), std::string::npos);
    EXPECT_NE(name, platform::uniqueEndpointName("zel32-test"));
    platform::Section* made = platform::createSection(name, 4096);
    ASSERT_NE(made, nullptr);
    // The name cannot be taken twice, nor a section opened larger than made.
    EXPECT_EQ(platform::createSection(name, 4096), nullptr);
    EXPECT_EQ(platform::openSection(name, 8192), nullptr);
    platform::Section* opened = platform::openSection(name, 4096);
    ASSERT_NE(opened, nullptr);
    // Written through one handle and read through the other: both must map the same memory, not a
    // copy of it.
    static_cast<uint8_t*>(platform::sectionMemory(made))[100] = 77;
    EXPECT_EQ(static_cast<uint8_t*>(platform::sectionMemory(opened))[100], 77);
    // Takes away the name only. Later opens fail, while both handles still have to be closed.
    platform::unnameSection(made);
    EXPECT_EQ(platform::openSection(name, 4096), nullptr);
    platform::closeSection(opened);
    platform::closeSection(made);
}

// The host program started by hand, as the library starts it.
class RawHost {
public:
    // The parent argument goes into the section header alone; the command line carries the real
    // process id whatever is passed here. A test can thus make the two disagree. The header must
    // be complete before the child starts, since the child is given the section's name and may
    // read it straight away.
    explicit RawHost(uint32_t parent = platform::currentProcessId())
    {
        const std::string name = platform::uniqueEndpointName("zel32-test");
        _section = platform::createSection(name, bridge::kSectionBytes);
        bridge::SectionHeader header{bridge::kSectionMark, bridge::kProtocolVersion, parent,
                                     static_cast<uint32_t>(bridge::kFrameBytes)};
        std::memcpy(platform::sectionMemory(_section), &header, sizeof(header));
        platform::ChannelPair pair;
        platform::createChannelPair(&pair);
        _channel = pair.mine;
        _child = platform::startChild(platform::ownModuleFolder() + platform::hostProgramName(),
                                      {bridge::kSectionArgument, name, bridge::kChannelArgument,
                                       platform::channelToken(pair.theirs), bridge::kParentArgument,
                                       std::to_string(platform::currentProcessId())},
                                      pair.theirs);
        // The child was started with this end, so the test gives up its own handle and keeps just
        // its side of the pair.
        platform::closeChannel(pair.theirs);
    }
    ~RawHost()
    {
        platform::closeChild(_child);
        platform::closeChannel(_channel);
        platform::closeSection(_section);
    }
    // Takes the first message, which the host sends unasked. Call it once and before any request:
    // otherwise the ready message would be received in place of the first answer. A timeout, a
    // closed channel or a wrong size all give false.
    bool ready()
    {
        bridge::Answer answer{};
        return platform::receiveMessage(_channel, &answer, sizeof(answer), 10000) == platform::Received::kMessage &&
               answer.mark == bridge::kAnswerMark && answer.op == bridge::kOpReady && answer.answer == 0;
    }
    platform::Channel* channel() { return _channel; }
    // The host's end, within a bound against a host that would not end.
    platform::ChildEnd end() { return platform::waitChild(_child, 10000); }
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

private:
    platform::Section* _section = nullptr;
    platform::Channel* _channel = nullptr;
    platform::Child* _child = nullptr;
};

// Fields not set here stay zero. The caller picks the sequence, which for a new host starts at 1
// and goes up by one with each request.
bridge::Request request(uint32_t sequence, int32_t op)
{
    bridge::Request r{};
    r.mark = bridge::kRequestMark;
    r.sequence = sequence;
    r.op = op;
    return r;
}

// Each case departs from a valid first request in one respect, so the exit code can be put down to
// that one check. For example, sequence 2 on a new host is a skip, since 1 was due.
TEST(HostProgram, MalformedRequestsEndTheHostWithItsCode)
{
    const struct {
        const char* name;
        std::function<bool(platform::Channel*)> send;
    } cases[] = {
        {"wrong mark", [](platform::Channel* c) {
             bridge::Request r = request(1, bridge::kOpOpen);
             r.mark = 0;
             return platform::sendMessage(c, &r, sizeof(r));
         }},
        {"sequence skipped", [](platform::Channel* c) {
             const bridge::Request r = request(2, bridge::kOpOpen);
             return platform::sendMessage(c, &r, sizeof(r));
         }},
        {"operation not in the table", [](platform::Channel* c) {
             const bridge::Request r = request(1, 2);
             return platform::sendMessage(c, &r, sizeof(r));
         }},
        {"the host's own ready as a request", [](platform::Channel* c) {
             const bridge::Request r = request(1, bridge::kOpReady);
             return platform::sendMessage(c, &r, sizeof(r));
         }},
        {"short message", [](platform::Channel* c) {
             const bridge::Request r = request(1, bridge::kOpOpen);
             return platform::sendMessage(c, &r, sizeof(r) - 4);
         }},
    };
    for (const auto& c : cases) {
        // A refused request ends the host, so the next case needs a new one.
        RawHost host;
        ASSERT_TRUE(host.ready()) << c.name;
        ASSERT_TRUE(c.send(host.channel())) << c.name;
        const platform::ChildEnd end = host.end();
        // Not signalled means that the host left by its own exit; a crash would fail here before
        // its code is compared.
        EXPECT_TRUE(end.known && !end.signalled) << c.name;
        EXPECT_EQ(end.code, bridge::kExitBadRequest) << c.name;
    }
}

// Requests go out one at a time with sequences 1 to 4, and each answer must repeat its request's
// sequence and operation. Destroy comes last: the host still answers it, then exits with code 0.
TEST(HostProgram, AnswersInTurnAndEndsWhenAsked)
{
    RawHost host;
    ASSERT_TRUE(host.ready());
    const int32_t ops[] = {bridge::kOpOpen, bridge::kOpGetSettings, bridge::kOpClose, bridge::kOpDestroy};
    uint32_t sequence = 0;
    for (int32_t op : ops) {
        const bridge::Request r = request(++sequence, op);
        ASSERT_TRUE(platform::sendMessage(host.channel(), &r, sizeof(r)));
        bridge::Answer answer{};
        ASSERT_EQ(platform::receiveMessage(host.channel(), &answer, sizeof(answer), 10000),
                  platform::Received::kMessage);
        EXPECT_EQ(answer.mark, bridge::kAnswerMark);
        EXPECT_EQ(answer.sequence, sequence);
        EXPECT_EQ(answer.op, op);
        EXPECT_EQ(answer.answer, 0) << op;
    }
    const platform::ChildEnd end = host.end();
    EXPECT_TRUE(end.known && !end.signalled && end.code == 0);
}

TEST(HostProgram, RefusesAWrongCommandLineOrSection)
{
    // Without arguments: its usage code.
    platform::ChannelPair pair;
    ASSERT_TRUE(platform::createChannelPair(&pair));
    // The channel pair is there only because startChild takes an end to hand over; with no
    // arguments the host is not told of it.
    platform::Child* bare =
        platform::startChild(platform::ownModuleFolder() + platform::hostProgramName(), {}, pair.theirs);
    ASSERT_NE(bare, nullptr);
    platform::ChildEnd end = platform::waitChild(bare, 10000);
    EXPECT_TRUE(end.known && end.code == bridge::kExitUsage);
    platform::closeChild(bare);
    platform::closeChannel(pair.mine);
    platform::closeChannel(pair.theirs);
    // A section whose header names another process.
    RawHost stranger(platform::currentProcessId() + 1);
    end = stranger.end();
    EXPECT_TRUE(end.known && end.code == bridge::kExitEndpoints);
}

class HostedDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before a test binds its driver, because a host gets its environment when it is
        // started.
        setEnvironment({{"ZEL32_DRIVER_HOST", "1"}, {"MORVA_SIM_SCENE", "grid"}, {"MORVA_SIM_PERIOD_MS", "0"}});
    }
    // Starts all zero, so any other value after a grab was written by that grab.
    std::vector<uint8_t> frame = std::vector<uint8_t>(bridge::kFrameBytes, 0);
};

TEST_F(HostedDriver, GrabWritesTheCallersBufferOnlyThroughACopy)
{
    SensorDriver driver;
    ASSERT_TRUE(driver.bind());
    ASSERT_TRUE(driver.hosted());
    ASSERT_EQ(driver.open(), 0);
    driver.startAcquisition();
    driver.prepareGrab();
    ASSERT_EQ(driver.grab(frame.data()), 0);
    size_t set = 0;
    for (uint8_t p : frame) set += p != 0;
    EXPECT_GT(set, 0u);
    SensorSettings settings{};
    EXPECT_EQ(driver.getSettings(&settings), 0);
    EXPECT_EQ(settings.words[kSettingConfigC], 1);
    driver.close();
}

// The host killed inside a Grab that would last a minute: the grab answers
// -1 (a failed device) at once, later calls fail without a host, and the
// next open starts a new host.
TEST_F(HostedDriver, KilledInsideAGrabAnswersMinusOneAndOpenStartsANewHost)
{
    // Must be in place before bind(), which already starts the host; a running host would not see
    // the change.
    setenv("MORVA_SIM_FAULT_DELAY_MS", "60000", 1);
    SensorDriver driver;
    ASSERT_TRUE(driver.bind());
    ASSERT_EQ(driver.open(), 0);
    const std::vector<pid_t> hosts = ownHosts();
    ASSERT_EQ(hosts.size(), 1u);
    // A value that is neither success (0) nor the expected -1, so an answer that was never stored
    // cannot pass for either.
    std::atomic<int32_t> answer{12345};
    std::atomic<double> answeredAfterKillMs{-1};
    std::atomic<bool> killed{false};
    std::chrono::steady_clock::time_point killedAt;
    std::thread grab([&] {
        answer = driver.grab(frame.data());
        if (killed) answeredAfterKillMs = elapsedMs(killedAt);
    });
    // Gives the thread time to get into the grab. The delay of 60000 ms keeps the grab pending
    // long after these 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stored before the flag is raised, and the thread reads it only once it has seen the flag.
    // That order keeps the plain time point free of a data race.
    killedAt = std::chrono::steady_clock::now();
    killed = true;
    kill(hosts[0], SIGKILL);
    grab.join();
    EXPECT_EQ(answer.load(), -1);
    // Bounded far above the library's 50 ms, far below the grab's minute.
    EXPECT_LT(answeredAfterKillMs.load(), 15000.0);
    std::printf("grab answered %.1f ms after the host was killed\n", answeredAfterKillMs.load());
    EXPECT_EQ(driver.close(), 1);
    // Cleared before the next open, since the new host would inherit the delay and hold the last
    // grab for a minute.
    unsetenv("MORVA_SIM_FAULT_DELAY_MS");
    ASSERT_EQ(driver.open(), 0);
    const std::vector<pid_t> second = ownHosts();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], hosts[0]);
    driver.prepareGrab();
    EXPECT_EQ(driver.grab(frame.data()), 0);
}

// An application that ends without tearing its device down takes its host
// with it.
TEST_F(HostedDriver, HostEndsWithItsApplication)
{
    // The pipe brings the host's process id out of the forked application, which is killed and can
    // report in no other way.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t app = fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        SensorDriver* driver = new SensorDriver;
        if (!driver->bind()) _exit(2);
        const std::vector<pid_t> hosts = ownHosts();
        // Zero stands for "not exactly one host" and is caught by the parent's check that the id
        // is above 0.
        const pid_t host = hosts.size() == 1 ? hosts[0] : 0;
        // The forked copy leaves through _exit, so it does not run the test program's exit
        // handlers or flush its copied output buffers a second time.
        if (write(report[1], &host, sizeof(host)) != static_cast<ssize_t>(sizeof(host))) _exit(3);
        // Ends as in a crash: nothing torn down.
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    // With the parent's copy of the write end still open, read() could never see the end of the
    // pipe if the application died before writing.
    close(report[1]);
    pid_t host = 0;
    ASSERT_EQ(read(report[0], &host, sizeof(host)), static_cast<ssize_t>(sizeof(host)));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(app, &status, 0), app);
    ASSERT_GT(host, 0);
    // The host is the application's child, not the test's, so waitpid cannot wait for it. Its end
    // is polled for instead, after the application's own end has been collected.
    EXPECT_TRUE(eventually([&] { return processEnded(host); }, 10000));
}

} // namespace
} // namespace zeltest
