// fbconvert: read an image in any format libfb or the tools' bridges know,
// write it in another; or convert a whole frame sequence, into a directory
// or after a frame pattern, with worker processes, so that one file that
// brings a worker down costs only that file.
#include <algorithm>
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
#include <set>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fbdask.h"
#include "colour.h"
#include "exr.h"
#include "convert.h"
#include "fbframes.h"
#include "jobs.h"
#include "fb.h"

namespace {

// Turns the command line into settings and conversions, then carries them out. main fills a
// Settings and the process-wide exrOptions(); a plain IN OUT pair goes straight to convertOne in
// this process, while several files, a frame sequence or a Dask run become Jobs for a Batch.
// Batch::run looks for clashing names before it converts, then forks a process per file up to the
// worker limit, or hands the queue to runDask. Workers answer through a pipe and an exit code,
// Dask through result records, and both end up in the same counters, which decide the summary and
// the exit status. Options must be complete before the first fork, since workers see them as
// inherited memory.
void usage(FILE *out) {
    fprintf(out,
            "usage: fbconvert [OPTIONS] IN OUT\n"
            "       fbconvert [OPTIONS] --type NAME -o DIR IN...\n"
            "       fbconvert [OPTIONS] --frames LIST IN-PATTERN OUT-PATTERN\n"
            "       fbconvert [OPTIONS] --frames LIST --type NAME -o DIR IN-PATTERN\n"
            "Converts IN (any readable format; - for standard input) to OUT (- for\n"
            "standard output), or every IN into DIR under its own name with the\n"
            "format's extension, several at a time.  The output format is --type, or\n"
            "OUT's extension (.bmp: 32-bit with alpha, 24-bit without; .tif: float\n"
            "TIFF when the input has float samples (OpenEXR, float TIFF), else 16 bits\n"
            "when the input has more than 8):\n");
    // Printed from the format table, so the help follows it without an edit here.
    for (const auto &f : fbconv::outputFormats())
        fprintf(out, "  %-7s %s\n", f.name, f.extensions);
    // This text is a printf format: a literal percent sign is doubled, and the two %s take the
    // filter names and then the compression names, in the order of the arguments at the end.
    fprintf(out,
            "Patterns name frames as frame.%%04d.sgi or frame.####.sgi; --frames takes\n"
            "FIRST-LAST, FIRST-LASTxSTEP or single frames, comma-separated.\n"
            "  -j N            N conversions at a time (default: the cores this process\n"
            "                  may use)\n"
            "  --missing HOW   a frame that is not there: fail (the default), skip,\n"
            "                  hold (the nearest frame before it, else after, in its\n"
            "                  place) or black (the nearest frame's size; alpha 0 where\n"
            "                  the frames have alpha, else opaque)\n"
            "  --dask ADDRESS  the batch on a Dask cluster (local: processes on this\n"
            "                  machine), through FB_PYTHON's fb.dask; -j then counts\n"
            "                  local workers\n"
            "  --no-clobber    leave existing outputs alone\n"
            "  -q, --quiet     no progress, notes or summary; errors only\n"
            "  -v, --verbose   a line per file converted\n"
            "  --scanline      move one scanline per call instead of a band of them\n"
            "  --alpha-in KIND take the inputs' alpha as straight or premultiplied,\n"
            "                  for files written the other way than their format says\n"
            "  --list-formats  print NAME STORES EXTENSIONS... per format (STORES: rgba,\n"
            "                  rgb or grey)\n"
            "Reshaping, in this order: crop, resize, then flip and flop:\n"
            "  --crop WxH+X+Y  keep W x H pixels from column X, row Y (from the top left),\n"
            "                  clipped to the picture\n"
            "  --resize WxH    resample to exactly W x H pixels\n"
            "  --fit WxH       resample to the largest size within W x H that keeps the\n"
            "                  aspect; Wx or xH leaves the other side free\n"
            "  --filter NAME   the resampling filter (default: catmull-rom shrinking,\n"
            "                  mitchell when a side grows):\n"
            "                  %s\n"
            "  --flip          turn top-bottom\n"
            "  --flop          turn left-right\n"
            "OpenEXR (linear light) in and out:\n"
            "  --layer NAME    read that layer (or channel) instead of RGBA or Y/YA\n"
            "  --part N        read part N (from 0) of a multi-part file; by default the\n"
            "                  first with the layer, or with RGB(A) or Y(A)\n"
            "  --linear        no sRGB transfer: linear values clamped to 0..1\n"
            "  --colorspace IN OUT  take colour from space IN to space OUT (OpenColorIO:\n"
            "                  $OCIO, else built in: linear, srgb, acescg, aces2065-1,\n"
            "                  raw); by default OpenEXR is linear, the others srgb\n"
            "  --list-colorspaces  print the spaces --colorspace takes, one a line\n"
            "  --exposure STOPS  scale colour by 2^STOPS (before the transfer to integers)\n"
            "  --compression NAME  for OpenEXR output (default piz; OpenEXR to OpenEXR\n"
            "                  keeps the input's): %s\n"
            "The exit status is 0 when every file was converted (or left alone).\n",
            fbconv::filterNames(), fbconv::exrCompressions());
}

// Exits with 2, apart from the 1 of a failed conversion. As it does not return, callers may use a
// value after their check without an else.
[[noreturn]] void badArguments(const std::string &why) {
    fprintf(stderr, "fbconvert: %s\nTry 'fbconvert --help' for more.\n", why.c_str());
    exit(2);
}

// "shots/frame.0001.pix" -> "frame.0001"
std::string stem(const std::string &path) {
    // The directory goes first, so that a dot in it is not taken for an extension: "v1.2/frame"
    // gives "frame".
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    // A name whose last dot is its first character is kept whole, so ".pix" stays ".pix" instead
    // of becoming empty.
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// `arg` is the option `name`, alone or as name=value.
bool takes(const std::string &arg, const char *name) {
    // Looking at the character after the name keeps "--cropped" from passing as --crop, while
    // "--crop=8x8+0+0" does match.
    const size_t n = strlen(name);
    return arg.compare(0, n, name) == 0 && (arg.size() == n || arg[n] == '=');
}

// Ignores case, so "A.PIX" ends with ".pix".
bool endsWith(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// What the options ask of each conversion in the run. A Batch keeps its own copy and a forked
// worker inherits that one. The OpenEXR and colour options are not here but in exrOptions().
struct Settings {
    fbconv::Alpha alphaIn = fbconv::Alpha::None;  // --alpha-in; None: as each file says
    bool perScanline = false;
    bool noClobber = false;
    bool quiet = false;
    bool verbose = false;
    fbconv::Reshape reshape;  // --crop, --resize, --fit, --filter, --flip, --flop
    std::string dask;  // --dask: the scheduler's address, or "local"
};

using fbconv::Outcome;

// One line to standard error, whatever bytes of a file it carries escaped.
void say(const std::string &line) { fprintf(stderr, "fbconvert: %s\n", fbconv::shownText(line).c_str()); }

// What one conversion says: the note, why it failed or was left alone, and
// with -v what it wrote.
std::vector<std::string> linesAbout(const std::string &in, const std::string &out, const fbconv::ConvertResult &r,
                                    const Settings &set) {
    // A failure is reported even with --quiet, while notes and left-alone files are not. The line
    // for a success needs --verbose, and `written` may be null there, in which case a question
    // mark stands for the format.
    std::vector<std::string> lines;
    if (!r.note.empty() && !set.quiet) lines.push_back(out + ": " + r.note);
    if (r.outcome == Outcome::LeftAlone) {
        if (!set.quiet) lines.push_back(r.about + " " + r.message);
    } else if (r.outcome == Outcome::Failed) {
        lines.push_back(r.about + ": " + r.message);
    } else if (set.verbose) {
        lines.push_back(in + " -> " + out + " (" + (r.written ? r.written->name : "?") + ")");
    }
    return lines;
}

// The core's settings the options make: the same for a local worker and,
// through encodeSettings, for a Dask worker.
fbconv::ConvertSettings settingsOf(const Settings &set) {
    // `black` is left out because it differs from job to job: convertOne sets it for a local
    // conversion and runDask sends it with each job.
    fbconv::ConvertSettings how;
    how.perScanline = set.perScanline;
    how.noClobber = set.noClobber;
    how.alphaIn = set.alphaIn;
    how.reshape = set.reshape;
    return how;
}

// One conversion; messages name the file they are about.  Notes and
// messages go to standard error.
Outcome convertOne(const std::string &in, const std::string &out, const fbconv::OutputFormat &chosen,
                   bool byExtension, const Settings &set, bool black = false) {
    fbconv::ConvertSettings how = settingsOf(set);
    how.black = black;
    const fbconv::ConvertResult r = fbconv::convertFile(in, out, chosen, byExtension, how);
    for (const std::string &line : linesAbout(in, out, r, set)) say(line);
    return r.outcome;
}

// One conversion to do. main builds the list and Batch refers to its entries by index from then
// on.
struct Job {
    std::string in, out;
    // Points at a format entry the job does not own.
    const fbconv::OutputFormat *fmt = nullptr;
    // True when the format came from the output's extension rather than from --type.
    bool byExtension = false;
    // A missing frame (--missing): what it says of it, and how it is made.
    std::string missing, note;
    // A skipped job is counted but not queued; a black one is passed on to the conversion as such.
    bool skip = false, black = false;
};

// A running child as the parent sees it. What it prints is gathered in `said` and shown when it
// ends, so lines of different workers do not mix.
struct Worker {
    // Index into the batch's jobs_.
    size_t job;
    int fd;          // read end of the child's stdout and stderr
    std::string said;
};

// Declared ahead because Batch::run needs it to share out the cores.
int defaultWorkers();

// Whether FB_THREADS names a count, as the library reads it (1 or more);
// empty or anything else, it leaves the count to the cores.
bool threadsGiven() {
    const char *v = getenv("FB_THREADS");
    if (!v || !*v) return false;
    char *end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so it is zeroed
    // first. "4" counts as given; "0", "4x" and a number too large for long do not.
    errno = 0;
    const long n = strtol(v, &end, 10);
    return errno == 0 && *end == '\0' && n >= 1;
}

// Runs a list of jobs once. Each job that gets an outcome adds one to done_, and to failed_,
// leftAlone_ or skipped_ where that applies; conversions that succeeded have no counter and are
// found by subtraction. Code that adds a new outcome has to keep this sum right.
class Batch {
public:
    // Progress is drawn when standard error is a terminal and --quiet is off, so logs and pipes do
    // not fill with control sequences.
    Batch(std::vector<Job> jobs, const std::string &where, const Settings &set, int workers)
        : jobs_(std::move(jobs)), where_(where), set_(set), workers_(size_t(workers)),
          progress_(!set.quiet && isatty(2)) {}

    int run();

private:
    // Reports its own failure; the caller does the counting.
    bool start(size_t job);
    void runDask(const std::vector<size_t> &queue);
    void finish(pid_t pid, int status);
    void report(const std::string &text);
    void drawProgress();
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    std::vector<Job> jobs_;
    // Goes into the summary after the word "converted", with its leading blank, or is empty.
    std::string where_;
    Settings set_;
    size_t workers_;
    bool progress_;
    // By process id. An entry lives from a successful fork until finish, and its descriptor is
    // open for that time.
    std::map<pid_t, Worker> running_;
    size_t done_ = 0, failed_ = 0, leftAlone_ = 0, skipped_ = 0;
    // Matches no real count, so the first call to drawProgress draws at once.
    size_t drawnDone_ = size_t(-1);
    double drawnAt_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Workers' lines arrive already prefixed with the program's name.
void Batch::report(const std::string &text) {
    // Wipes the progress line so the message does not land on it; a later drawProgress puts it
    // back.
    if (progress_) fputs("\r\033[K", stderr);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack a newline, as when a worker died while printing; it is shown all
        // the same.
        if (end == std::string::npos) end = text.size();
        if (end > pos) {
            // The prefix is 11 characters long. Lines from say in a worker carry it already, lines
            // composed in this process do not, and each is shown with it once. Empty lines are
            // dropped.
            const char *prefix = text.compare(pos, 11, "fbconvert: ") == 0 ? "" : "fbconvert: ";
            fprintf(stderr, "%s%s\n", prefix, fbconv::shownText(text.substr(pos, end - pos)).c_str());
        }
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
    // The estimate takes the mean time per finished file: 10 of 40 files in 20 s make 2 s each, so
    // 30 more need 60 s, shown as "about 1 min 00 s left". With nothing finished there is no mean
    // to use.
    if (done_ > 0 && done_ < total) {
        double left = t / double(done_) * double(total - done_);
        if (left >= 60)
            fprintf(stderr, "  about %d min %02d s left", int(left) / 60, int(left) % 60);
        else
            fprintf(stderr, "  about %.0f s left", left);
    }
    if (failed_) fprintf(stderr, "  %zu failed", failed_);
    fflush(stderr);
}

bool Batch::start(size_t job) {
    int pipefd[2];
    // Close-on-exec keeps these two descriptors out of programs a worker may start. The copies on
    // 1 and 2 made below do not have the flag, so output of such programs still reaches the
    // parent.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        report(jobs_[job].in + ": cannot start a worker: " + strerror(errno));
        return false;
    }
    // Text still buffered at the fork would exist in both processes and come out twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        report(jobs_[job].in + ": cannot start a worker: " + strerror(errno));
        return false;
    }
    if (pid == 0) {
        // A worker removes its own private directory when a signal ends it.
        fbconv::noteSignals(false);
        // A signal already noted, in the parent before the fork or in the child before the call
        // above, would otherwise pass without effect here.
        if (int sig = fbconv::pendingSignal()) fbconv::endBySignal(sig);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        const Job &j = jobs_[job];
        // The worker runs the same function as a single conversion; what it prints goes into the
        // pipe, as 1 and 2 now lead there.
        Outcome o = convertOne(j.in, j.out, *j.fmt, j.byExtension, set_, j.black);
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors copied from the parent, and it does
        // not flush, hence the explicit fflush before it. The codes 0, 3 and 1 are what finish
        // reads as converted, left alone and failed.
        _exit(o == Outcome::Converted ? 0 : o == Outcome::LeftAlone ? 3 : 1);
    }
    // Closed before the next fork, so later workers do not inherit this write end. Otherwise the
    // pipe would stay open after its worker had gone and the end would come late.
    close(pipefd[1]);
    running_[pid] = Worker{job, pipefd[0], {}};
    return true;
}

// Called once the process has been waited for. The entry is copied before it is erased, since its
// text and job index are still needed.
void Batch::finish(pid_t pid, int status) {
    Worker w = running_[pid];
    running_.erase(pid);
    close(w.fd);
    Job &job = jobs_[w.job];
    // A worker ended by a signal has no exit code; -1 sends it down the failure branch.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ++done_;
    if (code == 3) {
        ++leftAlone_;
    } else if (code != 0) {
        ++failed_;
        // A worker killed outright could not tidy up. Its private directory is named after the
        // output's folder and the worker's pid, so the parent can work out the name and remove it;
        // an error in doing so is ignored.
        if (WIFSIGNALED(status)) {
            const std::string out = fbconv::publishedName(job.out);
            const std::string dir = out.rfind('/') == std::string::npos ? "." : out.substr(0, out.rfind('/'));
            std::error_code ec;
            std::filesystem::remove_all(fbconv::scratchDirFor(dir, long(pid)), ec);
            // The newline at the front ends a line the worker left unfinished. When it had said
            // nothing, report drops the empty line.
            w.said += "\n" + job.in + ": worker ended by signal " +
                      std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
        } else if (w.said.empty()) {
            // A worker that fails without a word still gets a line naming its input.
            w.said = job.in + ": conversion failed";
        }
    }
    if (!w.said.empty()) report(w.said);
}

// The batch on a Dask cluster: its results come back from fb.dask and are
// counted, said and drawn as the local workers' are.
void Batch::runDask(const std::vector<size_t> &queue) {
    std::vector<fbtools::DaskJob> jobs;
    // Built in the order of the queue, so a job number in a result is a position in `queue` and
    // not in jobs_. With jobs 0, 2 and 5 queued, result 1 belongs to jobs_[2].
    for (size_t i : queue) jobs.push_back({jobs_[i].in, jobs_[i].out, jobs_[i].fmt, jobs_[i].byExtension, jobs_[i].black});
    fbtools::DaskRun run;
    std::string error, fatal;
    size_t answered = 0;
    // One flag for each queued job, set when its result is first taken.
    std::vector<bool> seen(queue.size());
    // If the start fails, `error` holds the reason and nothing has been answered, so the end of
    // this function counts the whole queue as failed.
    if (run.start(set_.dask, int(workers_), fbconv::encodeSettings(settingsOf(set_), fbconv::exrOptions()), jobs, error)) {
        bool results = true, messages = true;
        int forwarded = 0;
        while (results || messages) {
            // Each signal is passed on once; a different one that follows is passed on as well.
            // The loop keeps going, so results that still arrive are counted.
            if (int sig = fbconv::pendingSignal(); sig && sig != forwarded) {
                forwarded = sig;
                kill(run.pid(), sig);
            }
            // A stream that has ended is given as -1, which poll ignores, so the three positions
            // keep their meaning throughout.
            pollfd fds[3] = {{results ? run.resultsFd() : -1, POLLIN, 0},
                             {messages ? run.messagesFd() : -1, POLLIN, 0},
                             {fbconv::signalWakeFd(), POLLIN, 0}};
            // With progress shown the wait is cut at 250 ms so that the clock moves; otherwise it
            // lasts until something happens. An interrupted wait gives n < 0, skips the reads and
            // goes round again.
            const int n = poll(fds, 3, progress_ ? 250 : -1);
            if (n < 0 && errno != EINTR) break;
            if (n > 0 && fds[2].revents) {
                char drain[64];
                // Empties the wake-up descriptor, or the next poll would return at once. The loop
                // relies on read failing when nothing is left instead of blocking.
                while (read(fds[2].fd, drain, sizeof drain) > 0) {
                }
            }
            if (n > 0 && fds[0].revents) {
                std::vector<fbtools::DaskRun::Result> got;
                results = run.takeResults(got, fatal);
                for (const auto &g : got) {
                    // A number outside the queue or a second answer for the same job is ignored,
                    // so done_ cannot pass the number of jobs.
                    if (g.job >= queue.size() || seen[g.job]) continue;
                    seen[g.job] = true;
                    ++answered;
                    ++done_;
                    if (g.r.outcome == Outcome::Failed) ++failed_;
                    if (g.r.outcome == Outcome::LeftAlone) ++leftAlone_;
                    const Job &j = jobs_[queue[g.job]];
                    std::string said;
                    // Worded by the same function as a local conversion, so the messages do not
                    // differ between the two ways of running.
                    for (const std::string &line : linesAbout(j.in, j.out, g.r, set_)) said += line + "\n";
                    if (!said.empty()) report(said);
                }
            }
            if (n > 0 && fds[1].revents) {
                std::string lines;
                messages = run.takeMessages(lines);
                if (!lines.empty()) report(lines);
            }
            drawProgress();
        }
        error = run.finish();
    }
    // The reason that came with the results takes precedence over the one from finish.
    if (!fatal.empty()) error = fatal;
    // Interrupted: what did not come back is not done, as in a local batch.
    if (answered < queue.size() && !fbconv::pendingSignal()) {
        report("--dask: " + (error.empty() ? std::string("fb.dask ended before every file was converted") : error));
        // Files without an answer count as failed, so the totals still add up: 7 answers for 10
        // files add 3 failures, under one message rather than three.
        done_ += queue.size() - answered;
        failed_ += queue.size() - answered;
    }
}

// The identity of an existing file; none for a name with no file.
bool fileId(const std::string &path, std::pair<dev_t, ino_t> &id) {
    // stat follows symbolic links, and device with inode names the file itself, so two spellings
    // or a link to one file compare equal. The empty name, which matteOf gives when there is no
    // matte, has no identity.
    struct stat sb;
    if (path.empty() || stat(path.c_str(), &sb) != 0) return false;
    id = {sb.st_dev, sb.st_ino};
    return true;
}

// A pix output's matte is written with it.
std::string matteOf(const Job &j) {
    return j.fmt->matteBeside ? fbconv::matteNameFor(fbconv::publishedName(j.out)) : std::string();
}

// Before anything is written: an output that is another job's input (its
// pix matte included, under any name) would be lost to it.  Names the pair.
bool outputsSpareInputs(const std::vector<Job> &jobs) {
    // From a file's identity to the jobs that read it. One file may serve several jobs, as when a
    // held frame stands in for its missing neighbours.
    std::map<std::pair<dev_t, ino_t>, std::vector<size_t>> inputs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::pair<dev_t, ino_t> id;
        const std::string &in = jobs[i].in;
        for (const std::string &name : {in, endsWith(in, ".pix") ? fbconv::matteNameFor(in) : std::string()}) {
            if (!fileId(name, id)) continue;
            auto &users = inputs[id];
            // Jobs are visited in ascending order, so looking at the last entry is enough to avoid
            // listing one job twice for the same file.
            if (users.empty() || users.back() != i) users.push_back(i);
        }
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        for (const std::string &name : {jobs[i].out, matteOf(jobs[i])}) {
            std::pair<dev_t, ino_t> id;
            // An output that does not exist yet cannot be an input, so it passes.
            auto it = fileId(name, id) ? inputs.find(id) : inputs.end();
            if (it == inputs.end()) continue;
            for (size_t j : it->second) {
                if (j == i) continue;  // the job's own input: it refuses that itself
                say(name + ", the output of " + jobs[i].in + ", would replace " + jobs[j].in +
                    ", the input of another conversion; nothing converted");
                return false;
            }
        }
    }
    return true;
}

// The folders the outputs go into, made where missing, as -o makes its
// own; a folder that cannot be made stops the batch with one message.
bool makeFolders(const std::vector<Job> &jobs) {
    std::set<std::string> made;
    for (const auto &j : jobs) {
        const size_t slash = j.out.rfind('/');
        // "frame.png" gives ".", "/frame.png" gives "/" and "out/frame.png" gives "out".
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : j.out.substr(0, slash);
        // insert reports whether the name was new, so a folder shared by a thousand frames is made
        // and swept once.
        if (!made.insert(dir).second) continue;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            say(dir + ": " + ec.message() + "; nothing converted");
            return false;
        }
        // What runs killed before left here goes, once, before the workers fork.
        fbconv::sweepStaleScratch(dir);
    }
    return true;
}

int Batch::run() {
    // The clash check goes first because it changes nothing on disk, while makeFolders creates
    // folders and clears leftovers.
    if (!outputsSpareInputs(jobs_) || !makeFolders(jobs_)) return 1;
    // Two inputs with the same output would overwrite each other.
    std::map<std::string, size_t> outputs;
    // Catches two output names that lead to one existing file, for example through a link, which
    // comparing the names misses.
    std::map<std::pair<dev_t, ino_t>, size_t> outputIds;
    std::vector<size_t> queue;
    for (size_t i = 0; i < jobs_.size(); ++i) {
        // emplace keeps the entry that is already there, so the first job with a name gets the
        // output and later ones are refused while the batch goes on.
        auto [it, fresh] = outputs.emplace(jobs_[i].out, i);
        std::pair<dev_t, ino_t> id;
        if (fresh && fileId(jobs_[i].out, id)) {
            auto [same, first] = outputIds.emplace(id, i);
            if (!first) {
                fresh = false;
                // Points `it` at the job that claimed the file under its other name, so the
                // message below names the right input.
                it = outputs.find(jobs_[same->second].out);
            }
        }
        if (!jobs_[i].note.empty() && !set_.quiet) report(jobs_[i].missing + ": " + jobs_[i].note);
        if (jobs_[i].skip) {
            // Jobs that will not run are counted as done here, so that the progress and the final
            // totals reach the full number.
            ++done_;
            ++skipped_;
        } else if (fresh) {
            queue.push_back(i);
        } else {
            ++done_;
            ++failed_;
            report(jobs_[i].in + ": output " + jobs_[i].out + " is already written from " +
                   jobs_[it->second].in);
        }
    }
    // A signal is noted here and passed on to the workers, which remove
    // their own private directories; this process ends by it once they are gone.
    fbconv::noteSignals(true);
    // The last signal passed on, so that it is not sent again at each turn of the loop.
    int forwarded = 0;

    // Workers share the cores: each codes TIFF and converts pixels on its
    // share of them, unless FB_THREADS says otherwise.
    const size_t busy = std::min(workers_, queue.size());
    if (set_.verbose) say(std::to_string(workers_) + " conversion" + (workers_ == 1 ? "" : "s") + " at a time");
    // A single conversion is not limited and may use the cores by itself. The variable has to be
    // set before the first fork for the workers to inherit it.
    if (busy > 1 && !threadsGiven()) {
        const size_t share = std::max<size_t>(1, size_t(defaultWorkers()) / busy);
        setenv("FB_THREADS", std::to_string(share).c_str(), 1);
    }

    // On a Dask cluster the local workers' loop below has nothing to do.
    size_t next = 0;
    drawProgress();
    if (!set_.dask.empty() && !queue.empty()) {
        runDask(queue);
        // Marks the queue as used up; with no local worker running either, the loop below is
        // passed over.
        next = queue.size();
    }
    // A signal stops new starts but not the loop, which goes on until the running workers have
    // ended and been waited for.
    while ((next < queue.size() && !fbconv::pendingSignal()) || !running_.empty()) {
        if (int sig = fbconv::pendingSignal(); sig && sig != forwarded) {
            forwarded = sig;
            for (auto &[pid, w] : running_) kill(pid, sig);
        }
        // Fills the free places. The signal is checked before each start, so none is begun after
        // an interrupt has been noted.
        while (!fbconv::pendingSignal() && next < queue.size() && running_.size() < workers_) {
            size_t job = queue[next++];
            // A failed start has been reported by start itself; the job counts as failed and the
            // next one is tried.
            if (!start(job)) {
                ++done_;
                ++failed_;
            }
        }
        // Rebuilt at each turn because running_ changes. fds[i] and pids[i] describe the same
        // worker.
        std::vector<pollfd> fds;
        std::vector<pid_t> pids;
        for (auto &[pid, w] : running_) {
            fds.push_back({w.fd, POLLIN, 0});
            pids.push_back(pid);
        }
        // Nothing is running, since the starts failed or a signal prevented them. Going on to poll
        // could wait without end; the loop condition decides instead.
        if (fds.empty()) continue;
        const int wake = fbconv::signalWakeFd();
        // Goes last so that it can be cut off again below without shifting the workers' positions.
        if (wake >= 0) fds.push_back({wake, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), progress_ ? 250 : -1);
        if (wake >= 0 && n > 0 && fds.back().revents) {
            char drain[64];
            while (read(wake, drain, sizeof drain) > 0) {
            }
            // The wake-up is taken out of the count, leaving n as the number of workers with
            // something to read; at 0 the loop below does nothing.
            --n;
        }
        fds.resize(pids.size());
        // An interrupted wait is harmless and is repeated. Another error leaves the loop with jobs
        // undone, which the exit status then shows.
        if (n < 0 && errno != EINTR) break;
        for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            // One read per worker and turn; what remains makes the next poll return at once.
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                running_[pids[i]].said.append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                int status = 0;
                // The end of the pipe means the worker has finished writing, so the wait for its
                // exit should be short. It is repeated when a signal interrupts it, otherwise
                // `status` would still read as success.
                while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
                }
                // Erases the worker from running_, which is allowed here because the loop walks
                // the copies in fds and pids.
                finish(pids[i], status);
            }
        }
        drawProgress();
    }
    if (progress_) fputs("\r\033[K", stderr);
    double t = elapsed();
    // With 10 done, 1 failed, 2 left alone and 3 skipped, 4 were converted.
    size_t converted = done_ - failed_ - leftAlone_ - skipped_;
    if (!set_.quiet) {
        // The summary goes to standard output, while messages and progress go to standard error.
        printf("fbconvert: %zu of %zu files converted%s, %.2f s (%.1f files/s)", converted,
               jobs_.size(), where_.c_str(), t, t > 0 ? double(converted) / t : 0.0);
        if (leftAlone_) printf(", %zu left alone", leftAlone_);
        if (skipped_) printf(", %zu skipped", skipped_);
        if (failed_) printf(", %zu failed", failed_);
        if (fbconv::pendingSignal()) printf(", interrupted");
        printf("\n");
    }
    if (int sig = fbconv::pendingSignal()) {
        // Ending by a signal does not flush stdio, so the summary would be lost without this.
        fflush(nullptr);
        fbconv::endBySignal(sig);
    }
    // The second test covers jobs that got no outcome because the loop ended early.
    return failed_ || done_ < jobs_.size() ? 1 : 0;
}

// The cores this process may use (taskset, cgroups' cpusets), not the machine's.
int defaultWorkers() { return fbconv::usableCores(); }

// A listed matte beside its listed pix picture comes along with it.
std::vector<std::string> withoutMattes(const std::vector<std::string> &files) {
    // Collected over the whole list first, so a matte is recognised even when it stands before its
    // picture. A .m file whose picture is not listed stays an input in its own right.
    std::set<std::string> pix;
    for (const auto &f : files)
        if (endsWith(f, ".pix")) pix.insert(fbconv::matteNameFor(f));
    std::vector<std::string> out;
    for (const auto &f : files)
        if (!(endsWith(f, ".m") && pix.count(f))) out.push_back(f);
    return out;
}

// The output format for `out`: --type, or the extension.
const fbconv::OutputFormat *formatFor(const std::string &type, const std::string &out, bool &byExtension) {
    // Tells the caller whether the extension decided. The result is not null, because both
    // failures end the program in badArguments.
    byExtension = type.empty();
    if (!type.empty()) {
        const fbconv::OutputFormat *fmt = fbconv::formatByName(type);
        if (!fmt) badArguments("unknown output format \"" + type + "\" (fbconvert --list-formats)");
        return fmt;
    }
    const fbconv::OutputFormat *fmt = fbconv::formatForPath(out);
    if (!fmt)
        badArguments("cannot tell the output format from \"" + out + "\"; give --type");
    return fmt;
}

// A frame's job as its plan says; the output is the caller's.
Job jobOf(const fbconv::FramePlan &plan, const std::string &pattern) {
    Job j;
    j.in = plan.input;
    // The name of the frame that was asked for; `in` may be another frame's file when a missing
    // one is held.
    j.missing = fbtools::frameName(pattern, plan.frame);
    j.note = plan.note;
    j.skip = plan.skip;
    j.black = plan.black;
    return j;
}

}  // namespace

int main(int argc, char **argv) {
    // Set up before anything is converted. Batch::run switches to noting signals, and each worker
    // sets its own handling after the fork.
    fbconv::removeScratchOnSignals();
    std::string type, outDir, frames;
    Settings set;
    fbconv::Missing missing = fbconv::Missing::Fail;
    bool missingGiven = false;
    int workers = defaultWorkers();
    std::vector<std::string> files;
    bool filterGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves `i` past it, so the main loop does not see it again.
        // `arg` is a copy and still names the option in the message.
        auto value = [&](const char *what) -> std::string {
            if (++i >= argc) badArguments(arg + " needs " + what);
            return argv[i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            printf("fbconvert %s\n", FB_VERSION);
            return 0;
        } else if (arg == "--list-formats") {
            for (const auto &line : fbconv::formatListing()) printf("%s\n", line.c_str());
            return 0;
        } else if (arg == "--type" || arg == "-t") {
            type = value("a format name");
        } else if (arg.rfind("--type=", 0) == 0) {
            type = arg.substr(7);
        } else if (arg == "-o" || arg == "--output-dir") {
            outDir = value("a directory");
        } else if (arg == "--frames" || arg == "-f") {
            frames = value("a list of frames such as 1-240 or 1-240x2");
        } else if (arg.rfind("--frames=", 0) == 0) {
            frames = arg.substr(9);
        } else if (arg == "-j" || arg == "--jobs" || (arg.rfind("-j", 0) == 0 && arg.size() > 2)) {
            // "-j8" carries its number with it; "-j" and "--jobs" take the next argument. The
            // second character tells the forms apart, since it is a dash in "--jobs".
            std::string n = arg.size() > 2 && arg[1] == 'j' ? arg.substr(2) : value("a number");
            char *end = nullptr;
            long v = strtol(n.c_str(), &end, 10);
            // A character left over, as in "8x", leaves *end non-zero. A number too large for long
            // comes back as its maximum and fails the upper limit.
            if (n.empty() || *end || v < 1 || v > 256)
                badArguments("-j needs a number of workers from 1 to 256, not \"" + n + "\"");
            workers = int(v);
        } else if (arg == "--dask" || arg.rfind("--dask=", 0) == 0) {
            set.dask = arg == "--dask" ? value("a scheduler's address, or local") : arg.substr(7);
            if (set.dask.empty()) badArguments("--dask needs a scheduler's address, or local");
        } else if (arg == "--scanline") {
            set.perScanline = true;
        } else if (arg == "--alpha-in" || arg.rfind("--alpha-in=", 0) == 0) {
            const std::string kind = arg == "--alpha-in" ? value("straight or premultiplied") : arg.substr(11);
            if (kind == "straight")
                set.alphaIn = fbconv::Alpha::Straight;
            else if (kind == "premultiplied")
                set.alphaIn = fbconv::Alpha::Premultiplied;
            else
                badArguments("--alpha-in takes straight or premultiplied, not \"" + kind + "\"");
        } else if (arg == "--layer") {
            // Stored in the options shared by the process, which forked workers inherit and
            // runDask encodes for its workers.
            fbconv::exrOptions().layer = value("a layer name");
        } else if (arg == "--part") {
            std::string n = value("a part number");
            char *end = nullptr;
            long v = strtol(n.c_str(), &end, 10);
            if (n.empty() || *end || v < 0 || v > 65535)
                badArguments("--part needs a part number from 0, not \"" + n + "\"");
            fbconv::exrOptions().part = int(v);
        } else if (arg == "--linear") {
            fbconv::exrOptions().linear = true;
        } else if (arg == "--colorspace") {
            // Two separate statements, because the order in which function arguments are evaluated
            // is not fixed and IN has to be read before OUT.
            std::string from = value("two colour spaces, IN and OUT");
            std::string to = value("two colour spaces, IN and OUT");
            fbconv::ColourTransform check;
            std::string why;
            // The transform is built to test the names and then dropped, so a wrong one stops the
            // run here instead of failing file by file. The names are what is kept.
            if (!check.make(from, to, why)) badArguments(why);
            fbconv::exrOptions().colourFrom = from;
            fbconv::exrOptions().colourTo = to;
        } else if (arg == "--list-colorspaces") {
            std::vector<std::string> names;
            std::string why;
            if (!fbconv::colourSpaceNames(names, why)) {
                fprintf(stderr, "fbconvert: %s\n", fbconv::shownText(why).c_str());
                return 1;
            }
            for (const auto &n : names) printf("%s\n", fbconv::shownText(n).c_str());
            return 0;
        } else if (arg == "--exposure") {
            std::string n = value("a number of stops");
            char *end = nullptr;
            double v = strtod(n.c_str(), &end);
            // Written as a negated range so that "nan" is refused too: both comparisons are false
            // for it.
            if (n.empty() || *end || !(v >= -64 && v <= 64))
                badArguments("--exposure needs a number of stops from -64 to 64, not \"" + n + "\"");
            fbconv::exrOptions().exposure = v;
        } else if (arg == "--compression") {
            std::string c = value("a compression name");
            if (!fbconv::exrCompressionKnown(c))
                badArguments("unknown OpenEXR compression \"" + c + "\" (" + fbconv::exrCompressions() + ")");
            fbconv::exrOptions().compression = c;
        } else if (takes(arg, "--crop") || takes(arg, "--resize") || takes(arg, "--fit") || takes(arg, "--filter")) {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            // The text after the equals sign is used even when empty, leaving it to the parsers to
            // judge; without a sign the next argument is taken, with a hint that fits the option.
            const std::string text = eq != std::string::npos ? arg.substr(eq + 1)
                                     : name == "--crop"      ? value("WIDTHxHEIGHT+X+Y")
                                     : name == "--filter"    ? value("a filter name")
                                                             : value("WIDTHxHEIGHT");
            std::string why;
            // Keep means that no size has been asked for yet, so this refuses --resize with --fit
            // as well as either of them twice.
            if (name != "--crop" && name != "--filter" && set.reshape.size != fbconv::Reshape::Size::Keep)
                badArguments("give one of --resize and --fit, once");
            const bool ok = name == "--crop"     ? fbconv::parseCrop(text, set.reshape, why)
                            : name == "--filter" ? fbconv::parseFilter(text, set.reshape, why)
                                                 : fbconv::parseSize(text, name == "--fit", set.reshape, why);
            if (!ok) badArguments(why);
            filterGiven = filterGiven || name == "--filter";
        } else if (arg == "--flip") {
            set.reshape.flip = true;
        } else if (arg == "--flop") {
            set.reshape.flop = true;
        } else if (arg == "--missing" || arg.rfind("--missing=", 0) == 0) {
            const std::string how = arg == "--missing" ? value("fail, skip, hold or black") : arg.substr(10);
            if (!fbconv::missingByName(how, missing))
                badArguments("--missing takes fail, skip, hold or black, not \"" + how + "\"");
            missingGiven = true;
        } else if (arg == "--no-clobber" || arg == "-n") {
            set.noClobber = true;
        } else if (arg == "-q" || arg == "--quiet") {
            // --quiet and --verbose cancel each other, so the later one on the command line
            // counts.
            set.quiet = true;
            set.verbose = false;
        } else if (arg == "-v" || arg == "--verbose") {
            set.verbose = true;
            set.quiet = false;
        } else if (arg == "--") {
            // What follows is taken as file names, even with a leading dash.
            files.insert(files.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is not caught here because of the length test; it goes on as a file name
            // that means a standard stream.
            badArguments("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }

    // Checked after the loop, so --filter may come before or after the option it goes with.
    if (filterGiven && set.reshape.size == fbconv::Reshape::Size::Keep)
        badArguments("--filter goes with --resize or --fit");

    // An empty list stands for no --frames from here on.
    std::vector<int> frameList;
    if (!frames.empty()) {
        std::string why;
        if (!fbtools::parseFrames(frames, frameList, why)) badArguments("--frames " + frames + ": " + why);
    }
    if (missingGiven && frameList.empty()) badArguments("--missing goes with --frames");
    if (fbconv::exrOptions().linear && !fbconv::exrOptions().colourFrom.empty())
        badArguments("--linear and --colorspace both name the spaces colour goes between; give one of them");

    if (!outDir.empty()) {
        if (type.empty()) badArguments("-o needs --type: the outputs' format");
        bool byExtension;
        // With a type given the empty output name is not looked at, and the one format serves the
        // whole batch.
        const fbconv::OutputFormat *fmt = formatFor(type, "", byExtension);
        if (files.empty()) badArguments("-o " + outDir + " needs one or more input files");
        std::vector<std::string> inputs;
        std::vector<Job> jobs;
        if (!frameList.empty()) {
            if (files.size() != 1 || !fbtools::isFramePattern(files[0]))
                badArguments("--frames with -o needs one input pattern such as frame.%04d.sgi");
            for (const auto &plan : fbconv::planFrames(files[0], frameList, missing)) {
                Job j = jobOf(plan, files[0]);
                // Named after the frame asked for, not the file read: if frame 12 is missing and
                // held from 11, the output is still frame.0012 with the format's extension.
                j.out = outDir + "/" + stem(fbtools::frameName(files[0], plan.frame)) + fbconv::mainExtension(*fmt);
                j.fmt = fmt;
                jobs.push_back(j);
            }
        } else {
            // A name that looks like a pattern but exists as a file is taken as that file.
            for (const auto &in : files)
                if (fbtools::isFramePattern(in) && !fbtools::fileExistsNamed(in))
                    badArguments(in + " is a frame pattern: give --frames");
            inputs = withoutMattes(files);
        }
        std::error_code ec;
        // A folder that is already there is not an error. It is made after the checks above, so
        // those mistakes leave nothing behind.
        std::filesystem::create_directories(outDir, ec);
        if (ec) {
            say(outDir + ": " + ec.message());
            return 1;
        }
        // With --frames `inputs` is empty and the jobs are complete already, so this adds nothing.
        for (const auto &in : inputs) {
            if (in == "-") badArguments("standard input cannot be part of a batch");
            Job j;
            j.in = in;
            j.out = outDir + "/" + stem(in) + fbconv::mainExtension(*fmt);
            j.fmt = fmt;
            jobs.push_back(j);
        }
        return Batch(std::move(jobs), " to " + std::string(fmt->name) + " in " + outDir, set, workers).run();
    }

    if (files.size() != 2)
        badArguments(files.empty() ? "needs an input and an output file (IN OUT), or -o DIR"
                     : files.size() == 1 ? "needs an output file after " + files[0] + " (or -o DIR)"
                                         : std::to_string(files.size()) +
                                               " files given: IN OUT converts one; give -o DIR for more");
    const std::string &in = files[0], &out = files[1];
    const bool inPattern = fbtools::isFramePattern(in), outPattern = fbtools::isFramePattern(out);
    // Without --frames, a pair where IN exists under its exact name is converted as one file even
    // if a name looks like a pattern.
    if (!frameList.empty() || ((inPattern || outPattern) && !fbtools::fileExistsNamed(in))) {
        if (frameList.empty()) badArguments(in + " or " + out + " is a frame pattern: give --frames");
        if (!outPattern) badArguments("--frames needs an output pattern such as out.####.png, not " + out);
        std::vector<Job> jobs;
        for (const auto &plan : fbconv::planFrames(in, frameList, missing)) {
            Job j = jobOf(plan, in);
            j.out = fbtools::frameName(out, plan.frame);
            // An unknown extension ends the program here, before a batch exists and anything has
            // been written.
            j.fmt = formatFor(type, j.out, j.byExtension);
            jobs.push_back(j);
        }
        return Batch(std::move(jobs), "", set, workers).run();
    }
    bool byExtension;
    const fbconv::OutputFormat *fmt = formatFor(type, out, byExtension);
    // A single file for a cluster goes through Batch as a list of one, since convertOne works in
    // this process.
    if (!set.dask.empty()) {
        if (in == "-" || out == "-") badArguments("standard input and output cannot go to a Dask cluster");
        Job j;
        j.in = in;
        j.out = out;
        j.fmt = fmt;
        j.byExtension = byExtension;
        return Batch({j}, "", set, workers).run();
    }
    // A file left alone counts as success, as it does in a batch.
    return convertOne(in, out, *fmt, byExtension, set) == Outcome::Failed ? 1 : 0;
}
