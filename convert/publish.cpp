// Publishing outputs: written in a private directory next to them, then
// renamed into place, keeping a replaced file's mode, owner and symlinks.
// A pix picture and its matte are one output: both are written first, the
// matte is renamed (exchanged, where the file system can) before the
// picture, and a failure between the two puts the old matte back.  A
// reader that opens the picture before the commit reads the old pair, one
// that opens it after reads the new pair; only a reader that opens the old
// picture and then its matte while the commit runs can meet the new matte.
#include "convert.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal.h"

namespace fbconv {

std::string scratchDirFor(const std::string &dir, long pid) {
    return dir + "/.fbconvert-" + std::to_string(pid);
}

namespace {

// Follows symlinks from `path` to the name a write should replace.
std::string finalTarget(const std::string &path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat sb;
        if (lstat(at.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return at;
        std::vector<char> buf(size_t(sb.st_size > 0 ? sb.st_size : 255) + 1);
        ssize_t n = readlink(at.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return at;
        std::string to(buf.data(), size_t(n));
        size_t slash = at.rfind('/');
        if (to[0] != '/' && slash != std::string::npos) to = at.substr(0, slash + 1) + to;
        at = to;
    }
    return at;
}

bool isDangling(const std::string &path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode) && stat(path.c_str(), &sb) != 0 && errno == ENOENT;
}

// A file libfb opens as a one-channel pix image of width x height: a
// matte that pairs with a picture of that size.
bool isPixMatte(const std::string &path, int width, int height) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    FbPtr m(FBopen(path.c_str(), FB_READ_IMAGE));
    takeHostReport();
    const OutputFormat *row = m ? formatByType(m->type) : nullptr;
    return row && row->matteBeside && m->channels == 1 && m->width == width && m->height == height;
}

// The pid a scratch directory's name carries: ".fbconvert-PID" or
// ".fb-TAGpidPID-XXXXXX"; 0 for any other name.
long scratchPid(const std::string &name) {
    std::string digits;
    if (name.rfind(".fbconvert-", 0) == 0) {
        digits = name.substr(11);
    } else if (name.rfind(".fb-", 0) == 0 && name.size() > 7 + 4 && name[name.size() - 7] == '-') {
        size_t end = name.size() - 7, at = end;
        while (at > 4 && isdigit(static_cast<unsigned char>(name[at - 1]))) --at;
        if (at < 7 || name.compare(at - 3, 3, "pid") != 0) return 0;
        digits = name.substr(at, end - at);
    }
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return atol(digits.c_str());
}

// A replaced file's mode and owner go over to its successor.
void keepModeAndOwner(const std::string &fresh, const std::string &old) {
    struct stat sb;
    if (stat(old.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;
    if (chown(fresh.c_str(), sb.st_uid, sb.st_gid) != 0 && chown(fresh.c_str(), uid_t(-1), sb.st_gid) != 0) {
        // Another's file: it becomes ours, as any rewrite by us would.
    }
    chmod(fresh.c_str(), sb.st_mode & 07777);
}

}  // namespace

std::string publishedName(const std::string &path) { return path == "-" ? path : finalTarget(path); }

int usableCores() {
    cpu_set_t set;
    long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > 256 ? 256 : int(n);
}

void sweepStaleScratch(const std::string &dir) {
    static std::mutex lock;
    static std::set<std::string> swept;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!swept.insert(dir).second) return;
    }
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> dead;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        const long pid = scratchPid(name);
        if (pid <= 0 || pid == long(getpid())) continue;
        struct stat sb;
        const std::string path = dir + "/" + name;
        // Only this user's own directories, of processes that are gone: a
        // live one (or one of another user, kill answering EPERM) keeps its.
        if (lstat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != geteuid()) continue;
        if (kill(pid_t(pid), 0) == -1 && errno == ESRCH) dead.push_back(path);
    }
    closedir(d);
    for (const auto &path : dead) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

bool Publication::begin(const std::string &given, bool noClobber, std::string &error, const std::string &tag) {
    discard();
    given_ = given;
    noClobber_ = noClobber;
    leftAlone_.clear();
    dropMatte_.clear();
    struct stat sb;
    if (given != "-" && isDangling(given)) {
        error = "not writing through dangling symlink";
        return false;
    }
    const std::string path = publishedName(given);
    target_ = path;
    // Devices and pipes are written in place: a rename would replace them.
    if (path == "-" || (stat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))) {
        if (path != "-" && noClobber) {
            leftAlone_ = given;
            error = "exists; left alone (--no-clobber)";
            return false;
        }
        return true;
    }
    size_t slash = path.rfind('/');
    dir_ = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir_.empty()) dir_.push_back('/');
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..") {
        error = "not a file name";
        return false;
    }
    sweepStaleScratch(dir_);
    int made;
    if (tag.empty()) {
        scratch_ = scratchDirFor(dir_, long(getpid()));
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);  // left by a process that had this id
        made = mkdir(scratch_.c_str(), 0700);
    } else {
        // The pid in the name lets a later run tell a dead process's leftovers.
        std::string tmpl = dir_ + "/.fb-" + tag + "pid" + std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        made = mkdtemp(name.data()) ? 0 : -1;
        scratch_ = made == 0 ? std::string(name.data()) : std::string();
    }
    if (made != 0) {
        int err = errno;
        scratch_.clear();
        // A file that may be rewritten in a directory that takes no new names.
        if (!noClobber && access(path.c_str(), W_OK) == 0) return true;
        error = std::string("cannot write into ") + dir_ + ": " + strerror(err);
        return false;
    }
    removeOnSignal(scratch_);
    target_ = scratch_ + "/" + base_;
    return true;
}

bool Publication::takeMatte(int width, int height, bool alpha, std::string &error) {
    struct stat sb;
    // A stream holds no matte; a file rewritten in place (its folder takes
    // no new names) has its matte written in place beside it.
    if (target_ == "-" || (scratch_.empty() && (stat(target_.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))))
        return true;
    const std::string matte = matteNameFor(scratch_.empty() ? target_ : dir_ + "/" + base_);
    const std::string shown = publishedName(given_) == given_ ? matteNameFor(given_) : matte;
    if (lstat(matte.c_str(), &sb) != 0) return true;
    if (noClobber_) {
        leftAlone_ = shown;
        error = shown + " exists; left alone (--no-clobber)";
        return false;
    }
    if (isDangling(matte)) {
        error = shown + ": not writing through dangling symlink";
        return false;
    }
    const bool paired = isPixMatte(matte, width, height);
    if (alpha && !paired) {
        error = shown + " exists and is not a pix matte of " + std::to_string(width) + "x" + std::to_string(height) +
                "; not replaced";
        return false;
    }
    // An opaque picture writes no matte: the old one would lend it alpha.
    if (!alpha && paired && !scratch_.empty()) dropMatte_ = matte.substr(matte.rfind('/') + 1);
    return true;
}

bool Publication::commit(std::string &error) {
    if (scratch_.empty()) return true;
    // A signal now waits for the pair to be in place, or put back.
    PublishingGuard guard;
    // Every file the writer made (pix: the picture and its matte), the
    // picture last.
    std::error_code ec;
    std::vector<std::string> made;
    bool picture = false;
    for (const auto &entry : std::filesystem::directory_iterator(scratch_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == base_)
            picture = true;
        else
            made.push_back(name);
    }
    if (picture) made.push_back(base_);
    enum How { Exchanged, Placed, Moved };
    std::vector<std::pair<std::string, How>> done;
    auto undo = [&]() {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            const std::string here = scratch_ + "/" + it->first, there = dir_ + "/" + it->first;
            if (it->second == Exchanged)
                renameat2(AT_FDCWD, here.c_str(), AT_FDCWD, there.c_str(), RENAME_EXCHANGE);
            else if (it->second == Placed)
                unlink(there.c_str());
            else
                rename((here + ".old").c_str(), there.c_str());
        }
    };
    auto failed = [&](const std::string &to, int err) {
        if (noClobber_ && err == EEXIST) {
            leftAlone_ = to;
            error = to + " exists; left alone (--no-clobber)";
        } else {
            error = std::string("cannot rename into place: ") + strerror(err);
        }
        undo();
        discard();
        return false;
    };
    for (size_t i = 0; i < made.size(); ++i) {
        const std::string &name = made[i];
        if (name == base_ && !dropMatte_.empty()) {
            const std::string there = dir_ + "/" + dropMatte_, here = scratch_ + "/" + dropMatte_ + ".old";
            if (rename(there.c_str(), here.c_str()) == 0)
                done.push_back({dropMatte_, Moved});
            else if (errno != ENOENT)
                return failed(there, errno);
        }
        const std::string from = scratch_ + "/" + name, to = dir_ + "/" + name;
        keepModeAndOwner(from, to);
        const bool last = i + 1 == made.size();
        struct stat sb;
        if (noClobber_) {
            if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return failed(to, errno);
            done.push_back({name, Placed});
        } else if (last) {
            if (rename(from.c_str(), to.c_str()) != 0) return failed(to, errno);
        } else if (lstat(to.c_str(), &sb) == 0) {
            // The old file comes into the private directory, to be put
            // back should the picture fail to follow.
            if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
                done.push_back({name, Exchanged});
            else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return failed(to, errno);
            else if (rename(from.c_str(), to.c_str()) != 0)
                return failed(to, errno);
        } else {
            if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
                done.push_back({name, Placed});
            else if (rename(from.c_str(), to.c_str()) != 0)
                return failed(to, errno);
        }
    }
    discard();
    return true;
}

void Publication::discard() {
    if (scratch_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    keepOnSignal(scratch_);
    scratch_.clear();
}

std::string Publication::place(std::string text) const {
    if (!scratch_.empty()) replaceAll(text, scratch_, dir_);
    return text;
}

bool saveComplete(const std::string &given, const OutputFormat &fmt, bool perScanline,
                  const Picture &pic, std::string &error, bool noClobber, const std::string &tag) {
    Publication pub;
    if (!pub.begin(given, noClobber, error, tag)) return false;
    if (fmt.matteBeside && !pub.takeMatte(pic.width, pic.height, pic.channels == 4, error)) return false;
    bool ok = savePicture(pub.target(), fmt, perScanline, pic, error, given);
    error = pub.place(error);
    if (ok) ok = pub.commit(error);
    return ok;
}

bool saveToMemory(const OutputFormat &fmt, const Picture &pic, Bytes &memory, std::string &error) {
    const std::string dir = makeTempDir(error);
    if (dir.empty()) return false;
    // Gone however the save ends, an exception included.
    struct Removed {
        const std::string &dir;
        ~Removed() { removeTempDir(dir); }
    } removed{dir};
    const std::string target = dir + "/memory" + mainExtension(fmt);
    if (!savePicture(target, fmt, false, pic, error, "memory")) return false;
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why = std::string("read failed: ") + strerror(errno);
    const bool ok = fd >= 0 && readWholeFile(fd, memory, why);
    if (fd >= 0) close(fd);
    if (!ok) error = why;
    return ok;
}

}  // namespace fbconv
