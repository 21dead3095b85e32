// The floors of src/: every folder sits on one floor and its files include only headers
// of their own folder and of folders on lower floors, so every arrow of the include graph
// points down and none can close a circle. The floors, lowest first:
//
//   0  common              the table of codes and the identities: nothing of ours
//   1  platform            the operating system's services, the log, the clocks
//   2  toolkit             the toolkit over Qt: TThread and the widgets
//   3  dfu, hid, startup   the two engines and the program's start-up
//   4  workers             the erase-program-verify and driver-installation workers
//   5  wizard              the window
//   6  app                 the entry point, which nothing includes
//
// Folders on one floor do not include each other. The engines and the workers take only
// TThread.h from the toolkit, never its widgets. A folder that is on no floor fails the
// test until it is given one here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::map<std::string, int> kFloors = {
    {"common", 0}, {"platform", 1}, {"toolkit", 2}, {"dfu", 3}, {"hid", 3},
    {"startup", 3}, {"workers", 4}, {"wizard", 5}, {"app", 6},
};
// The folders that may take from the toolkit nothing but its thread.
const std::set<std::string> kThreadOnly = {"dfu", "hid", "workers"};

bool IsSource(const fs::path &file)
{
    const std::string ext = file.extension().string();
    return ext == ".h" || ext == ".cpp" || ext == ".c" || ext == ".hpp";
}

// The folder of src/ that holds `file` (its first component below `src`).
std::string FolderOf(const fs::path &src, const fs::path &file)
{
    return fs::relative(file, src).begin()->string();
}

// Every break of the order in the tree at `src`, one line each, naming the file, the
// line and the include.
std::vector<std::string> FloorBreaks(const fs::path &src)
{
    std::vector<std::string> breaks;
    std::vector<fs::path> files;
    std::map<std::string, std::string> folderOfHeader;
    for (const auto &folder : fs::directory_iterator(src)) {
        if (!folder.is_directory())
            continue;
        const std::string name = folder.path().filename().string();
        if (!kFloors.count(name))
            breaks.push_back("src/" + name + " sits on no floor");
        for (const auto &entry : fs::recursive_directory_iterator(folder.path())) {
            if (!entry.is_regular_file() || !IsSource(entry.path()))
                continue;
            files.push_back(entry.path());
            const std::string header = entry.path().filename().string();
            auto [at, added] = folderOfHeader.emplace(header, name);
            if (!added && at->second != name)
                breaks.push_back(header + " is in src/" + at->second + " and in src/" + name +
                                 ": an include of it names neither");
        }
    }
    std::sort(files.begin(), files.end());

    const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const fs::path &file : files) {
        const std::string own = FolderOf(src, file);
        if (!kFloors.count(own))
            continue;
        const int ownFloor = kFloors.at(own);
        std::ifstream in(file);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch match;
            if (!std::regex_search(line, match, include))
                continue;
            const std::string header = fs::path(match[1].str()).filename().string();
            auto found = folderOfHeader.find(header);
            if (found == folderOfHeader.end() || found->second == own || !kFloors.count(found->second))
                continue;  // not ours, or of its own folder
            const std::string &target = found->second;
            const int targetFloor = kFloors.at(target);
            const std::string where = "src/" + fs::relative(file, src).string() + ":" + std::to_string(number) +
                                      ": #include \"" + match[1].str() + "\"";
            if (targetFloor > ownFloor) {
                breaks.push_back(where + " reaches up from " + own + " (floor " + std::to_string(ownFloor) +
                                 ") to " + target + " (floor " + std::to_string(targetFloor) + ")");
            } else if (targetFloor == ownFloor) {
                breaks.push_back(where + " reaches across from " + own + " to " + target + ", both on floor " +
                                 std::to_string(ownFloor));
            } else if (target == "toolkit" && kThreadOnly.count(own) && header != "TThread.h") {
                breaks.push_back(where + ": " + own + " takes only TThread.h from the toolkit, not its widgets");
            }
        }
    }
    return breaks;
}

TEST(Floors, EveryIncludeOfSrcPointsDown)
{
    const auto breaks = FloorBreaks(TOLVANE_SOURCE_DIR);
    for (const std::string &b : breaks)
        ADD_FAILURE() << b;
    EXPECT_TRUE(breaks.empty());
}

// The check itself, on a small tree with one break of each kind beside includes that
// keep the order.
TEST(Floors, EachKindOfBreakIsNamedWithItsFileAndInclude)
{
    const fs::path root = fs::temp_directory_path() / ("tolvane-floors-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto write = [&root](const std::string &file, const std::string &text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    write("common/ResultCodes.h", "#pragma once\n#include <string>\n");
    write("platform/Platform.h", "#include \"ResultCodes.h\"\n");
    write("toolkit/TThread.h", "#include \"Platform.h\"\n");
    write("toolkit/Toolkit.h", "#include \"TThread.h\"\n");
    write("dfu/Libusbfuncs.cpp", "#include \"Libusbfuncs.h\"\n#include \"TThread.h\"\n\n  #  include \"Main.h\"\n");
    write("dfu/Libusbfuncs.h", "#include \"Platform.h\"\n");
    write("hid/FHid.cpp", "#include \"Libusbfuncs.h\"\n#include <hidapi.h>\n#include \"hidapi_local.h\"\n");
    write("workers/Worker.cpp", "#include \"Toolkit.h\"\n#include \"Libusbfuncs.h\"\n");
    write("wizard/Main.h", "#include \"Toolkit.h\"\n#include \"Worker.cpp\"\n");
    write("wizard/Main.cpp", "#include \"../app/main.cpp\"\n");
    write("app/main.cpp", "#include \"Main.h\"\n");
    write("extra/Extra.h", "#include \"Main.h\"\n");

    const std::vector<std::string> breaks = FloorBreaks(root);
    fs::remove_all(root);
    const std::set<std::string> expected = {
        "src/extra sits on no floor",
        "src/dfu/Libusbfuncs.cpp:4: #include \"Main.h\" reaches up from dfu (floor 3) to wizard (floor 5)",
        "src/hid/FHid.cpp:1: #include \"Libusbfuncs.h\" reaches across from hid to dfu, both on floor 3",
        "src/workers/Worker.cpp:1: #include \"Toolkit.h\": workers takes only TThread.h from the toolkit, not its "
        "widgets",
        "src/wizard/Main.cpp:1: #include \"../app/main.cpp\" reaches up from wizard (floor 5) to app (floor 6)",
    };
    EXPECT_EQ(std::set<std::string>(breaks.begin(), breaks.end()), expected);
    EXPECT_EQ(breaks.size(), expected.size());
}

}  // namespace
