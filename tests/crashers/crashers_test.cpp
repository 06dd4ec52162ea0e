// Files that once crashed or hung a reader, each replayed in a child with
// little memory to spare against its line in expected.txt: what opening it
// answers, what reading it answers, and the error text.  A new crasher is
// its file in <format>/ and one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fb.h"

namespace {

const std::string kDir = FB_CRASHERS_DIR;

// Pixels asked for per open: a header may announce 32767 x 32767 pixels of
// which every scanline really comes; beyond this, more rows are more of the
// same work.
constexpr long kMaxPixels = 1 << 20;
// Memory a reader may take for one of these files: far above what a
// 32767-pixel scanline needs, far below a whole picture.
constexpr long kHeadroom = 128L << 20;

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

long dataBytesInUse() {
    FILE *f = fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmData: %ld kB", &kb) == 1) break;
    if (f) fclose(f);
    return kb * 1024;
}

// The file's answers from a child whose data segment may grow by
// kHeadroom only, so that a reader asking for far more memory than the
// file can fill dies there; a child that dies answers how.
std::string answersInAChild(const std::string &file, const std::string &path) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "no pipe";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        const long used = dataBytesInUse();
        rlimit lim{rlim_t(used + kHeadroom), rlim_t(used + kHeadroom)};
        if (used < 0 || setrlimit(RLIMIT_DATA, &lim) != 0) _exit(3);
        Answers got = byName(path);
        got.fd = byDescriptor(path, got);
        const std::string line = got.line(file);
        const bool whole = write(pipeFds[1], line.data(), line.size()) == ssize_t(line.size());
        _exit(whole ? 0 : 4);
    }
    close(pipeFds[1]);
    std::string line;
    char buf[512];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) line.append(buf, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return file + "  died of signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return file + "  exited with " + std::to_string(WEXITSTATUS(status));
    return line;
}

TEST_P(Crasher, AnswersAsExpected) {
    const Expected &e = GetParam();
    const std::string path = kDir + "/" + e.file;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "no file for the line of " << e.file;
    const Answers want{e.open, e.whole, e.rows, e.last, e.fd, e.text};
    EXPECT_EQ(answersInAChild(e.file, path), want.line(e.file));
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
