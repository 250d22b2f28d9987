// Runs a piece of work in a forked child with a deadline, so a plug-in that
// crashes or hangs is a result for the caller, not the end of the tool. The
// child reports through a pipe; the parent reads it until end of file or the
// deadline, then reaps the child (killing it when late).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "yulm_isolate.h"
#include "yulm_tool.h"
#include "yulm_watch.h"

#if YULM_WATCH_ASAN
// Lets a check's child put back the default action for SIGSEGV, so a
// plug-in's crash is reported as the signal (see runInChild).
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }
#endif

namespace yulmtool {

ChildResult runInChild(const std::function<int(int fd)> &body, double timeoutSeconds, bool silenceChild) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) {
        r.kind = ChildResult::ForkFailed;
        r.output = "pipe: " + systemError(errno);
        return r;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    double start = now();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        r.kind = ChildResult::ForkFailed;
        r.output = "fork: " + systemError(errno);
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        // Its own process group, so a kill reaches whatever the child started;
        // a crash is expected here and leaves no core file behind.
        setpgid(0, 0);
        rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        // A sanitizer's handlers would turn a crash into a report and an exit
        // code; the runner wants the signal itself.
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, SIG_DFL);
        if (silenceChild) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
                close(null);
            }
        }
        int code = body(fds[1]);
        close(fds[1]);
        _exit(code);
    }
    close(fds[1]);
    setpgid(pid, pid);
    bool late = false;
    char buf[4096];
    for (;;) {
        double left = timeoutSeconds - (now() - start);
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        int ms = static_cast<int>(std::ceil(left * 1000.0));
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        r.output.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    if (!late) {
        // The pipe closed: the child is exiting (or closed it and hangs on).
        for (;;) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (now() - start > timeoutSeconds) {
                late = true;
                break;
            }
            usleep(1000);
        }
    }
    if (late) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.kind = ChildResult::TimedOut;
    } else if (WIFSIGNALED(status)) {
        r.kind = ChildResult::Signaled;
        r.signal = WTERMSIG(status);
    } else {
        r.kind = ChildResult::Exited;
        r.code = WEXITSTATUS(status);
    }
    r.seconds = now() - start;
    return r;
}

std::string signalName(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    std::string s = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    const char *text = sigdescr_np(sig);
    if (text) s += std::string(" (") + text + ")";
    return s;
}

void writeAll(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace yulmtool
