// Work in a forked child with a deadline: a crash or a hang of plug-in code
// becomes a ChildResult. The body gets the write end of a pipe for its report
// and returns the child's exit code.
#ifndef YULM_ISOLATE_H
#define YULM_ISOLATE_H

#include <functional>
#include <string>

namespace yulmtool {

struct ChildResult {
    enum Kind { Exited, Signaled, TimedOut, ForkFailed } kind = ForkFailed;
    int code = 0;       // Exited: the exit code
    int signal = 0;     // Signaled: the signal
    std::string output; // what the child wrote to its pipe before it ended
    double seconds = 0;
};

// silenceChild sends the child's stdout and stderr to /dev/null.
ChildResult runInChild(const std::function<int(int fd)> &body, double timeoutSeconds, bool silenceChild);
std::string signalName(int sig);  // "SIGSEGV (Segmentation fault)"
void writeAll(int fd, const std::string &text);

}  // namespace yulmtool

#endif
