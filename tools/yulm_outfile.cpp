// Whole-or-absent output files and the stop signals that may cut a run
// short. The signal handler only stores the signal number (async-signal-safe);
// the command notices it between blocks and unwinds through discard().
// Relies on rename() within one folder being atomic.
#include "yulm_outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "yulm_audio.h"
#include "yulm_tool.h"

namespace yulmtool {

namespace {

volatile sig_atomic_t gStopSignal = 0;
// The temporary file of the open output, for a second signal's cleanup.
char gTempPath[PATH_MAX + 32];

// The first signal asks the run to stop at the next block. A second one ends
// it at once (a read of a pipe may block until the writer sends more), with
// only async-signal-safe calls.
void onStopSignal(int sig) {
    if (gStopSignal) {
        if (gTempPath[0]) unlink(gTempPath);
        _exit(128 + sig);
    }
    gStopSignal = sig;
}

void rememberTemp(const std::string &path) {
    gTempPath[0] = '\0';
    if (path.size() < sizeof gTempPath) std::memcpy(gTempPath, path.c_str(), path.size() + 1);
}

// Containers whose header needs no seeking back. libsndfile refuses to write
// the others to a pipe, except FLAC, where the encoder's final STREAMINFO
// update would land after the audio as garbage.
bool streamable(int format) {
    int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_AU || major == SF_FORMAT_OGG || major == SF_FORMAT_RAW;
}

bool seekable(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && lseek(fd, 0, SEEK_CUR) >= 0;
}

std::string errnoText() { return systemError(errno); }

// An unlinked file under TMPDIR: nothing to clean up, whatever happens.
int spoolFile(std::string *why) {
    const char *dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/yulm-spool-XXXXXX";
    int fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot make a spool file in " + pattern.substr(0, pattern.rfind('/')) + ": " + errnoText();
        return -1;
    }
    unlink(pattern.c_str());
    return fd;
}

bool writeAllFd(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

void catchStopSignals() {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : signals) {
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa = {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: a blocked read of a pipe returns
        sigaction(sig, &sa, nullptr);
    }
}

int stopSignal() { return gStopSignal; }

bool OutputFile::open(const std::string &path, SF_INFO *info, std::string *why) {
    mPath = path;
    if (path == "-") {
        mOutFd = STDOUT_FILENO;
        mOwnFd = false;
        if (seekable(mOutFd) || streamable(info->format)) {
            mFd = mOutFd;
            mOutFd = -1;
        } else {
            mFd = spoolFile(why);
            if (mFd < 0) return false;
            mOwnFd = true;
        }
    } else {
        std::string target = path;
        struct stat st;
        bool exists = lstat(path.c_str(), &st) == 0;
        if (exists && S_ISLNK(st.st_mode)) {
            // Through a link to the file it names, which is what a plain
            // open would have written; the link itself stays.
            char real[PATH_MAX];
            if (realpath(path.c_str(), real)) target = real;
            exists = stat(target.c_str(), &st) == 0;
        }
        if (exists && S_ISDIR(st.st_mode)) {
            *why = systemError(EISDIR);
            return false;
        }
        if (exists && !S_ISREG(st.st_mode)) {
            // A device or a named pipe is written in place: nothing to rename.
            mFd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
            if (mFd < 0) {
                *why = errnoText();
                return false;
            }
            mOwnFd = true;
            if (!seekable(mFd) && !streamable(info->format)) {
                mOutFd = mFd;
                mFd = spoolFile(why);
                if (mFd < 0) return false;
            }
        } else {
            if (exists && access(target.c_str(), W_OK) != 0) {
                *why = errnoText();
                return false;
            }
            size_t slash = target.rfind('/');
            std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
            std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
            std::string temp = (slash == std::string::npos ? "" : dir) + "." + base + ".yulm-XXXXXX";
            mFd = mkostemp(&temp[0], O_CLOEXEC);
            if (mFd < 0) {
                *why = errnoText();
                return false;
            }
            mTemp = temp;
            rememberTemp(mTemp);
            mOwnFd = true;
            mode_t mode;
            if (exists) {
                mode = st.st_mode & 07777;
            } else {
                mode_t mask = umask(0);
                umask(mask);
                mode = 0666 & ~mask;
            }
            fchmod(mFd, mode);
            mPath = target;
        }
    }
    mSnd = sf_open_fd(mFd, SFM_WRITE, info, SF_FALSE);
    if (!mSnd) {
        *why = soundFileError(nullptr);
        discard();
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string *why) {
    if (!mSnd) {
        *why = "the output is not open";
        return false;
    }
    int rc = sf_close(mSnd);
    mSnd = nullptr;
    if (rc != 0) {
        *why = soundFileError(rc);
        discard();
        return false;
    }
    if (mOutFd >= 0) {
        // The spool, copied out whole now that its header is final.
        if (lseek(mFd, 0, SEEK_SET) != 0) {
            *why = errnoText();
            discard();
            return false;
        }
        char buf[1 << 16];
        while (true) {
            ssize_t n = read(mFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR && !stopSignal()) continue;
            if (n < 0 || stopSignal()) {
                *why = n < 0 ? errnoText() : "stopped";
                discard();
                return false;
            }
            if (n == 0) break;
            if (!writeAllFd(mOutFd, buf, static_cast<size_t>(n))) {
                *why = errnoText();
                discard();
                return false;
            }
        }
    }
    if (mOwnFd && close(mFd) != 0) {
        mFd = -1;
        *why = errnoText();
        discard();
        return false;
    }
    mFd = -1;
    if (!mTemp.empty()) {
        if (rename(mTemp.c_str(), mPath.c_str()) != 0) {
            *why = errnoText();
            discard();
            return false;
        }
        mTemp.clear();
        rememberTemp("");
    }
    if (mOutFd >= 0 && mOutFd != STDOUT_FILENO) close(mOutFd);
    mOutFd = -1;
    return true;
}

void OutputFile::discard() {
    if (mSnd) sf_close(mSnd);
    mSnd = nullptr;
    if (mFd >= 0 && mOwnFd) close(mFd);
    mFd = -1;
    if (mOutFd >= 0 && mOutFd != STDOUT_FILENO) close(mOutFd);
    mOutFd = -1;
    if (!mTemp.empty()) unlink(mTemp.c_str());
    mTemp.clear();
    rememberTemp("");
}

}  // namespace yulmtool
