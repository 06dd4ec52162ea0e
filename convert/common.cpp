// Whole-file I/O, temporary directories and the tools' part as the
// library's host: its reports and its last error.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    text = shownText(text, true);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string lastError(const char *fallback) {
    std::string e = shownText(FBgetError());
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
    removeOnSignal(name.data());
    return name.data();
}

void removeTempDir(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    keepOnSignal(dir);
}

size_t utf8Length(const unsigned char *p, const unsigned char *end) {
    const unsigned c = *p;
    const size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    bool ok = len && size_t(end - p) >= len;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[k] & 0xc0) == 0x80;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (ok && len == 3) ok = !(c == 0xe0 && p[1] < 0xa0) && !(c == 0xed && p[1] >= 0xa0);
    if (ok && len == 4) ok = !(c == 0xf0 && p[1] < 0x90) && !(c == 0xf4 && p[1] >= 0x90);
    return ok ? len : 0;
}

std::string shownText(const std::string &text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    auto escape = [&out](unsigned c) {
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            if ((c < 0x20 && !(c == '\n' && keepNewlines) && c != '\t') || c == 0x7f)
                escape(c);
            else
                out += char(c);
            ++p;
            continue;
        }
        // A well-formed sequence is kept; C1 controls (U+0080 to U+009F)
        // act on terminals too.
        const size_t len = utf8Length(p, end);
        if (len && !(c == 0xc2 && p[1] < 0xa0)) {
            out.append(reinterpret_cast<const char *>(p), len);
            p += len;
        } else {
            escape(c);
            ++p;
        }
    }
    return out;
}

// ---- what a signal leaves behind ----

namespace {

// Directories this process made and removes when a signal ends it: fixed
// slots, so that the handler reads them without locks or allocation.  A
// slot is 0 free, 1 being filled or emptied, 2 held.
constexpr int kSlots = 64;
struct Slot {
    std::atomic<int> state{0};
    char path[4096];
};
Slot g_slots[kSlots];
std::atomic<int> g_publishing{0};    // commits under way: a signal waits for them
std::atomic<int> g_pending{0};       // the signal that waits
std::atomic<bool> g_deferred{false}; // a batch's main process: signals are noted
int g_wake[2] = {-1, -1};            // written when a noted signal arrives

// Empties and removes `dir` with async-signal-safe calls only: the
// directory's own entries (a scratch directory holds files, no folders).
void removeDirNow(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                struct Entry {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const Entry *e = reinterpret_cast<const Entry *>(buf + at);
                const char *name = buf + at + offsetof(Entry, name);
                if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
                    unlinkat(fd, name, 0);
                at += e->reclen;
            }
        }
        close(fd);
    }
    rmdir(dir);
}

void removeEverythingHeld() {
    for (auto &slot : g_slots)
        if (slot.state.load() == 2) removeDirNow(slot.path);
}

void onSignal(int sig) {
    const int saved = errno;
    if (g_deferred.load() || g_publishing.load() > 0) {
        int none = 0;
        g_pending.compare_exchange_strong(none, sig);
        if (g_wake[1] >= 0) {
            const char byte = 1;
            ssize_t w = write(g_wake[1], &byte, 1);
            (void)w;
        }
        errno = saved;
        return;
    }
    endBySignal(sig);
}

}  // namespace

void removeOnSignal(const std::string &dir) {
    if (dir.size() >= sizeof g_slots[0].path) return;
    for (auto &slot : g_slots) {
        int free = 0;
        if (!slot.state.compare_exchange_strong(free, 1)) continue;
        memcpy(slot.path, dir.c_str(), dir.size() + 1);
        slot.state.store(2);
        return;
    }
    // Every slot taken: a later run removes this one if it is left.
}

void keepOnSignal(const std::string &dir) {
    for (auto &slot : g_slots) {
        // Held while compared, so that no other thread refills it meanwhile.
        int held = 2;
        if (!slot.state.compare_exchange_strong(held, 1)) continue;
        const bool mine = strcmp(slot.path, dir.c_str()) == 0;
        slot.state.store(mine ? 0 : 2);
        if (mine) return;
    }
}

void removeScratchOnSignals() {
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // A signal the caller's parent set to be ignored stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

void noteSignals(bool note) { g_deferred.store(note); }

int pendingSignal() { return g_pending.load(); }

int signalWakeFd() { return g_wake[0]; }

void endBySignal(int sig) {
    removeEverythingHeld();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig);
}

PublishingGuard::PublishingGuard() { g_publishing.fetch_add(1); }

PublishingGuard::~PublishingGuard() {
    if (g_publishing.fetch_sub(1) == 1 && !g_deferred.load())
        if (int sig = g_pending.load()) endBySignal(sig);
}

// ---- stopping a load ----

const char *const kInterrupted = "interrupted";

namespace {
std::atomic<bool> g_cancel{false};  // lock-free, so a signal handler may set it
thread_local bool t_cancellable = false;
}  // namespace

void requestCancel() noexcept { g_cancel.store(true, std::memory_order_relaxed); }

bool cancelRequested() noexcept { return g_cancel.load(std::memory_order_relaxed); }

bool cancelled() noexcept { return t_cancellable && cancelRequested(); }

bool cancellable() noexcept { return t_cancellable; }

CancelScope::CancelScope() noexcept : outer_(t_cancellable) {
    if (!outer_) g_cancel.store(false, std::memory_order_relaxed);
    t_cancellable = true;
}

CancelScope::~CancelScope() { t_cancellable = outer_; }

}  // namespace fbconv
