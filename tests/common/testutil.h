// Small helpers the test programs share: scratch directories and file bytes.
#ifndef FB_TESTUTIL_H
#define FB_TESTUTIL_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern "C" char **environ;

namespace fbtest {

using Bytes = std::vector<uint8_t>;

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        // Tests point TMPDIR into their own directories; start from the first value seen.
        static const std::string base = [] {
            const char *t = getenv("TMPDIR");
            return std::string(t && *t ? t : "/tmp");
        }();
        std::string tmpl = base + "/fbtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline Bytes readFile(const std::string &path) {
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

inline void writeFile(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

inline void appendFile(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "ab");
    if (!f) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

inline bool fileExists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Number of descriptors this process has open: a leak shows as a change.
inline int openDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// Files in `dir` whose name starts with `prefix`.
inline int countFiles(const std::string &dir, const std::string &prefix) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ++n;
    closedir(d);
    return n;
}

inline void putBe16(Bytes &b, int v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A pix header: width, height, 0, height-1, bits.
inline Bytes pixHeader(int w, int h, int bits) {
    Bytes b;
    putBe16(b, w);
    putBe16(b, h);
    putBe16(b, 0);
    putBe16(b, h - 1);
    putBe16(b, bits);
    return b;
}

// Runs a program (found on PATH) with its standard input and output taken from
// files ("" leaves them as they are); answers its exit status, -1 if it could not start.
inline int runProgram(const std::vector<std::string> &args, const std::string &in = "",
                      const std::string &out = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Python with Pillow, or "" when there is none.
inline std::string pillowPython() {
    for (const char *py : {"/usr/bin/python3", "python3"})
        if (runProgram({py, "-c", "import PIL.Image"}) == 0) return py;
    return "";
}

// True when this process has no child left, running or unreaped.
inline bool noChildren() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Makes `path` the process's standard input until destroyed.
class StdinFrom {
public:
    explicit StdinFrom(const std::string &path) {
        saved_ = dup(0);
        int fd = open(path.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
    }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
    }

private:
    int saved_;
};

// Tests of the decompressor: temporary files go to the test's own folder,
// a fake zcat can be put first on PATH, and each test must leave no
// descriptor, temporary file or child process behind.
class DecompressorTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TMPDIR", dir.path().c_str(), 1);
        path_ = getenv("PATH") ? getenv("PATH") : "";
        fds = openDescriptors();
    }
    void TearDown() override {
        setenv("PATH", path_.c_str(), 1);
        EXPECT_EQ(openDescriptors(), fds) << "a descriptor was left open";
        EXPECT_EQ(countFiles(dir.path(), "FBZ"), 0) << "a temporary file was left";
        EXPECT_TRUE(noChildren()) << "a child process was left";
    }
    // Puts a zcat made of the given shell text first on PATH.
    void fakeZcat(const std::string &script) {
        std::string bin = dir.file("bin");
        mkdir(bin.c_str(), 0755);
        std::string z = bin + "/zcat";
        std::string text = "#!/bin/sh\n" + script + "\n";
        writeFile(z, Bytes(text.begin(), text.end()));
        chmod(z.c_str(), 0755);
        setenv("PATH", (bin + ":" + path_).c_str(), 1);
    }
    // A file that starts with compress(1)'s magic number and nothing a zcat could use.
    std::string compressMagicFile() {
        std::string p = dir.file("fake.Z");
        writeFile(p, {0x1F, 0x9D, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        return p;
    }
    TempDir dir;
    int fds = 0;
    std::string path_;
};

}  // namespace fbtest

#endif
