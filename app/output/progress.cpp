#include "app/output/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "app/output/ending_signals.h"

namespace {

constexpr int64_t kSecondNs = 1000000000;
// Quiet for the first second, then at most five updates a second.
constexpr int64_t kFirstDrawNs = kSecondNs;
constexpr int64_t kDrawIntervalNs = kSecondNs / 5;

const char kClear[] = "\r\033[K";

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kSecondNs + now.tv_nsec;
}

void writeAll(int fd, const char* data, size_t size) {
    // A failed write of the line is no failure of the run: the line is simply not there.
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Where a signal handler finds the line: a run that ends by a signal takes it off first.
volatile sig_atomic_t lineShown = 0;
int lineFd = -1;

// What each ending signal did before the line's clearing took it, by signal number.
struct sigaction previousActions[NSIG];

void clearAndPassOn(int signal) {
    takeProgressLineOff();
    // The action that was there before (the default, or the chart's cleanup) takes the
    // signal once this handler returns, since the signal is held off until then.
    sigaction(signal, &previousActions[signal], nullptr);
    raise(signal);
}

void installSignalClear() {
    const SignalList& signals = endingSignals();
    for (int i = 0; i < signals.count; ++i) {
        const int signal = signals.signals[i];
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        // An ignored signal stays ignored, and a handler of the three-argument kind is left
        // alone rather than called the wrong way.
        if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_SIGINFO) != 0) continue;
        previousActions[signal] = current;
        struct sigaction action {};
        action.sa_handler = clearAndPassOn;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

void restoreSignals() {
    const SignalList& signals = endingSignals();
    for (int i = 0; i < signals.count; ++i) {
        const int signal = signals.signals[i];
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        if (current.sa_handler == clearAndPassOn)
            sigaction(signal, &previousActions[signal], nullptr);
    }
}

}  // namespace

void takeProgressLineOff() {
    if (lineShown != 0) {
        const ssize_t ignored = write(lineFd, kClear, sizeof kClear - 1);
        (void)ignored;
        lineShown = 0;
    }
}

std::string progressText(uint32_t filesDone, uint32_t files, uint64_t bytesDone, uint64_t bytes,
                         double seconds, bool totalsKnown) {
    const double rate = seconds > 0 ? static_cast<double>(bytesDone) / seconds : 0;
    char text[160];
    if (!totalsKnown) {
        snprintf(text, sizeof text, "%u files, %.1f MB, %.1f MB/s", filesDone,
                 static_cast<double>(bytesDone) / 1e6, rate / 1e6);
        return text;
    }
    char left[32];
    if (rate > 0) {
        const uint64_t rest = bytes > bytesDone ? bytes - bytesDone : 0;
        double secondsLeft = static_cast<double>(rest) / rate + 0.5;
        if (secondsLeft > 359999) secondsLeft = 359999;
        const auto s = static_cast<unsigned>(secondsLeft);
        if (s >= 3600) {
            snprintf(left, sizeof left, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
        } else {
            snprintf(left, sizeof left, "%u:%02u", s / 60, s % 60);
        }
    } else {
        snprintf(left, sizeof left, "--:--");
    }
    snprintf(text, sizeof text, "%u/%u files, %.1f/%.1f MB, %.1f MB/s, %s left", filesDone, files,
             static_cast<double>(bytesDone) / 1e6, static_cast<double>(bytes) / 1e6, rate / 1e6,
             left);
    return text;
}

Progress::Progress(int fd) : fd_(fd), active_(isatty(fd) == 1), startNs_(nowNs()) {
    if (!active_) return;
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0) columns_ = size.ws_col;
    lineFd = fd;
    installSignalClear();
}

Progress::~Progress() {
    end();
    if (active_) restoreSignals();
}

bool Progress::sharesTerminal(int fd) const {
    if (!active_ || isatty(fd) != 1) return false;
    struct stat mine;
    struct stat theirs;
    return fstat(fd_, &mine) == 0 && fstat(fd, &theirs) == 0 && mine.st_rdev == theirs.st_rdev;
}

void Progress::addFile(uint64_t size) {
    if (!active_) return;
    sizes_.push_back(size);
    totalBytes_ += size;
}

void Progress::knowTotals(uint64_t files, uint64_t bytes) {
    totalsKnown_ = true;
    knownFiles_ = files;
    knownBytes_ = bytes;
}

void Progress::reached(uint32_t file, uint64_t offset) {
    if (!active_ || file >= sizes_.size()) return;
    currentBytes_ = offset < sizes_[file] ? offset : sizes_[file];
    update();
}

void Progress::fileDone(uint32_t file) {
    if (!active_ || file >= sizes_.size()) return;
    ++filesDone_;
    bytesDone_ += sizes_[file];
    currentBytes_ = 0;
    update();
}

void Progress::update() {
    if (ended_) return;
    const int64_t now = nowNs();
    if (now - startNs_ < kFirstDrawNs || now - lastDrawNs_ < kDrawIntervalNs) return;
    lastDrawNs_ = now;
    // Files found since the totals were known count too.
    const uint64_t files = std::max<uint64_t>(sizes_.size(), knownFiles_);
    std::string text = progressText(filesDone_, static_cast<uint32_t>(files),
                                    bytesDone_ + currentBytes_, std::max(totalBytes_, knownBytes_),
                                    static_cast<double>(now - startNs_) / kSecondNs, totalsKnown_);
    // A line wider than the terminal would wrap, and only its last row could be cleared.
    if (columns_ > 1 && text.size() > columns_ - 1) text.resize(columns_ - 1);
    const std::string line = "\r" + text + "\033[K";
    // Marked first: a signal that ends the run halfway through the write still clears it.
    lineShown = 1;
    writeAll(fd_, line.data(), line.size());
}

void Progress::clear() {
    if (!active_ || lineShown == 0) return;
    writeAll(fd_, kClear, sizeof kClear - 1);
    lineShown = 0;
}

void Progress::end() {
    clear();
    ended_ = true;
}

void Progress::clearBeforeWrite(void* progress) {
    static_cast<Progress*>(progress)->clear();
}
