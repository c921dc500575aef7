/*
 * Runs a child program under a time limit and captures its output, reporting everything through
 * ChildResult. On POSIX the path is fork and exec, with a third pipe that tells a failed exec from
 * a running program, then a poll loop that fills out and err, then a wait for the exit status. One
 * deadline covers both the reading and the waiting. The pipe ends belong to scope objects, so an
 * early return closes them. The Windows build sets a start error and runs nothing.
 */
#include "ChildProcess.h"

#if defined(_WIN32)

ChildResult RunChild(const std::vector<std::string>&, const std::vector<std::string>&, int) {
  ChildResult result;
  result.start_error = "starting a child process is not available in this build of tarn-host";
  return result;
}

#else

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Closes a descriptor once, whatever path leaves the scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment,
                     int timeout_seconds) {
  ChildResult result;
  if (argv.empty()) {
    result.start_error = "no program given";
    return result;
  }
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment_text;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
    bool replaced = false;
    // Matching the name plus "=" at position 0 drops only the same variable: an extra PATH=/x
    // replaces the host's PATH but leaves PATHEXT alone.
    for (const std::string& extra : extra_environment) replaced = replaced || extra.rfind(name + "=", 0) == 0;
    if (!replaced) environment_text.emplace_back(*e);
  }
  for (const std::string& extra : extra_environment) environment_text.push_back(extra);
  std::vector<char*> environment;
  // Pointers are taken only once the list is complete, since a growing vector may move its
  // strings.
  for (std::string& e : environment_text) environment.push_back(e.data());
  environment.push_back(nullptr);

  Descriptor out_read, out_write, err_read, err_write, exec_read, exec_write;
  if (!MakePipe(out_read, out_write) || !MakePipe(err_read, err_write) || !MakePipe(exec_read, exec_write)) {
    result.start_error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  }
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.start_error = std::string("cannot start a process: ") + std::strerror(errno);
    if (null_in >= 0) ::close(null_in);
    return result;
  }
  if (pid == 0) {
    // The child: its own process group, so that a timeout stops whatever it started too.
    ::setpgid(0, 0);
    if (null_in >= 0) ::dup2(null_in, 0);
    ::dup2(out_write.get(), 1);
    ::dup2(err_write.get(), 2);
    ::execve(args[0], args.data(), environment.data());
    // Saved first, since the write may change errno.
    const int error = errno;
    ssize_t ignored = ::write(exec_write.get(), &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  if (null_in >= 0) ::close(null_in);
  // The parent must drop its own write ends, or the reads below would never see the end of a pipe.
  out_write.Close();
  err_write.Close();
  exec_write.Close();

  int exec_error = 0;
  // A successful exec closes the last write end, so this read returns 0; a failed one delivers the
  // child's errno as a whole int. By the time exec succeeds setpgid has run, so the group exists
  // for the kill below.
  if (::read(exec_read.get(), &exec_error, sizeof exec_error) == static_cast<ssize_t>(sizeof exec_error)) {
    ::waitpid(pid, nullptr, 0);
    result.start_error = argv[0] + ": " + std::strerror(exec_error);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as the end.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up must be read as well: data may remain, and the read of 0 bytes is what retires
      // the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // ended; poll ignores negative descriptors
        --open_pipes;
      }
    }
  }
  // The pipes may close before the program ends; it gets the rest of the time allowed.
  int status = 0;
  pid_t ended = 0;
  while (!result.timed_out && (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
    } else {
      ::usleep(10000);
    }
  }
  // Reached after a timeout or a failed wait. The negative pid in the kill addresses the child's
  // whole group, and the wait after it collects the child.
  if (ended != pid) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A program that returns 3 gives exit_code 3 and signal 0; one killed at the deadline keeps
  // exit_code -1 and gets the signal's number.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

#endif
