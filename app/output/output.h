#pragma once

// Standard output's one way out. Every byte the tool prints goes through one Output, which
// collects it in a block buffer and hands it on with write(2), so that
// - a file's block leaves in one write where it fits the buffer, and a larger one in pieces
//   that each end at a line end: processes sharing one output file interleave by whole lines;
// - every write is checked: interrupted writes are retried, a full non-blocking descriptor is
//   waited on, and any other failure puts the output into a failed state, in which later
//   writes do nothing, so the callers can stop and the program can say why.

#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>

class Output {
  public:
    static constexpr size_t kCapacity = 64 * 1024;

    // Writes to the descriptor `fd`, blocking or not.
    explicit Output(int fd) : fd_(fd) {}
    // Appends everything to `*sink` instead, for tests and in-process callers.
    explicit Output(std::string* sink) : sink_(sink) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Nothing is flushed on destruction: the owner calls flush() and looks at the result.

    // Space for `size` (at most kCapacity) more bytes at the end of the buffer. When they do
    // not fit, the buffered text up to its last line end is sent first.
    char* reserve(size_t size) {
        if (kCapacity - used_ < size) makeSpace(size);
        return data_ + used_;
    }
    // Takes the bytes up to `end`, a pointer into the space reserve() returned.
    void commit(const char* end) { used_ = static_cast<size_t>(end - data_); }
    // Appends `text` of any length; text larger than the buffer goes in pieces cut at line
    // ends where it has them.
    void write(std::string_view text);
    // Sends everything buffered. False when the output has failed, now or before.
    bool flush();

    // Runs hook(context) before each piece is handed to the descriptor, such as to take a
    // progress line off the terminal the piece goes to; null for none.
    void beforeSend(void (*hook)(void*), void* context) {
        hook_ = hook;
        hookContext_ = context;
    }

    // Puts the output into the failed state, as a write that failed with `error` would: for a
    // descriptor known to be unusable before anything is written (a closed standard output).
    void fail(int error) {
        assert(error != 0);
        if (error_ == 0) error_ = error;
        used_ = 0;
    }

    // The descriptor written to; -1 for a sink in memory.
    int fd() const { return fd_; }
    bool failed() const { return error_ != 0; }
    // The errno of the write that failed (EPIPE for a closed pipe); 0 while none has.
    int error() const { return error_; }

  private:
    void makeSpace(size_t size);
    void send(const char* data, size_t size);
    void waitUntilWritable();

    int fd_ = -1;
    std::string* sink_ = nullptr;
    void (*hook_)(void*) = nullptr;
    void* hookContext_ = nullptr;
    int error_ = 0;
    size_t used_ = 0;
    char data_[kCapacity];
};
