// Whole-file I/O, temporary directories and the tools' part as the
// library's host: its reports and its last error.
#include "fbcommon.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fbformats.h"
#include "host.h"

namespace fbtools {

bool readWholeFile(int fd, std::vector<uint8_t> &out, std::string &error) {
    out.clear();
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0)
        out.reserve(size_t(sb.st_size));
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("read failed: ") + strerror(errno);
            return false;
        }
        if (n == 0) return true;
        out.insert(out.end(), chunk, chunk + n);
    }
}

// ---- the host's reports ----

namespace {
std::string g_hostReport;  // what rptError was given since the last takeHostReport
}

std::string takeHostReport() {
    std::string text;
    text.swap(g_hostReport);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace fbtools

// The tools are the library's host: its reports become the reasons the
// tools print, once, with the file's name.  A fatal one is printed at once,
// as the library ends the process after it.
extern "C" void rptError(const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (strstr(text, "(FATAL)")) {
        fputs(text, stderr);
        fflush(stderr);
        return;
    }
    if (fbtools::g_hostReport.size() < 4096) fbtools::g_hostReport += text;
}

namespace fbtools {

std::string lastError() {
    std::string e = FBgetError();
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    std::string report = takeHostReport();
    if (e.empty()) e = report;
    return e.empty() ? "unknown error" : e;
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

}  // namespace fbtools
