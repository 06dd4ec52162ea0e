// Files that once crashed or hung a reader, each replayed against its line in
// expected.txt: what opening it answers, what reading it answers, and the
// error text.  A new crasher is its file in <format>/ and one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fb.h"

namespace {

const std::string kDir = FB_CRASHERS_DIR;

// Pixels asked for per open: a header may announce 32767 x 32767 pixels of
// which every scanline really comes; beyond this, more rows are more of the
// same work.
constexpr long kMaxPixels = 1 << 20;

// One line of expected.txt:
//   file  open  whole  rows  last  fd  text
// open: WxH, or "null" when FBopen refuses the file; whole: what FBread
// answers for the whole picture ("-" when refused, "big" past kMaxPixels);
// rows: scanlines read whole, one after another; last: the answer that ended
// them ("-" when the budget ended them first); fd: "same" when FBopenfd
// gives the same rows and last answer, "null" when it refuses the file;
// text: FBgetError() after reading by name, the file's path written {path}
// and a newline \n ("-": empty).
struct Expected {
    std::string file, open, whole, rows, last, fd, text;
};

void PrintTo(const Expected &e, std::ostream *os) { *os << e.file; }

std::string escape(const std::string &s, const std::string &path) {
    std::string out = s;
    for (size_t at; !path.empty() && (at = out.find(path)) != std::string::npos;) out.replace(at, path.size(), "{path}");
    for (size_t at; (at = out.find('\n')) != std::string::npos;) out.replace(at, 1, "\\n");
    return out.empty() ? "-" : out;
}

std::vector<Expected> table() {
    std::vector<Expected> out;
    std::ifstream in(kDir + "/expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Expected e;
        fields >> e.file >> e.open >> e.whole >> e.rows >> e.last >> e.fd >> std::ws;
        std::getline(fields, e.text);
        out.push_back(e);
    }
    return out;
}

// What the file answers, in the table's words.
struct Answers {
    std::string open, whole, rows, last, fd, text;
    std::string line(const std::string &file) const {
        return file + "  " + open + "  " + whole + "  " + rows + "  " + last + "  " + fd + "  " + text;
    }
};

std::string shape(const FB *fb) { return std::to_string(fb->width) + "x" + std::to_string(fb->height); }

// Scanlines through `fb` until one comes short, one past the height, or the
// budget ends; closes it.
void readScanlines(FB *fb, Answers &a) {
    const long w = std::max<long>(fb->width, 1);
    std::vector<uint8_t> row(size_t(w) * 4 * 2);
    long rows = 0;
    a.last = "-";
    // One call past the last row too, so the table holds its answer.
    for (long y = 0; y <= std::max<long>(fb->height, 0) && (y + 1) * w <= kMaxPixels; ++y) {
        const int n = FBread(fb, row.data());
        if (n != fb->width) {
            a.last = std::to_string(n);
            break;
        }
        ++rows;
    }
    a.rows = std::to_string(rows);
    FBclose(fb);
}

Answers byName(const std::string &path) {
    Answers a;
    FBerror("");
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    if (!fb) {
        a.open = "null";
        a.whole = a.rows = a.last = "-";
        a.text = escape(FBgetError(), path);
        return a;
    }
    a.open = shape(fb);
    const long pixels = std::max<long>(fb->width, 0) * std::max<long>(fb->height, 0);
    if (pixels > kMaxPixels) {
        a.whole = "big";
    } else {
        std::vector<uint8_t> pic(size_t(std::max(pixels, 1L)) * 4 * 2);
        a.whole = std::to_string(FBread(fb, pic.data()));
    }
    FBclose(fb);
    fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    if (!fb) {
        a.rows = a.last = "null";
    } else {
        if (shape(fb) != a.open) a.open += "/" + shape(fb);
        readScanlines(fb, a);
    }
    a.text = escape(FBgetError(), path);
    return a;
}

class Crasher : public ::testing::TestWithParam<Expected> {};

// Through a descriptor: the same rows, or a refusal with a reason.  The SGI
// reader closes the caller's descriptor at the end, the others leave it.
std::string byDescriptor(const std::string &path, const Answers &byName) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "unopened";
    FBerror("");
    FB *fb = FBopenfd(fd, FB_READ_SCANLINE);
    std::string answer;
    if (!fb) {
        answer = *FBgetError() ? "null" : "null-without-text";
    } else {
        Answers a;
        readScanlines(fb, a);
        answer = a.rows == byName.rows && a.last == byName.last ? "same" : a.rows + "/" + a.last;
    }
    if (fcntl(fd, F_GETFD) != -1) close(fd);
    return answer;
}

TEST_P(Crasher, AnswersAsExpected) {
    const Expected &e = GetParam();
    const std::string path = kDir + "/" + e.file;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "no file for the line of " << e.file;
    Answers got = byName(path);
    got.fd = byDescriptor(path, got);
    const Answers want{e.open, e.whole, e.rows, e.last, e.fd, e.text};
    EXPECT_EQ(got.line(e.file), want.line(e.file));
}

INSTANTIATE_TEST_SUITE_P(Files, Crasher, ::testing::ValuesIn(table()), [](const auto &info) {
    std::string name = info.param.file;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// Every file in the format folders has its line, and no line lacks its file.
TEST(Crashers, EveryFileHasOneLine) {
    std::multiset<std::string> lines;
    for (const Expected &e : table()) lines.insert(e.file);
    std::set<std::string> files;
    for (const auto &d : std::filesystem::directory_iterator(kDir)) {
        if (!d.is_directory()) continue;
        for (const auto &f : std::filesystem::directory_iterator(d.path()))
            files.insert(d.path().filename().string() + "/" + f.path().filename().string());
    }
    EXPECT_FALSE(files.empty());
    for (const std::string &f : files) EXPECT_EQ(lines.count(f), 1u) << f;
    for (const std::string &l : lines) EXPECT_TRUE(files.count(l)) << l;
}

}  // namespace
