// The library file as an application sees it: every export by name (and, on
// Windows, at its fixed ordinal), nothing at the unused ordinals, and the
// version resource.
#include "zel32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace {

// One table pairs the ordinal, name and linked address of each export, and the tests hold the
// library against it from several sides. The export list is parsed as text on every platform; on
// Windows the loaded DLL is also checked through name and ordinal lookups and its export
// directory, elsewhere through dlsym. Further Windows tests read the import directories and the
// version resource. A new export needs a row in the table, a line in the export list and a new
// count in both places that expect 29.
struct Export {
    int ordinal;
    const char* name;
    void* linked; // the function as the application links it (an import thunk on Windows)
};

// The name is made from the same token as the address, so the two cannot drift apart, and a
// function missing from the header stops the build.
#define ZEL_EXPORT_ROW(ordinal, fn) Export{ordinal, #fn, reinterpret_cast<void*>(&fn)}

const std::vector<Export>& exportTable()
{
    // Built once, on the first call; the returned reference stays valid for the rest of the tests.
    static const std::vector<Export> table = {
        ZEL_EXPORT_ROW(1, ZelGetFramegrabberName), ZEL_EXPORT_ROW(2, ZelGetVersion),
        ZEL_EXPORT_ROW(3, ZelSetFrameGrabber),     ZEL_EXPORT_ROW(4, ZelSetMode),
        ZEL_EXPORT_ROW(5, ZelGetResolution),       ZEL_EXPORT_ROW(6, ZelGetImageDimensions),
        ZEL_EXPORT_ROW(7, ZelSynchronizeFramegrabber), ZEL_EXPORT_ROW(8, ZelTune),
        ZEL_EXPORT_ROW(9, ZelCaptureFrame),        ZEL_EXPORT_ROW(10, ZelStopCapture),
        ZEL_EXPORT_ROW(11, ZelStartCapture),       ZEL_EXPORT_ROW(12, ZelDone),
        ZEL_EXPORT_ROW(13, ZelInit),               ZEL_EXPORT_ROW(14, ZelGetForensicResolution),
        ZEL_EXPORT_ROW(15, ZelGetForensicDimensions), ZEL_EXPORT_ROW(16, ZelGetForensicImage),
        ZEL_EXPORT_ROW(17, ZelCreateBitmapImage),  ZEL_EXPORT_ROW(30, ZelGetMode),
        ZEL_EXPORT_ROW(31, ZelSetConfig),          ZEL_EXPORT_ROW(32, ZelGetConfig),
        ZEL_EXPORT_ROW(33, ZelGetCapture),         ZEL_EXPORT_ROW(34, ZelGetOrientation),
        ZEL_EXPORT_ROW(35, ZelSetOrientation),     ZEL_EXPORT_ROW(36, ZelDump),
        ZEL_EXPORT_ROW(37, ZelSetCheckOp),         ZEL_EXPORT_ROW(38, ZelChannelCount),
        ZEL_EXPORT_ROW(39, ZelLoadConfig),         ZEL_EXPORT_ROW(40, ZelSaveConfig),
        ZEL_EXPORT_ROW(41, ZelSetInternalConfigFile),
    };
    return table;
}

// The table above names every function of zel32.h; the library's export
// list (library/zel32.def) must list exactly these, each at its ordinal.
TEST(ExportTable, MatchesTheLibrarysExportList)
{
    std::ifstream def(ZEL_EXPORT_LIST);
    ASSERT_TRUE(def.is_open()) << ZEL_EXPORT_LIST;
    std::vector<std::pair<int, std::string>> listed;
    std::string line;
    bool inExports = false;
    while (std::getline(def, line)) {
        std::istringstream words(line);
        std::string first;
        // Skips blank lines, where no word can be read, and lines starting with a semicolon, which
        // are comments in a .def file.
        if (!(words >> first) || first[0] == ';') continue;
        if (first == "EXPORTS") {
            inExports = true;
            continue;
        }
        std::string ordinal;
        // An export listed without an ordinal is skipped too, and then shows up as missing in the
        // comparison below.
        if (!inExports || !(words >> ordinal) || ordinal[0] != '@') continue;
        // Cuts off a stdcall suffix: a line "ZelInit@0 @13" gives 13 and "ZelInit". Without a
        // suffix find returns npos and substr keeps the whole word.
        listed.emplace_back(std::stoi(ordinal.substr(1)), first.substr(0, first.find('@')));
    }
    std::vector<std::pair<int, std::string>> expected;
    for (const Export& e : exportTable()) expected.emplace_back(e.ordinal, e.name);
    // Sorting makes the order of lines irrelevant, while a line listed twice still fails because
    // duplicates are kept.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // Catches an export dropped from the table and the list together, which the comparison alone
    // would accept.
    EXPECT_EQ(listed.size(), 29u);
}

#if defined(_WIN32)

// The machine that the library and the driver are built for: i386 for the
// 32-bit build, AMD64 for x64.
constexpr WORD kMachine = sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override
    {
        _module = LoadLibraryA("Zel32.dll");
        ASSERT_NE(_module, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when the assertion in SetUp failed, so the handle can be
        // null here.
        if (_module != nullptr) FreeLibrary(_module);
    }
    HMODULE _module = nullptr;
};

TEST_F(LoadedDll, EveryExportSitsAtItsOrdinalUnderItsUndecoratedName)
{
    for (const Export& e : exportTable()) {
        SCOPED_TRACE(e.name);
        FARPROC byName = GetProcAddress(_module, e.name);
        // GetProcAddress takes a pointer whose value fits in the low word as an ordinal. The two
        // lookups are compared with each other, not with e.linked, which may be an import thunk.
        FARPROC byOrdinal = GetProcAddress(_module, MAKEINTRESOURCEA(e.ordinal));
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(byName), reinterpret_cast<void*>(byOrdinal));
    }
}

TEST_F(LoadedDll, UnusedOrdinalsCarryNoFunction)
{
    // The gap in the table lies between 17 and 30; 42 below is the first ordinal past its end.
    for (int ordinal = 18; ordinal <= 29; ++ordinal) {
        SCOPED_TRACE(ordinal);
        EXPECT_EQ(GetProcAddress(_module, MAKEINTRESOURCEA(ordinal)), nullptr);
    }
    EXPECT_EQ(GetProcAddress(_module, MAKEINTRESOURCEA(42)), nullptr);
}

TEST_F(LoadedDll, ExportDirectoryNamesExactlyTheTable)
{
    auto base = reinterpret_cast<const unsigned char*>(_module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // A module handle is the address of the mapped image, and the offsets in its headers count
    // from there.
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    // Must come before the optional header is read, because its layout differs between 32-bit and
    // 64-bit images.
    ASSERT_EQ(nt->FileHeader.Machine, kMachine);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    // Together with the search below this proves equality: 29 names in the DLL, and each of the
    // table's 29 different names among them.
    EXPECT_EQ(exports->NumberOfNames, 29u);
    auto names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::vector<std::string> listed;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) listed.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    for (const Export& e : exportTable()) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), e.name), listed.end()) << e.name;
    }
}

// The DLLs that a module imports, read from its loaded import directory.
std::vector<std::string> importedDlls(HMODULE module)
{
    auto base = reinterpret_cast<const unsigned char*>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    // An image for another machine gives an empty list, which the caller reports as a failure.
    if (nt->FileHeader.Machine != kMachine) return {};
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    if (dir.VirtualAddress == 0) return names;
    // The descriptors have no count; an entry whose Name is zero ends them.
    for (auto entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); entry->Name != 0; ++entry) {
        std::string name(reinterpret_cast<const char*>(base + entry->Name));
        // DLL names ignore case, so they are brought to the upper case of the caller's list. The
        // cast to unsigned char matters because toupper is undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names.push_back(name);
    }
    return names;
}

TEST(Imports, LibraryAndDriverImportSystemDllsOnly)
{
    // The compiler's runtime is linked in statically: no libgcc, libstdc++
    // or winpthread DLL may be needed beside the library.
    const std::vector<std::string> system = {"KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL", "ADVAPI32.DLL", "NTDLL.DLL"};
    for (const char* file : {"Zel32.dll", "morva.dll"}) {
        SCOPED_TRACE(file);
        HMODULE module = LoadLibraryA(file);
        ASSERT_NE(module, nullptr);
        const std::vector<std::string> imports = importedDlls(module);
        // With an empty list the loop below would pass without checking a single name.
        EXPECT_FALSE(imports.empty());
        for (const std::string& dll : imports) {
            EXPECT_NE(std::find(system.begin(), system.end(), dll), system.end()) << dll << " is not a system DLL";
        }
        FreeLibrary(module);
    }
}

TEST(VersionResource, CarriesTheLibraryVersion)
{
    char path[MAX_PATH];
    // The program links to the library, so it is already loaded. This call adds no reference,
    // hence no FreeLibrary.
    HMODULE module = GetModuleHandleA("Zel32.dll");
    ASSERT_NE(module, nullptr);
    ASSERT_GT(GetModuleFileNameA(module, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The query returns a pointer into info, so the buffer must outlive fixed and the strings read
    // below.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // major.minor in the high word, build.0 in the low one: 1.14.0.0
    const DWORD high = (DWORD(ZEL_VERSION_MAJOR) << 16) | DWORD(ZEL_VERSION_MINOR);
    // For 1.14.0 the high part is 0x0001000E and this one is 0.
    const DWORD low = DWORD(ZEL_VERSION_BUILD) << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);

    const std::vector<std::pair<const char*, const char*>> strings = {
        {"FileVersion", ZEL_VERSION_TEXT},
        {"ProductVersion", ZEL_VERSION_TEXT},
        {"InternalName", "Zel32"},
        {"OriginalFilename", "Zel32.dll"},
    };
    for (const auto& s : strings) {
        SCOPED_TRACE(s.first);
        char* value = nullptr;
        // The strings are filed under a language and code page in hexadecimal, so a resource built
        // with another pair fails the query.
        const std::string key = std::string("\\StringFileInfo\\040904b0\\") + s.first;
        ASSERT_TRUE(VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length));
        EXPECT_STREQ(value, s.second);
    }
}

#else

TEST(SharedObject, ExportsEveryFunctionByName)
{
    // The loaded library found through one of its functions: under the
    // sanitizers dlopen does not search the program's run path.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ZelInit), &info), 0);
    // RTLD_NOLOAD only hands out a library that is already loaded, so a wrong path gives null
    // instead of a second copy.
    void* module = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    for (const Export& e : exportTable()) {
        SCOPED_TRACE(e.name);
        // Equal addresses show that the name leads to the very function the program calls.
        EXPECT_EQ(dlsym(module, e.name), e.linked);
    }
    // Internal symbols stay hidden.
    EXPECT_EQ(dlsym(module, "_ZN3zel14currentScannerEv"), nullptr);
    // Gives back the reference taken by dlopen; the program's own link keeps the library loaded.
    dlclose(module);
}

#endif

} // namespace
