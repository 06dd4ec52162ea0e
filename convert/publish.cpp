// Publishing outputs: written in a private directory next to them, then
// renamed into place, keeping a replaced file's mode, owner and symlinks.
#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

bool Publication::begin(const std::string &given, bool noClobber, std::string &error, const std::string &tag) {
    discard();
    given_ = given;
    noClobber_ = noClobber;
    struct stat sb;
    const std::string path = given == "-" ? given : finalTarget(given);
    target_ = path;
    // Devices and pipes are written in place: a rename would replace them.
    if (path == "-" || (stat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))) {
        if (path != "-" && noClobber) {
            error = "exists; left alone (--no-clobber)";
            return false;
        }
        return true;
    }
    size_t slash = path.rfind('/');
    dir_ = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir_.empty()) dir_.push_back('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        error = "not a file name";
        return false;
    }
    int made;
    if (tag.empty()) {
        scratch_ = scratchDirFor(dir_, long(getpid()));
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);  // left by a process that had this id
        made = mkdir(scratch_.c_str(), 0700);
    } else {
        std::string tmpl = dir_ + "/.fb-" + tag + "XXXXXX";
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
    target_ = scratch_ + "/" + base;
    return true;
}

bool Publication::commit(std::string &error) {
    if (scratch_.empty()) return true;
    // Every file the writer made (pix: the picture and its matte).
    std::error_code ec;
    std::vector<std::string> made;
    for (const auto &entry : std::filesystem::directory_iterator(scratch_, ec))
        made.push_back(entry.path().filename().string());
    bool ok = true;
    for (const auto &name : made) {
        std::string from = scratch_ + "/" + name, to = dir_ + "/" + name;
        keepModeAndOwner(from, to);
        int rc = noClobber_ ? renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                            : rename(from.c_str(), to.c_str());
        if (rc != 0) {
            error = noClobber_ && errno == EEXIST ? to + " exists; left alone (--no-clobber)"
                                                  : std::string("cannot rename into place: ") + strerror(errno);
            ok = false;
            break;
        }
    }
    discard();
    return ok;
}

void Publication::discard() {
    if (scratch_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    scratch_.clear();
}

std::string Publication::place(std::string text) const {
    if (!scratch_.empty()) replaceAll(text, scratch_, dir_);
    return text;
}

bool saveComplete(const std::string &given, const OutputFormat &fmt, bool perScanline,
                  const Picture &pic, std::string &error, bool noClobber) {
    Publication pub;
    if (!pub.begin(given, noClobber, error)) return false;
    bool ok = savePicture(pub.target(), fmt, perScanline, pic, error, given);
    error = pub.place(error);
    if (ok) ok = pub.commit(error);
    return ok;
}

}  // namespace fbconv
