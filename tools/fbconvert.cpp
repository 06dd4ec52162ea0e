// fbconvert: read an image in any format libfb or the tools' bridges know,
// write it in another; or convert a whole frame sequence into a directory
// with worker processes (libfb itself is single-threaded).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fbdask.h"
#include "fbformats.h"

namespace {

void usage(FILE *out) {
    fprintf(out,
            "usage: fbconvert [--type NAME] [--scanline] IN OUT\n"
            "       fbconvert --type NAME -o DIR [-j N] [--scanline] IN...\n"
            "Converts IN (any readable format; - for standard input) to OUT, or every\n"
            "IN into DIR under its own name with the format's extension, N at a time.\n"
            "The output format is --type, or OUT's extension:\n");
    for (const auto &f : fbtools::outputFormats())
        fprintf(out, "  %-7s %s\n", f.name, f.extensions);
    fprintf(out,
            "--scanline moves one scanline per call instead of the whole picture.\n"
            "--list-formats prints NAME STORES EXTENSIONS... per format (STORES: rgba,\n"
            "rgb or grey).  The exit status is 0 when every file was converted.\n");
}

const char *stores(const fbtools::OutputFormat &f) {
    return !f.keepsColour ? "grey" : f.keepsAlpha ? "rgba" : "rgb";
}

// "shots/frame.0001.pix" -> "frame.0001"
std::string stem(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// One conversion; the message names the file it is about.
bool convertOne(const std::string &in, const std::string &out, const fbtools::OutputFormat &fmt,
                bool perScanline, std::string &message) {
    fbtools::Picture pic;
    std::string error;
    if (!fbtools::loadPicture(in, perScanline, pic, error)) {
        message = in + ": " + error;
        return false;
    }
    if (!fbtools::saveComplete(out, fmt, perScanline, pic, error)) {
        message = out + ": " + error;
        return false;
    }
    return true;
}

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

struct Job {
    std::string in, out;
    bool ok = false;
};

struct Worker {
    size_t job;
    int fd;          // read end of the child's stdout and stderr
    std::string said;
};

class Batch {
public:
    Batch(std::vector<Job> jobs, const fbtools::OutputFormat &fmt, const std::string &dir,
          bool perScanline, int workers)
        : jobs_(std::move(jobs)), fmt_(fmt), dir_(dir), perScanline_(perScanline),
          workers_(workers), progress_(isatty(2)) {}

    int run();

private:
    bool start(size_t job);
    void finish(pid_t pid, int status);
    void report(const std::string &text);
    void drawProgress();
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    std::vector<Job> jobs_;
    const fbtools::OutputFormat &fmt_;
    std::string dir_;
    bool perScanline_;
    size_t workers_;
    bool progress_;
    std::map<pid_t, Worker> running_;
    size_t done_ = 0, failed_ = 0;
    size_t drawnDone_ = size_t(-1);
    double drawnAt_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

void Batch::report(const std::string &text) {
    if (progress_) fputs("\r\033[K", stderr);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) fprintf(stderr, "fbconvert: %.*s\n", int(end - pos), text.c_str() + pos);
        pos = end + 1;
    }
}

void Batch::drawProgress() {
    if (!progress_) return;
    double t = elapsed();
    // A redraw per finished file or a few per second is all a terminal needs.
    if (done_ == drawnDone_ && t - drawnAt_ < 0.2) return;
    drawnDone_ = done_;
    drawnAt_ = t;
    size_t total = jobs_.size();
    fprintf(stderr, "\r\033[K[%zu/%zu] %3zu%%  %.1f s  %.1f files/s", done_, total,
            total ? done_ * 100 / total : 100, t, t > 0 ? double(done_) / t : 0.0);
    if (failed_) fprintf(stderr, "  %zu failed", failed_);
    fflush(stderr);
}

bool Batch::start(size_t job) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        report(jobs_[job].in + ": cannot start a worker: " + strerror(errno));
        return false;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        report(jobs_[job].in + ": cannot start a worker: " + strerror(errno));
        return false;
    }
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        std::string message;
        bool ok = convertOne(jobs_[job].in, jobs_[job].out, fmt_, perScanline_, message);
        if (!ok) fprintf(stderr, "%s\n", message.c_str());
        fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    close(pipefd[1]);
    running_[pid] = Worker{job, pipefd[0], {}};
    return true;
}

void Batch::finish(pid_t pid, int status) {
    Worker w = running_[pid];
    running_.erase(pid);
    close(w.fd);
    Job &job = jobs_[w.job];
    job.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ++done_;
    if (!job.ok) {
        ++failed_;
        if (WIFSIGNALED(status)) {
            std::error_code ec;
            std::filesystem::remove_all(fbtools::scratchDirFor(dir_, long(pid)), ec);
            w.said += "\n" + job.in + ": worker ended by signal " +
                      std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
        } else if (w.said.empty()) {
            w.said = job.in + ": conversion failed";
        }
    }
    if (!w.said.empty()) report(w.said);
}

int Batch::run() {
    // Two inputs with the same name would overwrite each other's output.
    std::map<std::string, size_t> outputs;
    std::vector<size_t> queue;
    for (size_t i = 0; i < jobs_.size(); ++i) {
        auto [it, fresh] = outputs.emplace(jobs_[i].out, i);
        if (fresh) {
            queue.push_back(i);
        } else {
            ++done_;
            ++failed_;
            report(jobs_[i].in + ": output " + jobs_[i].out + " is already written from " +
                   jobs_[it->second].in);
        }
    }
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    size_t next = 0;
    drawProgress();
    while ((next < queue.size() && !interrupted) || !running_.empty()) {
        while (!interrupted && next < queue.size() && running_.size() < workers_) {
            size_t job = queue[next++];
            if (!start(job)) {
                ++done_;
                ++failed_;
            }
        }
        std::vector<pollfd> fds;
        std::vector<pid_t> pids;
        for (auto &[pid, w] : running_) {
            fds.push_back({w.fd, POLLIN, 0});
            pids.push_back(pid);
        }
        if (fds.empty()) continue;
        int n = poll(fds.data(), fds.size(), progress_ ? 250 : -1);
        if (n < 0 && errno != EINTR) break;
        for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                running_[pids[i]].said.append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                int status = 0;
                while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
                }
                finish(pids[i], status);
            }
        }
        drawProgress();
    }
    if (progress_) fputs("\r\033[K", stderr);
    double t = elapsed();
    size_t converted = done_ - failed_;
    printf("fbconvert: %zu of %zu files converted to %s in %s, %.2f s (%.1f files/s)", converted,
           jobs_.size(), fmt_.name, dir_.c_str(), t, t > 0 ? double(converted) / t : 0.0);
    if (failed_) printf(", %zu failed", failed_);
    if (interrupted) printf(", interrupted");
    printf("\n");
    if (interrupted) return 130;
    return failed_ || done_ < jobs_.size() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (strcmp(argv[i], "--dask") == 0 || strncmp(argv[i], "--dask=", 7) == 0)
            return fbtools::runOnDask(argc, argv);
    std::string type, outDir;
    bool perScanline = false;
    int workers = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (++i >= argc) {
                fprintf(stderr, "fbconvert: %s needs %s\n", arg.c_str(), what);
                exit(2);
            }
            return argv[i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            printf("fbconvert %s\n", FB_VERSION);
            return 0;
        } else if (arg == "--list-formats") {
            for (const auto &f : fbtools::outputFormats())
                printf("%s %s %s\n", f.name, stores(f), f.extensions);
            return 0;
        } else if (arg == "--type" || arg == "-t") {
            type = value("a format name");
        } else if (arg.rfind("--type=", 0) == 0) {
            type = arg.substr(7);
        } else if (arg == "-o" || arg == "--output-dir") {
            outDir = value("a directory");
        } else if (arg == "-j" || arg == "--jobs" || (arg.rfind("-j", 0) == 0 && arg.size() > 2)) {
            std::string n = arg.size() > 2 && arg[1] == 'j' ? arg.substr(2) : value("a number");
            char *end = nullptr;
            long v = strtol(n.c_str(), &end, 10);
            if (n.empty() || *end || v < 1 || v > 256) {
                fprintf(stderr, "fbconvert: -j needs a number of workers from 1 to 256\n");
                return 2;
            }
            workers = int(v);
        } else if (arg == "--scanline") {
            perScanline = true;
        } else if (arg == "--") {
            files.insert(files.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "fbconvert: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        } else {
            files.push_back(arg);
        }
    }

    if (!outDir.empty()) {
        const fbtools::OutputFormat *fmt = fbtools::formatByName(type);
        if (!fmt) {
            fprintf(stderr, type.empty() ? "fbconvert: -o needs --type\n"
                                         : "fbconvert: unknown output format \"%s\"\n",
                    type.c_str());
            return 2;
        }
        if (files.empty()) {
            usage(stderr);
            return 2;
        }
        std::error_code ec;
        std::filesystem::create_directories(outDir, ec);
        if (ec) {
            fprintf(stderr, "fbconvert: %s: %s\n", outDir.c_str(), ec.message().c_str());
            return 1;
        }
        std::vector<Job> jobs;
        for (const auto &in : files) {
            if (in == "-") {
                fprintf(stderr, "fbconvert: standard input cannot be part of a batch\n");
                return 2;
            }
            jobs.push_back({in, outDir + "/" + stem(in) + fbtools::mainExtension(*fmt)});
        }
        return Batch(std::move(jobs), *fmt, outDir, perScanline, workers).run();
    }

    if (files.size() != 2) {
        usage(stderr);
        return 2;
    }
    const std::string &in = files[0], &out = files[1];
    const fbtools::OutputFormat *fmt =
        type.empty() ? fbtools::formatForPath(out) : fbtools::formatByName(type);
    if (!fmt) {
        if (type.empty())
            fprintf(stderr, "fbconvert: cannot tell the output format from \"%s\"; use --type\n",
                    out.c_str());
        else
            fprintf(stderr, "fbconvert: unknown output format \"%s\"\n", type.c_str());
        return 2;
    }
    std::string message;
    if (!convertOne(in, out, *fmt, perScanline, message)) {
        fprintf(stderr, "fbconvert: %s\n", message.c_str());
        return 1;
    }
    return 0;
}
