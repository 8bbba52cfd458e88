// The files zelcap writes: exclusive creation under unpredictable temporary
// names, links neither followed nor reused, and sets of files written all
// or nothing.
#include "platform/host.h"
#include "tools/image_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#  include <csignal>
#  include <sys/resource.h>
#endif

namespace fs = std::filesystem;
using zelcap::FileContent;

namespace {

// A fresh folder for one test, removed afterwards.
class Folder {
public:
    Folder()
    {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        _path = fs::temp_directory_path() / ("zelcap-file-test-" + test + "-" + std::to_string(zel::host::processId()));
        fs::remove_all(_path);
        fs::create_directories(_path);
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(_path, ec);
    }
    std::string file(const std::string& name) const { return (_path / name).string(); }
    std::set<std::string> names() const
    {
        std::set<std::string> all;
        for (const auto& entry : fs::directory_iterator(_path)) all.insert(entry.path().filename().string());
        return all;
    }

private:
    fs::path _path;
};

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

} // namespace

TEST(ZelcapTemporaryName, BesideTheTargetHiddenAndNeverTheSame)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string name = zelcap::temporaryName("out/shots/x.png");
        ASSERT_EQ(name.rfind("out/shots/.x.png.zelcap-", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        // The random part alone: no process number a planter could know.
        const std::string random = name.substr(std::string("out/shots/.x.png.zelcap-").size());
        // Sixteen hex digits and ".tmp", nothing else: no room for a process
        // number (which random digits may happen to end with, so that is not
        // what is looked for).
        EXPECT_EQ(random.size(), 16u + 4u) << name;
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), 16u) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 50u);
    // A name too long to carry whole still leaves room in the folder's limit.
    EXPECT_LT(zelcap::temporaryName(std::string(250, 'n')).size(), 160u);
}

TEST(ZelcapNewFile, RefusesEveryNameThatIsTaken)
{
    Folder folder;
    put(folder.file("existing"), "keep");
    {
        zel::host::NewFile f(folder.file("existing"));
        EXPECT_FALSE(f.isOpen());
        EXPECT_TRUE(f.nameTaken());
        EXPECT_FALSE(f.reason().empty());
    }
    EXPECT_EQ(contentOf(folder.file("existing")), "keep");
#if !defined(_WIN32)
    // A link, and a dangling link, are taken names too: nothing is written
    // through them, nothing is created where they point.
    put(folder.file("victim"), "victim");
    fs::create_symlink(folder.file("victim"), folder.file("link"));
    fs::create_symlink(folder.file("nowhere"), folder.file("dangling"));
    for (const char* name : {"link", "dangling"}) {
        zel::host::NewFile f(folder.file(name));
        EXPECT_FALSE(f.isOpen()) << name;
        EXPECT_TRUE(f.nameTaken()) << name;
    }
    EXPECT_EQ(contentOf(folder.file("victim")), "victim");
    EXPECT_FALSE(fs::exists(folder.file("nowhere")));
#endif
}

TEST(ZelcapWriteFile, ReplacesTheTargetWholeAndLeavesNoTemporaryFile)
{
    Folder folder;
    put(folder.file("x.bmp"), "old content, longer than the new");
    std::string error;
    ASSERT_TRUE(zelcap::writeFileAtomically(folder.file("x.bmp"), bytesOf("new"), &error)) << error;
    EXPECT_EQ(contentOf(folder.file("x.bmp")), "new");
    EXPECT_EQ(folder.names(), std::set<std::string>{"x.bmp"});
}

TEST(ZelcapWriteFile, FailureNamesTheTargetAndTheSystemsReason)
{
    Folder folder;
    const std::string target = folder.file("missing-folder/x.png");
    std::string error;
    EXPECT_FALSE(zelcap::writeFileAtomically(target, bytesOf("data"), &error));
    // The user's name, not the temporary one, then the system's reason.
    EXPECT_EQ(error.rfind("cannot write \"" + target + "\": ", 0), 0u) << error;
    EXPECT_GT(error.size(), ("cannot write \"" + target + "\": ").size()) << error;
    EXPECT_EQ(error.find(".tmp"), std::string::npos) << error;
}

#if !defined(_WIN32)
TEST(ZelcapWriteFile, LinkAtTheTargetIsReplacedNotFollowed)
{
    Folder folder;
    put(folder.file("victim"), "victim");
    fs::create_symlink(folder.file("victim"), folder.file("x.png"));
    std::string error;
    ASSERT_TRUE(zelcap::writeFileAtomically(folder.file("x.png"), bytesOf("image"), &error)) << error;
    EXPECT_EQ(contentOf(folder.file("victim")), "victim");
    EXPECT_FALSE(fs::is_symlink(folder.file("x.png")));
    EXPECT_EQ(contentOf(folder.file("x.png")), "image");
}
#endif

// A set of files where one fails at some step leaves none of them, and no
// temporary file either.
TEST(ZelcapWriteFileSet, OneFailureLeavesNoneOfTheFiles)
{
    struct Case {
        const char* what;
        const char* failing;   // the name that cannot be written
        bool failingIsFolder;  // a folder there: the final rename fails
    };
    const Case cases[] = {
        {"second file's folder missing (create fails)", "no-such-folder/b.bmp", false},
        {"a folder at the second name (rename fails)", "b.bmp", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        if (c.failingIsFolder) {
            fs::create_directory(folder.file(c.failing));
            put(folder.file(std::string(c.failing) + "/inside"), "x"); // not empty: no rename over it
        }
        const std::set<std::string> before = folder.names();
        std::string error;
        EXPECT_FALSE(zelcap::writeFilesAtomically(
            {FileContent{folder.file("a.png"), bytesOf("first")}, FileContent{folder.file(c.failing), bytesOf("second")}},
            &error));
        EXPECT_NE(error.find(folder.file(c.failing)), std::string::npos) << error;
        EXPECT_EQ(folder.names(), before);
    }
}

TEST(ZelcapWriteFileSet, WritesEveryFile)
{
    Folder folder;
    std::string error;
    ASSERT_TRUE(zelcap::writeFilesAtomically(
        {FileContent{folder.file("a.png"), bytesOf("first")}, FileContent{folder.file("a.bmp"), bytesOf("second")},
         FileContent{folder.file("empty.txt"), {}}},
        &error))
        << error;
    EXPECT_EQ(folder.names(), (std::set<std::string>{"a.png", "a.bmp", "empty.txt"}));
    EXPECT_EQ(contentOf(folder.file("a.png")), "first");
    EXPECT_EQ(contentOf(folder.file("a.bmp")), "second");
    EXPECT_EQ(contentOf(folder.file("empty.txt")), "");
}

#if !defined(_WIN32)
// A file size limit hit by the second, larger file of a pair (as a full
// disk would be): a write error naming that file, neither file left, and
// the process still here.
TEST(ZelcapWriteFileSet, SizeLimitOnTheSecondFileLeavesNeither)
{
    Folder folder;
    zel::host::ignoreFileSizeLimitSignal();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string error;
    const bool written = zelcap::writeFilesAtomically(
        {FileContent{folder.file("a.png"), std::vector<uint8_t>(1000, 1)},
         FileContent{folder.file("a.bmp"), std::vector<uint8_t>(66358, 2)}},
        &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(written);
    EXPECT_EQ(error.rfind("cannot write \"" + folder.file("a.bmp") + "\": File too large", 0), 0u) << error;
    EXPECT_TRUE(folder.names().empty());
}
#endif

TEST(ZelcapPgm, HeaderCarriesSizeAndResolution)
{
    const uint8_t pixels[6] = {0, 10, 20, 250, 255, 128};
    std::vector<uint8_t> out;
    zelcap::encodePgm(pixels, 3, 2, 500, &out);
    const std::string header = "P5\n# 500 dpi\n3 2\n255\n";
    ASSERT_EQ(out.size(), header.size() + 6);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(header.size())), header);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(header.size()), out.end()),
              std::vector<uint8_t>(pixels, pixels + 6));
}
