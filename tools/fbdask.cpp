/*
 * Runs a batch of conversions in a child Python process and turns its answers into Result values.
 * start() sends the jobs as one JSON document on the child's standard input and keeps the read
 * ends of two pipes, one for result lines and one for standard error. The caller then calls
 * takeResults() and takeMessages() as their descriptors become readable, until both return false,
 * and finish() last to collect the exit status. Incomplete lines wait in a buffer between calls.
 */
#include "fbdask.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jobs.h"

extern char **environ;

namespace fbtools {

namespace {

// Exit statuses of the bootstrap below.
constexpr int kNoPackage = 120;

// Runs fb.dask's side; an interpreter without the package (or Dask) says so
// by its exit status, with the reason on the results' descriptor.
const char *const kBootstrap =
    "import json, os, sys\n"
    "try:\n"
    "    import fb.dask, distributed\n"
    "except ImportError as e:\n"
    "    os.write(3, (json.dumps({'no_package': str(e)}) + '\\n').encode())\n"
    "    sys.exit(120)\n"
    "sys.exit(fb.dask._serve())\n";

std::string interpreter() {
    if (const char *env = getenv("FB_PYTHON"); env && *env) return env;
    if (const char *venv = getenv("VIRTUAL_ENV"); venv && *venv) return std::string(venv) + "/bin/python3";
    // Debian's interpreter, which has python3-fb and Dask.
    return "/usr/bin/python3";
}

bool writeAllTo(int fd, const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Reads what is there; false at the end.
bool drain(int fd, std::string &into) {
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, size_t(n));
            // A short read means the pipe is empty for now, so this returns without another
            // read(). If the writer has closed, the next call sees read() give 0 and returns
            // false.
            if (size_t(n) < sizeof buf) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

// Stops a child that finish() has not collected. finish() and a failed spawn leave pid_ at -1, so
// no process is signalled then.
DaskRun::~DaskRun() {
    if (results_ >= 0) close(results_);
    if (messages_ >= 0) close(messages_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool DaskRun::start(const std::string &address, int workers, const std::string &settings,
                    const std::vector<DaskJob> &jobs, std::string &error) {
    python_ = interpreter();
    std::string doc = "{\"results_fd\":3,\"scheduler\":" + fbconv::jsonBytes(address) +
                      ",\"workers\":" + std::to_string(workers) + ",\"settings\":" + fbconv::jsonBytes(settings) +
                      ",\"jobs\":[";
    for (size_t i = 0; i < jobs.size(); ++i)
        doc += std::string(i ? "," : "") + "{\"in\":" + fbconv::jsonBytes(jobs[i].in) +
               ",\"out\":" + fbconv::jsonBytes(jobs[i].out) + ",\"format\":\"" + jobs[i].fmt->name +
               "\",\"by_extension\":" + (jobs[i].byExtension ? "true" : "false") +
               ",\"black\":" + (jobs[i].black ? "true" : "false") + "}";
    doc += "]}\n";

    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the child from inheriting the parent's ends: with its own copy of in[1]
    // open, it would never see the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        error = strerror(errno);
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // When only 0 to 2 are open beforehand, in[0] is itself descriptor 3, so it is copied to 0
    // before out[1] takes over that number.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 3);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> args = {python_, "-c", kBootstrap};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, python_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copies of the write ends, or results_ and messages_ would never
    // reach their end after the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    results_ = out[0];
    messages_ = err[0];
    if (rc != 0) {
        pid_ = -1;
        close(in[1]);
        error = "cannot run " + python_ + ": " + strerror(rc) +
                "; set FB_PYTHON to a Python that has the fb package and Dask";
        return false;
    }
    // The interpreter reads the whole document before it says anything; one
    // that ended first (without the package) closes the pipe instead.
    struct sigaction ignore = {}, was;
    ignore.sa_handler = SIG_IGN;
    // By default a write to a pipe without a reader kills the whole process; ignored, it fails
    // with EPIPE and writeAllTo() returns false. This comes after the spawn because an ignored
    // signal stays ignored across exec.
    sigaction(SIGPIPE, &ignore, &was);
    // Short when it ended early: finish() says why.
    writeAllTo(in[1], doc);
    close(in[1]);
    sigaction(SIGPIPE, &was, nullptr);
    fcntl(results_, F_SETFL, O_NONBLOCK);
    fcntl(messages_, F_SETFL, O_NONBLOCK);
    return true;
}

bool DaskRun::takeResults(std::vector<Result> &got, std::string &fatal) {
    const bool more = drain(results_, resultsBuf_);
    size_t start = 0;
    // Takes complete lines only. When a read stops in mid-line, start stands just behind the last
    // newline, and the erase after the loop keeps the rest for the next call.
    for (size_t nl; (nl = resultsBuf_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::map<std::string, fbconv::JsonValue> m;
        std::string why;
        if (!fbconv::parseFlatJson(resultsBuf_.substr(start, nl - start), m, why)) {
            fatal = "fb.dask answered what fbconvert cannot read (" + why + ")";
            continue;
        }
        if (m.count("no_package")) {
            // Kept for finish(), which quotes it, so the results have to be read before finish()
            // is called.
            noPackage_ = m["no_package"].text;
            continue;
        }
        if (m.count("fatal")) {
            fatal = m["fatal"].text;
            continue;
        }
        Result res;
        res.job = size_t(m["job"].number);
        const std::string &outcome = m["outcome"].text;
        res.r.outcome = outcome == "converted"    ? fbconv::Outcome::Converted
                        : outcome == "left alone" ? fbconv::Outcome::LeftAlone
                                                  : fbconv::Outcome::Failed;
        res.r.about = m["about"].text;
        res.r.message = m["message"].text;
        res.r.note = m["note"].text;
        res.r.written = fbconv::formatByName(m["written"].text);
        got.push_back(std::move(res));
    }
    resultsBuf_.erase(0, start);
    return more;
}

bool DaskRun::takeMessages(std::string &lines) {
    const bool more = drain(messages_, messagesBuf_);
    const size_t nl = messagesBuf_.rfind('\n');
    // While more may come, the cut falls behind the last newline: "ab\ncd" hands out "ab\n" and
    // keeps "cd". At the end everything goes out, with or without a newline.
    size_t cut = more ? (nl == std::string::npos ? 0 : nl + 1) : messagesBuf_.size();
    lines = messagesBuf_.substr(0, cut);
    messagesBuf_.erase(0, cut);
    return more;
}

// Blocks until the child exits, so read both pipes to their end first: a child waiting to write
// into a full pipe does not exit.
std::string DaskRun::finish() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // kNoPackage must equal the number that kBootstrap passes to sys.exit(), which is a literal
    // inside the Python text.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoPackage) {
        return python_ + " cannot import fb.dask (" + noPackage_ +
               "): set FB_PYTHON to a Python that has the fb package and Dask, or install them into this one "
               "(pip install ./python dask distributed)";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return python_ + " running fb.dask ended " +
           (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                : "with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace fbtools
