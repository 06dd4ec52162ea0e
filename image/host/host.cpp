// Default host services for programs that do not bring their own.
#include "host.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<long> g_outstanding{0};
std::atomic<HostReportHandler> g_reportHandler{nullptr};

char *dupString(const char *s) {
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (!copy) {
        fprintf(stderr, "%s (FATAL): ExpandPathname: Can't allocate %zu bytes\n",
                APP_getProgramName(), n);
        exit(1);
    }
    memcpy(copy, s, n);
    return copy;
}
}  // namespace

extern "C" {

char *ExpandPathname(const char *path) {
    if (!path) path = "";
    const char *home = getenv("HOME");
    if (path[0] == '~' && path[1] == '/' && home && *home) {
        size_t hl = strlen(home), pl = strlen(path + 1);
        char *out = static_cast<char *>(malloc(hl + pl + 1));
        if (!out) return dupString(path);
        memcpy(out, home, hl);
        memcpy(out + hl, path + 1, pl + 1);
        return out;
    }
    return dupString(path);
}

char *convertFilename(const char *, int) { return nullptr; }

// The reports are weak, so a host that builds this file into itself (the
// Python extension does) can still define its own, as it can over the
// shared library.
__attribute__((weak)) void rptError(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    if (HostReportHandler handler = g_reportHandler.load(std::memory_order_acquire)) {
        char text[1024];
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        handler(text);
        return;
    }
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
}

void HOST_setReportHandler(HostReportHandler handler) {
    g_reportHandler.store(handler, std::memory_order_release);
}

// The default rptError under a name no host defines: rptError's address,
// taken through the dynamic linker (the definition is weak), is this one's
// only while no host defined its own.
__attribute__((alias("rptError"), visibility("hidden"))) void hostDefaultRptError(const char *,
                                                                                  ...);

int HOST_reportsToStandardError(void) {
    using Report = void (*)(const char *, ...);
    const Report used = rptError;
    return used == static_cast<Report>(hostDefaultRptError);
}

__attribute__((weak)) void rptWarning(const char *format, ...) {
    char local[512];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    char *text = local;
    if (n >= int(sizeof local)) {
        text = static_cast<char *>(malloc(size_t(n) + 1));
        if (text) vsnprintf(text, size_t(n) + 1, format, again);
    }
    va_end(again);
    if (n >= 0 && text) {
        // One line each, so that warnings never run into the next output.
        fputs(text, stderr);
        if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
        fflush(stderr);
    }
    if (text != local) free(text);
}

const char *APP_getProgramName(void) {
#if defined(__GLIBC__)
    extern char *program_invocation_short_name;
    if (program_invocation_short_name && *program_invocation_short_name)
        return program_invocation_short_name;
#endif
    return "libfb";
}

void *MA_malloc(size_t size, int, const char *file, int) {
    void *p = malloc(size ? size : 1);
    if (!p) {
        rptError("%s (FATAL): %s: Can't allocate %zu bytes\n", APP_getProgramName(),
                 file ? file : "MA_malloc", size);
        exit(1);
    }
    g_outstanding.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void MA_free(void *block, int, const char *) {
    if (!block) return;
    g_outstanding.fetch_sub(1, std::memory_order_relaxed);
    free(block);
}

long MA_outstanding(void) { return g_outstanding.load(std::memory_order_relaxed); }

}  // extern "C"
