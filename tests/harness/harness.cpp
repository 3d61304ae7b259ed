/*
 * harness.cpp - the child-process harness (see harness.h).
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

/* ---- Local helpers ---------------------------------------------------------------------- */

static long long nowMs()
{
    // The monotonic clock keeps time limits and arrival times unaffected when the system's wall
    // clock is set.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A pipe may take only part of the data per call, so the loop goes on from where write stopped. An
// interrupted write is retried; with any other error, such as EPIPE from a closed reader, the rest
// is dropped and the caller is not told.
static void writeAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

/* Starts the child (fork, pipes on 0/1/2), then collects its output until it ends. */
template <typename Start>
static VtResult runWith(Start start, const VtOptions &options)
{
    VtResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        result.err = "harness: pipe failed";
        return result;
    }
    // Text still buffered in stdio would be copied by fork, and the child's fflush in vt_finish
    // would write it a second time, into the captured output.
    fflush(nullptr);
    long long started = nowMs();
    pid_t pid = fork();
    if (pid < 0) {
        result.err = "harness: fork failed";
        return result;
    }
    if (pid == 0) {
        // A process group of its own lets the parent kill the child together with the processes it
        // started.
        setpgid(0, 0);
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child must not keep its copy of inPipe[1], or its standard input would never reach
        // end of file.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            close(fd);
        }
        start();
        // Reached when start returns: the body came back without vt_finish, or execl failed. _exit
        // skips the exit handlers inherited from the parent.
        _exit(127);
    }
    // While the parent held the write ends of outPipe and errPipe, read could never report end of
    // file and the loop below would run until the time limit.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // Writing to a child that has closed its input then fails with EPIPE, which writeAll handles,
    // instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    int inFd = inPipe[1];
    bool inPending = true;   /* stdinData not yet written */
    auto feedStdin = [&] {
        if (!options.stdinData.empty()) {
            writeAll(inFd, options.stdinData.data(), options.stdinData.size());
        }
        if (options.closeStdin) {
            close(inFd);
            inFd = -1;
        }
        inPending = false;
    };
    // Feeding at once also clears inPending, which keeps the loop from passing a null
    // stdinAfterOut to find.
    if (options.stdinAfterOut == nullptr) {
        feedStdin();
    }

    bool outOpen = true, errOpen = true;
    long long stopSeenAt = -1;
    long long lastErrAt = 0;
    char buf[65536];
    while (outOpen || errOpen) {
        long long now = nowMs();
        // Tested before the settle time, so a run that meets both conditions in the same pass
        // counts as timed out, not as stopped.
        if (now - started >= options.timeoutMs) {
            result.timedOut = true;
            break;
        }
        if (inPending && result.out.find(options.stdinAfterOut) != std::string::npos) {
            feedStdin();
        }
        // Each read from stderr restarts the wait. With settleMs 300, the text seen at 1000 ms and
        // more stderr at 1200 ms, the run stops in the first pass at or after 1500 ms.
        if (stopSeenAt >= 0 && now - lastErrAt >= options.settleMs) {
            result.stopped = true;
            break;
        }
        // A stream that has ended gets descriptor -1, which poll ignores. The 20 ms limit brings
        // the loop back to its time checks even when the child is silent.
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        int n = poll(fds, 2, 20);
        if (n < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
            if (i == 0) {
                // The pair holds the total size after this read: reads of 10 and then 5 bytes give
                // sizes 10 and 15. vt_timedLines relies on these sizes rising.
                result.outArrivals.emplace_back(result.out.size(), static_cast<int>(nowMs() - started));
            }
            if (i == 1) {
                lastErrAt = nowMs();
                // The search covers all of err, not just the new bytes, so a text split over two
                // reads is still found.
                if (stopSeenAt < 0 && options.stopOnStderr != nullptr &&
                    result.err.find(options.stopOnStderr) != std::string::npos) {
                    stopSeenAt = lastErrAt;
                }
            }
        }
    }
    int status = 0;
    // The second kill covers a child that has not yet reached setpgid, when no group with its
    // number exists. exitCode stays -1 on this path, as it does for a child that a signal ended.
    if (result.timedOut || result.stopped) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        }
    }
    /* Whatever the child wrote before it ended. */
    for (int fd : {outPipe[0], errPipe[0]}) {
        // A process the child left behind may still hold a write end, and a blocking read would
        // then wait for it. Bytes read here get no entry in outArrivals.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        ssize_t got;
        while ((got = read(fd, buf, sizeof buf)) > 0) {
            (fd == outPipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(got));
        }
        close(fd);
    }
    if (inFd >= 0) {
        close(inFd);
    }
    result.elapsedMs = static_cast<int>(nowMs() - started);
    return result;
}

/* ---- Parent side ---------------------------------------------------------------------------- */

VtResult vt_runChild(void (*body)(void *), void *arg, const VtOptions &options)
{
    return runWith([&] { body(arg); }, options);
}

VtResult vt_runProgram(const std::string &program, const VtOptions &options)
{
    // Built before the fork; the child only uses its copy of the string.
    std::string path = program.find('/') == std::string::npos
                           ? std::string(VANDREL_BIN_DIR) + "/" + program
                           : program;
    return runWith(
        [&] {
            // execl returns only on failure. The message then lands in the captured stderr, and
            // the child ends with code 127.
            execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            dprintf(2, "harness: cannot run %s: %s\n", path.c_str(), strerror(errno));
        },
        options);
}

/* ---- Child side ------------------------------------------------------------------------------ */

void vt_finish(int code)
{
    // _exit does not flush stdio, so text still buffered would be lost without these calls.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

void vt_log(const char *fmt, ...)
{
    /* Formats into a local buffer and writes it in one call: no stdio lock is taken, so a
       line can be logged from any task or from interrupt level. */
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length the whole text would have had, so a longer line is cut to the
    // 1023 characters that fit before the terminator.
    writeAll(1, line, n < static_cast<int>(sizeof line) ? static_cast<size_t>(n) : sizeof line - 1);
}

void vt_expect(bool ok, const char *what)
{
    if (!ok) {
        vt_log("FAIL: %s\n", what);
        vt_finish(1);
    }
}

void vt_expectEq(long long actual, long long expected, const char *what)
{
    if (actual != expected) {
        vt_log("FAIL: %s: got %lld, expected %lld\n", what, actual, expected);
        vt_finish(1);
    }
}

std::vector<std::string> vt_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    // A line feed at the very end adds no empty last line: "a\n" gives one line, "a\n\nb" gives
    // three, and empty text gives none.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        size_t stop = end;
        if (stop > pos && text[stop - 1] == '\r') {
            --stop;
        }
        lines.push_back(text.substr(pos, stop - pos));
        pos = end + 1;
    }
    return lines;
}

/* The text that ends a line of the given kind. */
static const char *lineEndText(VtLineEnd end)
{
    return end == VtLineEnd::CrLf ? "\r\n" : "\n";
}

std::vector<std::string> vt_lines(const std::string &text, VtLineEnd end)
{
    const std::string mark = lineEndText(end);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t stop = text.find(mark, pos);
        if (stop == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, stop - pos));
        pos = stop + mark.size();
    }
    return lines;
}

/* The line that holds offset at (up to and with its next line feed), with carriage returns
   and line feeds shown as \r and \n. */
static std::string lineAround(const std::string &text, size_t at)
{
    // The search starts before at, so a line feed at that offset counts as the end of its own
    // line. In "ab\ncd\n" with at 5, from becomes 3 and the result shows cd with its line feed.
    size_t from = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    size_t to = text.find('\n', at);
    to = to == std::string::npos ? text.size() : to + 1;
    std::string shown;
    for (size_t i = from; i < to; ++i) {
        if (text[i] == '\r') {
            shown += "\\r";
        } else if (text[i] == '\n') {
            shown += "\\n";
        } else {
            shown += text[i];
        }
    }
    return shown;
}

std::string vt_lineEndFault(const std::string &text, VtLineEnd end)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char *fault = nullptr;
        if (end == VtLineEnd::Lf) {
            fault = text[i] == '\r' ? "a carriage return" : nullptr;
        } else if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            fault = "a line feed without a carriage return before it";
        } else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') {
            // The bound on i + 1 exempts a carriage return that is the last byte. In "\r\r\n" the
            // fault is reported at byte 0, since another carriage return follows it.
            fault = "a carriage return without a line feed after it";
        }
        if (fault != nullptr) {
            return std::string(fault) + " at byte " + std::to_string(i) + ", in \"" +
                   lineAround(text, i) + "\"";
        }
    }
    return "";
}

int vt_hostThreadCount(void)
{
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent *entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are one per thread.
        if (entry->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

std::size_t vt_ownStackSize(void)
{
    pthread_attr_t attr;
    std::size_t size = 0;
    // The attributes are destroyed only if the call filled them in; otherwise size stays 0.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

std::string vt_kernelReport(const char *text, int line)
{
    char buf[512];
    snprintf(buf, sizeof buf, "\n\n-- ASSERTION FAILED:\n\n\"%s\"\n\nfile src/vand/vandrel, line %i\n\n", text,
             line);
    return buf;
}

VtOptions vt_haltOptions(const std::string &report, int timeoutMs)
{
    // VtOptions keeps only a pointer, so the text must outlive this call. The next call on the
    // same thread replaces it, so use the returned options before asking for new ones.
    static thread_local std::string stop;
    stop = report;
    VtOptions options;
    options.timeoutMs = timeoutMs;
    options.stopOnStderr = stop.c_str();
    return options;
}

std::vector<VtTimedLine> vt_timedLines(const VtResult &result, VtLineEnd lineEnd)
{
    const std::string mark = lineEndText(lineEnd);
    std::vector<VtTimedLine> lines;
    size_t pos = 0;
    size_t arrival = 0;
    for (size_t stop; (stop = result.out.find(mark, pos)) != std::string::npos;
         pos = stop + mark.size()) {
        // The time belongs to the last byte of the mark: with "\r\n" found at 8, end is 9, even if
        // the two bytes came in separate reads.
        size_t end = stop + mark.size() - 1;   /* the line feed */
        // The byte at end came with the first read whose total size exceeds end. With sizes 10 and
        // 15, offset 9 belongs to the first read and offset 10 to the second. Line ends only rise,
        // so arrival never has to go back.
        while (arrival < result.outArrivals.size() && result.outArrivals[arrival].first <= end) {
            ++arrival;
        }
        int ms = arrival < result.outArrivals.size() ? result.outArrivals[arrival].second
                                                     : result.elapsedMs;
        lines.push_back({ms, result.out.substr(pos, stop - pos)});
    }
    return lines;
}

std::vector<VtTimedLine> vt_timedLines(const VtResult &result)
{
    std::vector<VtTimedLine> lines;
    size_t pos = 0;
    size_t arrival = 0;
    // Text after the last line feed is left out, unlike in vt_lines, because its line never ended.
    for (size_t end; (end = result.out.find('\n', pos)) != std::string::npos; pos = end + 1) {
        while (arrival < result.outArrivals.size() && result.outArrivals[arrival].first <= end) {
            ++arrival;
        }
        /* Bytes read after the child ended carry no time; they get the run's end. */
        int ms = arrival < result.outArrivals.size() ? result.outArrivals[arrival].second
                                                     : result.elapsedMs;
        // The end > pos test keeps an empty line from looking at a byte before its own start.
        size_t stop = end > pos && result.out[end - 1] == '\r' ? end - 1 : end;
        lines.push_back({ms, result.out.substr(pos, stop - pos)});
    }
    return lines;
}
