#pragma once

// Runs a program with arguments in a directory and collects what it printed.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    int exitStatus = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// In a forked child: replaces it with `program` and `args`, or ends it with status 127.
[[noreturn]] inline void execProgram(const std::string& program,
                                     const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// Whether the tests run under AddressSanitizer or ThreadSanitizer, whose runtimes reserve far
// more address space than a small `ulimit -v` allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Reads both descriptors until each reaches its end, appending what comes to the matching
// text, and closes them; a descriptor of -1 counts as ended. Reading both at once keeps a child
// that fills one pipe from blocking while the other is read. `readSize(i)`, when given, bounds
// each read of fds[i]; `afterRead(i, data, n)` sees each read as it comes.
inline void readUntilEnd(const std::array<int, 2>& fds, const std::array<std::string*, 2>& texts,
                         const std::function<size_t(int)>& readSize = {},
                         const std::function<void(int, const char*, size_t)>& afterRead = {}) {
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int open = (fds[0] >= 0) + (fds[1] >= 0);
    std::vector<char> buffer(1 << 17);
    while (open > 0) {
        if (poll(polled, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            const size_t want = readSize ? std::min(readSize(i), buffer.size()) : buffer.size();
            const ssize_t n = read(polled[i].fd, buffer.data(), want);
            if (n > 0) {
                texts[i]->append(buffer.data(), static_cast<size_t>(n));
                if (afterRead) afterRead(i, buffer.data(), static_cast<size_t>(n));
            } else {
                close(polled[i].fd);
                polled[i].fd = -1;
                --open;
            }
        }
    }
}

// A copy of `program` that user 65534 can run, for the tests that drop privileges: the checkout,
// and the build in it, may lie in a directory only its owner can enter (root's home directory,
// mktemp -d). Made once per program and test process, in a directory of its own under the
// system's temporary directory (which every user can enter), and removed at exit. `program`
// itself when no copy can be made; the child's failed exec then shows as status 127.
inline std::string reachableCopy(const std::string& program) {
    struct Copies {
        std::string dir;
        std::vector<std::pair<std::string, std::string>> made;  // program, copy
        ~Copies() {
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    };
    static Copies copies;
    for (const auto& [original, copy] : copies.made) {
        if (original == program) return copy;
    }
    std::error_code error;
    if (copies.dir.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path(error) / "qvabits-exe-XXXXXX").string();
        if (error || mkdtemp(pattern.data()) == nullptr) return program;
        copies.dir = pattern;
        std::filesystem::permissions(copies.dir, std::filesystem::perms(0755), error);
    }
    const std::string copy = copies.dir + "/" + std::to_string(copies.made.size()) + "-" +
                             std::filesystem::path(program).filename().string();
    if (!std::filesystem::copy_file(program, copy, error)) return program;
    std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
    copies.made.emplace_back(program, copy);
    return copy;
}

// How a child started by runProcess is set up besides its arguments.
struct ChildSetup {
    enum class Input { kNull, kClosed, kText };
    Input input = Input::kNull;  // standard input: /dev/null, closed, or `text` through a pipe
    std::string text;
    // Drops to user and group 65534 when running as root (root passes every permission check);
    // status 126 when that cannot be done.
    bool asNobody = false;
};

inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& directory = ".", const ChildSetup& setup = {}) {
    int outPipe[2];
    int errPipe[2];
    int inPipe[2];
    ProcessResult result;
    const bool dropsPrivileges = setup.asNobody && geteuid() == 0;
    const std::string executable = dropsPrivileges ? reachableCopy(program) : program;
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        pipe2(inPipe, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (setup.input == ChildSetup::Input::kClosed) {
            close(0);
        } else if (setup.input == ChildSetup::Input::kText) {
            dup2(inPipe[0], 0);
        } else {
            dup2(open("/dev/null", O_RDONLY), 0);
        }
        if (dropsPrivileges && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        if (chdir(directory.c_str()) != 0) _exit(127);
        execProgram(executable, args);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    if (setup.input == ChildSetup::Input::kText) {
        // The texts given fit a pipe's buffer, so this write cannot wait for the reader; one
        // that fails leaves the child a short input, which the test's expectations show.
        [[maybe_unused]] const ssize_t written =
            write(inPipe[1], setup.text.data(), setup.text.size());
    }
    close(inPipe[1]);
    readUntilEnd({outPipe[0], errPipe[0]}, {&result.out, &result.err});
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvabits-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};
