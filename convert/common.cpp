// Whole-file I/O, temporary directories and the tools' part as the
// library's host: its reports and its last error.
#include "internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "convert.h"
#include "host.h"

namespace fbconv {

bool readWholeFile(int fd, Bytes &out, std::string &error) {
    out = Bytes();
    struct stat sb;
    // A regular file is read straight into a buffer of its size; whatever
    // follows (a file still growing, a pipe) in pieces after it.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0) out.resize(size_t(sb.st_size));
    size_t have = 0;
    uint8_t chunk[65536];
    for (;;) {
        const bool direct = have < out.size();
        ssize_t n = direct ? read(fd, out.data() + have, out.size() - have) : read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("read failed: ") + strerror(errno);
            return false;
        }
        if (n == 0) {
            out.resize(have);
            return true;
        }
        if (!direct) out.insert(out.end(), chunk, chunk + n);
        have += size_t(n);
    }
}

// ---- 8 bits from 16 ----

const uint8_t *eightBit(const Picture &pic, Bytes &scratch) {
    if (!pic.pixels.empty() || pic.deep.empty()) return pic.pixels.data();
    scratch.resize(pic.deep.size());
    const size_t row = size_t(pic.width) * 4;
    forBands(size_t(pic.height), row * 3, [&](size_t first, size_t end) {
        for (size_t i = first * row; i < end * row; ++i) scratch[i] = to8(pic.deep[i]);
    });
    return scratch.data();
}

void fillEightBit(Picture &pic) {
    if (!pic.pixels.empty() || pic.deep.empty()) return;
    Bytes made;
    eightBit(pic, made);
    pic.pixels.swap(made);
}

// ---- the host's reports ----

namespace {
// What rptError was given on this thread since its last takeHostReport:
// callers on other threads keep their own.  The library reports from its
// own threads too (TIFF strips decoded side by side); a failure that
// matters is reported again on the caller's thread.
thread_local std::string g_hostReport;

// The library's host reports, kept as above.  A fatal one is printed at
// once, as the library ends the process after it.
void keepReport(const char *text) {
    if (strstr(text, "(FATAL)")) {
        fputs(text, stderr);
        fflush(stderr);
        return;
    }
    if (g_hostReport.size() < 4096) g_hostReport += text;
}
}  // namespace

std::string takeHostReport() {
    // Every conversion asks for the reports before its first library call:
    // they are taken over from the default host then, in a program or in
    // a module loaded into one alike.
    static const bool taken = (HOST_setReportHandler(keepReport), true);
    (void)taken;
    std::string text;
    text.swap(g_hostReport);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string lastError(const char *fallback) {
    std::string e = FBgetError();
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    std::string report = takeHostReport();
    // The library's own text, and the reason behind it where the host was
    // told one (libtiff's, for "FBopen : Error"), once.
    if (e.empty())
        e = report;
    else if (!report.empty() && e.find(report) == std::string::npos)
        e += ": " + report;
    return e.empty() ? fallback : e;
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    if (from.empty()) return;
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

std::string makeTempDir(std::string &error) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fbtools-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        error = std::string("cannot make a temporary directory: ") + strerror(errno);
        return "";
    }
    return name.data();
}

}  // namespace fbconv
