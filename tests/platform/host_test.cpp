// The programs' system layer (platform/host.h) on its own: the library file
// names that the library and zelcap must agree on, loading and finding the
// simulated driver beside the program, environment variables, private
// folders and the files created in them, and the clock.
#include "platform/host.h"
#include "platform/library_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace zel {
namespace host {
namespace {

bool onWindows() { return std::string(kLibraryExtension) == ".dll"; }

TEST(HostLibraryName, WindowsNamesMapToTheSystemsFileNames)
{
    const struct {
        const char* windows;
        const char* posix;
    } cases[] = {
        {"morva.dll", "libmorva.so"},
        {"morva-real.dll", "libmorva-real.so"},
        {"Zel32.dll", "libZel32.so"},
        {"plain", "libplain.so"},   // no ".dll" to take off
        {".dll", "lib.dll.so"},     // nothing before it: not an extension
        {"a.dll.dll", "liba.dll.so"}, // only the last one goes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows);
        // The library's loader and this layer use one mapping.
        EXPECT_EQ(platform::sharedObjectName(c.windows), c.posix);
        EXPECT_EQ(libraryFileName(c.windows), onWindows() ? c.windows : c.posix);
    }
}

TEST(HostLibrary, TheDriverBesideTheProgramIsLoadedFoundAndLocated)
{
    Library* driver = loadLibraryBesideProgram("morva.dll");
    ASSERT_NE(driver, nullptr);
    void* factory = findSymbol(driver, "CreateISensor");
    EXPECT_NE(factory, nullptr);
    EXPECT_EQ(findSymbol(driver, "NoSuchExport"), nullptr);

    // Found by its file name while loaded, as replay-check finds the driver
    // that the library loaded: the same module.
    Library* again = findLoadedLibrary(libraryFileName("morva.dll"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(findSymbol(again, "CreateISensor"), factory);
    freeLibrary(again);

    // An address in its code names it, one in this program's does not.
    EXPECT_TRUE(isModuleOf(driver, factory));
    EXPECT_FALSE(isModuleOf(driver, reinterpret_cast<const void*>(&onWindows)));
    EXPECT_EQ(moduleFolder(factory), besideProgram(""));
    freeLibrary(driver);

    // Nothing to find, and nothing to free or look up in.
    EXPECT_EQ(findLoadedLibrary(libraryFileName("no-such-library.dll")), nullptr);
    std::string error;
    EXPECT_EQ(loadLibrary(besideProgram(libraryFileName("no-such-library.dll")), &error), nullptr);
    EXPECT_FALSE(error.empty()) << "the system's reason";
    EXPECT_EQ(findSymbol(nullptr, "CreateISensor"), nullptr);
    freeLibrary(nullptr);
}

TEST(HostEnvironment, SetVariablesAreSeenByTheCLibraryAndRemoved)
{
    const char* name = "ZEL_HOST_TEST_VARIABLE";
    setVariable(name, "first value");
    EXPECT_EQ(environment(name), "first value");
    ASSERT_NE(std::getenv(name), nullptr);
    EXPECT_STREQ(std::getenv(name), "first value");
    setVariable(name, nullptr);
    EXPECT_EQ(environment(name), "");
    EXPECT_EQ(std::getenv(name), nullptr);
}

TEST(HostPaths, AbsolutePathsAsTheSystemReadsThem)
{
    const struct {
        const char* path;
        bool posix;
        bool windows;
    } cases[] = {
        {"/tmp/x", true, true},
        {"relative/x", false, false},
        {"", false, false},
        {"C:\\drivers\\morva.dll", false, true},
        {"C:/drivers/morva.dll", false, true},
        {"\\\\server\\share\\morva.dll", false, true},
        {"C:morva.dll", false, false}, // relative to drive C's current folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isAbsolute(c.path), onWindows() ? c.windows : c.posix);
    }
    const std::string temp = tempFolder();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), kPathSeparator);
}

TEST(HostFolders, PrivateFoldersAreNewAndCarryTheirPrefix)
{
    const std::string a = makePrivateFolder("zel-host-test-");
    const std::string b = makePrivateFolder("zel-host-test-");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    const std::string name = a.substr(a.find_last_of("/\\") + 1);
    EXPECT_EQ(name.rfind("zel-host-test-", 0), 0u) << a;
    EXPECT_GT(name.size(), std::string("zel-host-test-").size()) << "no random part";
    // Still there and empty: the folder cannot be made twice.
    EXPECT_FALSE(makeFolder(a));
    EXPECT_TRUE(removeFolder(a));
    EXPECT_TRUE(removeFolder(b));
    EXPECT_FALSE(removeFolder(a));
}

TEST(HostFolders, FilesOfAnOwnFolderAreCreatedNewOnly)
{
    const std::string parent = makePrivateFolder("zel-host-test-");
    ASSERT_FALSE(parent.empty());
    const std::string path = parent + kPathSeparator + "session";
    {
        OwnFolder folder(path);
        ASSERT_TRUE(folder.ok());
        EXPECT_FALSE(OwnFolder(path).ok()) << "a folder that exists is not made again";
        {
            FolderFile file(folder, "frame.pgm");
            ASSERT_TRUE(file.ok()) << file.error();
            EXPECT_TRUE(file.write("P5\n", 3));
            EXPECT_TRUE(file.close()) << file.error();
        }
        FolderFile twice(folder, "frame.pgm");
        EXPECT_FALSE(twice.ok());
        EXPECT_FALSE(twice.error().empty());
        EXPECT_FALSE(twice.write("x", 1));

        std::ifstream in(path + kPathSeparator + "frame.pgm", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "P5\n");
        in.close();
        folder.remove("frame.pgm");
        EXPECT_TRUE(FolderFile(folder, "frame.pgm").ok()) << "the name is free again";
        folder.remove("frame.pgm");
    }
    EXPECT_TRUE(removeFolder(path));
    EXPECT_TRUE(removeFolder(parent));
}

TEST(HostProcess, ThreadsAndTimeAsTheRecorderWritesThem)
{
    uint64_t other = 0;
    std::thread([&] { other = threadId(); }).join();
    EXPECT_NE(other, threadId());
    EXPECT_EQ(threadId(), threadId());

    const double first = nowMs();
    EXPECT_GE(nowMs(), first);
    EXPECT_NE(std::string(clockName()), "");
    // Each 9 stands for a digit.
    const std::string shape = "9999-99-99 99:99:99 UTC";
    const std::string now = utcNow();
    ASSERT_EQ(now.size(), shape.size()) << now;
    for (size_t i = 0; i < shape.size(); ++i) {
        EXPECT_TRUE(shape[i] == '9' ? now[i] >= '0' && now[i] <= '9' : now[i] == shape[i]) << now;
    }
}

} // namespace
} // namespace host
} // namespace zel
