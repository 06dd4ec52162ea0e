// The tools as the library's host on many threads at once, as the Python
// package runs them: what the library reports through rptError stays with
// the thread whose call it was about.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fb.h"
#include "convert.h"
#include "testutil.h"

namespace {

// Opens and closes `path`; answers the host report the open left.
std::string reportOf(const std::string &path) {
    fbconv::takeHostReport();
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    if (fb) FBclose(fb);
    return fbconv::takeHostReport();
}

TEST(HostReport, EachThreadGetsItsOwn) {
    fbtest::TempDir dir;
    // A good BMP reports nothing, one cut inside its header or inside its
    // pixels reports why: a report that reached another thread shows on
    // the good file's threads.
    const std::string good = dir.file("good.bmp");
    FB *w = FBopen(good.c_str(), FB_WRITE_IMAGE, FB_TYPE_BMP24, 16, 8, 3);
    ASSERT_NE(w, nullptr);
    std::vector<unsigned char> pixels(16 * 8 * 4, 100);
    ASSERT_EQ(FBwrite(w, pixels.data()), 16 * 8);
    ASSERT_EQ(FBclose(w), 1);
    const fbtest::Bytes bytes = fbtest::readFile(good);
    fbtest::writeFile(dir.file("header.bmp"), fbtest::Bytes(bytes.begin(), bytes.begin() + 20));
    fbtest::writeFile(dir.file("short.bmp"), fbtest::Bytes(bytes.begin(), bytes.begin() + 80));
    const std::vector<std::string> files = {good, dir.file("header.bmp"), dir.file("short.bmp")};
    std::vector<std::string> alone;
    for (const auto &f : files) alone.push_back(reportOf(f));
    EXPECT_EQ(alone[0], "");
    EXPECT_NE(alone[1], "");
    EXPECT_NE(alone[2], "");

    constexpr int kThreads = 16, kRounds = 300;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const size_t k = size_t(t) % files.size();
            for (int r = 0; r < kRounds; ++r)
                if (reportOf(files[k]) != alone[k]) ++wrong[size_t(t)];
        });
    for (auto &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[size_t(t)], 0) << "thread " << t;
}

}  // namespace
