// An output audio file that is either whole or absent. A path is written to
// a temporary file in its folder and renamed over it on commit only; on
// failure, a stop signal or destruction without commit the temporary file
// goes and an existing file keeps its content. "-" is standard output:
// streamed where libsndfile can stream the container, else spooled to an
// unlinked temporary file and copied out on commit.
#ifndef YULM_OUTFILE_H
#define YULM_OUTFILE_H

#include <sndfile.h>

#include <string>

namespace yulmtool {

// SIGINT, SIGTERM and SIGHUP set a flag instead of ending the process, so a
// command can finish its block, clean up and exit with 128 + the signal; a
// second signal removes the temporary file and exits at once. Signals the
// process was started with ignored stay ignored.
void catchStopSignals();
// The signal that asked to stop, or 0.
int stopSignal();

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() { discard(); }

    // Opens path ("-": standard output) for info's format. False with *why.
    bool open(const std::string &path, SF_INFO *info, std::string *why);
    SNDFILE *handle() const { return mSnd; }
    // Finishes the file and puts it in place. False with *why; then nothing
    // is left behind.
    bool commit(std::string *why);
    // Drops what was written; an existing file at the path is untouched.
    void discard();
    // Where the bytes go, for messages.
    const std::string &path() const { return mPath; }
    bool toStdout() const { return mPath == "-"; }

private:
    std::string mPath;
    std::string mTemp;  // the temporary file in the output's folder, until commit
    SNDFILE *mSnd = nullptr;
    int mFd = -1;       // the descriptor libsndfile writes to
    int mOutFd = -1;    // where a spooled file is copied to on commit
    bool mOwnFd = false;
};

}  // namespace yulmtool

#endif
