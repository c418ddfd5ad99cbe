// Every routes file shipped under examples/ parses, so that none of them rots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "component/routes.h"

namespace componenttest {
namespace {

// Walks the routes directory under ZORIX_EXAMPLES_DIR, runs each entry's text through
// component::parseRoutes and reports every parse error as a failure of its own. A file without a
// route fails too, as does an entry with another extension, and the closing count catches a
// directory with fewer than three entries.
TEST(Examples, EveryShippedRoutesFileParses) {
    int files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(ZORIX_EXAMPLES_DIR) + "/routes")) {
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        EXPECT_EQ(entry.path().extension(), ".routes");
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const component::RouteTable table = component::parseRoutes(text.str(), path);
        for (const component::RouteError& e : table.errors) ADD_FAILURE() << e.message();
        EXPECT_FALSE(table.routes.empty());
        ++files;
    }
    EXPECT_GE(files, 3) << "the examples were not found";
}

}  // namespace
}  // namespace componenttest
