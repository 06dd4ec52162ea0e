/*
 * Services the host application supplies: error and warning reports, the
 * program's name, path names, and tracked allocation.  libfbhost provides defaults;
 * a host that defines these functions itself takes their place.
 *
 * The libraries call them from any thread, at the same time from several
 * (handles used on different threads, and the TIFF workers of one
 * whole-picture call): a host's own definitions must allow that.
 */
#ifndef FB_HOST_H
#define FB_HOST_H

#include <stddef.h>

#if defined(__GNUC__) || defined(__clang__)
#define HOST_API __attribute__((visibility("default")))
#else
#define HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A malloc'd copy of the path with a leading "~/" expanded; never null. */
HOST_API char *ExpandPathname(const char *path);
/* A malloc'd converted name, or null when there is nothing to convert. */
HOST_API char *convertFilename(const char *name, int option);
/* Reports a printf-style message to the host (default: standard error). */
HOST_API void rptError(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Reports a printf-style warning to the host: reading goes on (default: the
   text on standard error as one line, a newline added where it has none). */
HOST_API void rptWarning(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Where the default rptError sends its reports instead of standard error:
   each report's formatted text, on the thread that made it.  For programs
   that load libfbhost and cannot define rptError over it (a module loaded
   into an interpreter).  Null: standard error again. */
typedef void (*HostReportHandler)(const char *text);
HOST_API void HOST_setReportHandler(HostReportHandler handler);
/* Nonzero while rptError is this library's own: its reports reach standard
   error, or the handler a program set to take them instead, so a caller
   that would write a report to standard error and to rptError writes it to
   rptError alone. */
HOST_API int HOST_reportsToStandardError(void);
/* The running program's short name; never null, not to be freed. */
HOST_API const char *APP_getProgramName(void);

HOST_API void *MA_malloc(size_t size, int line, const char *file, int option);
HOST_API void MA_free(void *block, int line, const char *file);
/* Blocks from MA_malloc not yet given back (default implementation only). */
HOST_API long MA_outstanding(void);

#ifdef __cplusplus
}
#endif

#endif /* FB_HOST_H */
