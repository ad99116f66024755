#pragma once

// The progress line on a terminal: once a run has lasted a second, one line on standard error
// that overwrites itself, with the files and megabytes done, the rate and the time left. It
// is cleared before anything else is written to that terminal and when the run ends, so the
// terminal is left with exactly what a run without it shows. Nothing at all is written when
// standard error is not a terminal.

#include <cstdint>
#include <string>
#include <vector>

// "12/200 files, 61.2/1003.5 MB, 180.3 MB/s, 0:05 left"; megabytes of 10^6 bytes, the time
// left from the rate so far ("--:--" while there is no rate yet), at most 99:59:59. Without
// `totalsKnown`, the files and megabytes done and the rate only: "12 files, 61.2 MB, 180.3 MB/s".
std::string progressText(uint32_t filesDone, uint32_t files, uint64_t bytesDone, uint64_t bytes,
                         double seconds, bool totalsKnown = true);

// Takes a shown line off its terminal, whichever Progress drew it. Safe in a signal handler, for
// a run that ends without its Progress: by a signal, or when memory runs out.
void takeProgressLineOff();

class Progress {
  public:
    // Shows the line on `fd` when it is a terminal; the run's clock starts here.
    explicit Progress(int fd);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // False when `fd` is no terminal: then every call below does nothing.
    bool active() const { return active_; }
    // True when `fd` is the terminal the line goes to, so its writes must clear it first.
    bool sharesTerminal(int fd) const;

    // One more file of the run, of `size` bytes (0 when it cannot be looked up).
    void addFile(uint64_t size);
    // The run's files are not all known yet (a walk, a list): the line shows no totals and no
    // time left until knowTotals().
    void awaitTotals() { totalsKnown_ = false; }
    // The run has `files` files of `bytes` bytes in all (more when more are added).
    void knowTotals(uint64_t files, uint64_t bytes);
    // The file in progress (counted from 0) has been read up to `offset`.
    void reached(uint32_t file, uint64_t offset);
    // The file (counted from 0) is done; its whole size counts.
    void fileDone(uint32_t file);

    // Takes the line off the terminal; the next update draws it again.
    void clear();
    // Takes the line off for good: the run is over.
    void end();
    // For Output's hook: clears the Progress at `progress`.
    static void clearBeforeWrite(void* progress);

  private:
    void update();

    int fd_;
    bool active_ = false;
    bool ended_ = false;
    unsigned columns_ = 0;  // the terminal's width, 0 when unknown
    int64_t startNs_ = 0;
    int64_t lastDrawNs_ = 0;
    std::vector<uint64_t> sizes_;
    uint64_t totalBytes_ = 0;
    bool totalsKnown_ = true;
    uint64_t knownFiles_ = 0;
    uint64_t knownBytes_ = 0;
    uint32_t filesDone_ = 0;
    uint64_t bytesDone_ = 0;     // of the files done
    uint64_t currentBytes_ = 0;  // of the file in progress
};
