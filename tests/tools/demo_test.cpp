// The converter demo the README starts with, on the picture it ships with:
// a render whose premultiplied colour rises above its alpha where clear
// pixels add light, which straight alpha cannot hold.
#include <gtest/gtest.h>

#include <string>

#include "tooltest.h"

using namespace tooltest;

namespace {

TEST(Demo, TheShippedPictureComesBackAsEachFormatHoldsIt) {
    fbtest::TempDir dir;
    ToolRun r = runTool("fbdemo", {std::string(FB_FIXTURES_DIR) + "/demo/demo.pix", dir.file("demo")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("DIFFERENT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("demo-png.png"), std::string::npos) << r.out;
    // Where colour above alpha was clamped, the demo says so.
    EXPECT_NE(r.out.find("same as straight alpha holds it"), std::string::npos) << r.out;
}

}  // namespace
