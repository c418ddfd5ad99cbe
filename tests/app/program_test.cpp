// The program as a whole, started as a fresh process on the offscreen platform: it takes no
// command line, so none of Qt's own options may change its window.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device_process.h"
#include "tests/support/temp_dir.h"

namespace apptest {
namespace {

using Description = std::map<std::string, std::string>;

// Runs the program (built to describe its window and quit once it is painted) with the
// arguments; what it described. Its connection start fails: nothing is registered beside it.
Description runProgram(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{PROJECT1_DESCRIBED_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testsupport::RunResult r = testsupport::runCommand(argv, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    Description d;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            d[line.substr(0, eq)] = line.substr(eq + 1);
    return d;
}

TEST(Program, TheShownTitleIsTheCaption) {
    Description plain = runProgram({});
    EXPECT_EQ(plain["title"], "ZoRixDLL COM sample");
    EXPECT_EQ(plain["platform"], "offscreen");
}

TEST(Program, CommandLineOptionsChangeNothing) {
    const Description plain = runProgram({});
    ASSERT_FALSE(plain.empty());
    const std::vector<std::vector<std::string>> optionSets = {
        {"-qwindowtitle", "Hijacked"}, {"-qwindowgeometry", "500x100+0+0"},
        {"-style", "windows"},         {"-reverse"},
        {"-platform", "minimal"},      {"-stylesheet", "/nonexistent.qss"},
        {"--anything", "at", "all"},
    };
    for (const auto& options : optionSets) {
        std::string shown;
        for (const auto& o : options) shown += o + " ";
        SCOPED_TRACE(shown);
        // Qt's view of the arguments included: it saw the program's name alone.
        EXPECT_EQ(runProgram(options), plain);
    }
}

// Started where standard error reaches nobody (a menu), the reasons of a failed start are kept
// in the user's state directory, as well as written to standard error; a later start adds its
// own after them.
TEST(Program, KeepsWhatItWritesToStandardErrorInTheUsersStateDirectory) {
    testsupport::TempDir state;
    const std::string log = state.path() + "/zorix/Project1_described.log";
    std::string before;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        const testsupport::RunResult r = testsupport::runCommand(
            {"/usr/bin/env", "XDG_STATE_HOME=" + state.path(),
             "ZORIX_ROUTES=" + state.path() + "/no-routes", PROJECT1_DESCRIBED_PATH},
            20000);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("zorixlink: Connect failed: "), std::string::npos) << r.err;
        std::ifstream in(log);
        const std::string kept((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // After what the starts before kept, what this one wrote once the window's
        // application existed.
        ASSERT_EQ(kept.rfind(before, 0), 0u) << kept;
        const std::string added = kept.substr(before.size());
        EXPECT_NE(added.find("zorixlink: Connect failed: "), std::string::npos) << kept;
        EXPECT_TRUE(r.err.ends_with(added)) << kept;
        before = kept;
    }
}

// Started with no display at all, the program says so in one line and fails, before Qt would
// abort; the same with each of the variables set but empty.
TEST(Program, WithoutADisplayItSaysSoAndFails) {
    const std::vector<std::vector<std::string>> environments = {
        {}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}};
    for (const auto& extra : environments) {
        std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.emplace_back(PROJECT1_DESCRIBED_PATH);
        SCOPED_TRACE(extra.empty() ? "nothing set" : "all set but empty");
        const testsupport::RunResult r = testsupport::runCommand(argv, 20000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Project1_described: no display: neither DISPLAY nor WAYLAND_DISPLAY is set "
                  "(start it in a desktop session, or with xvfb-run -a)\n");
    }
}

// A display is named but nobody serves it: Qt's platform fails to start. The program says so
// last and fails, where Qt would abort with a hint at reinstalling.
TEST(Program, ADisplayThatIsNotThereEndsInOneLineAndAFailure) {
    testsupport::TempDir runtime;
    const testsupport::RunResult r =
        testsupport::runCommand({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin",
                                 "QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=nobody-serves-this",
                                 "XDG_RUNTIME_DIR=" + runtime.path(), PROJECT1_DESCRIBED_PATH},
                                20000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string last =
        "Project1_described: cannot open a window on this display "
        "(start it in a desktop session, or with xvfb-run -a)\n";
    ASSERT_GE(r.err.size(), last.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace apptest
