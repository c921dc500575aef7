/*
 * Runs one program to its end or to a time limit and collects its standard output, its error
 * output and the way it ended. Windows and the other systems each have their own RunChild with the
 * same signature. Both prepare arguments and environment first, start the program with one pipe
 * for each stream, close their own copies of the write ends, and then read both pipes side by side
 * so that neither can fill up and block the program. On a timeout the program is killed along with
 * what it started, through a job on Windows and a process group elsewhere. A program that cannot
 * be started is reported through start_error.
 */
#include "ChildProcess.h"

#if defined(_WIN32)

#include <windows.h>

#include <chrono>

#include "Platform.h"

namespace {

// One argument as the C runtime's command-line parser (and CommandLineToArgvW) reads it back:
// quoted when it is empty or holds white space or a quote; inside quotes a run of backslashes
// is doubled before a quote (and before the closing one), and a quote is escaped.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A backslash is special only before a quote. In C:\my dir the run of one is followed by m and
    // stays one; one backslash followed by a quote becomes three and the quote, which reads back
    // as one backslash and a literal quote.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

// Gives the name in capitals so that two entries can be compared with ==: "Path=C:\bin" gives
// "PATH". An entry with no '=' after its first character is taken whole, since substr then runs to
// the end.
std::wstring EnvironmentName(const std::wstring& entry) {
  // "=C:=C:\\folder" and the like: names that begin with '=' are the drives' current folders.
  const std::size_t equals = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, equals);
  for (wchar_t& c : name) c = static_cast<wchar_t>(towupper(c));
  return name;
}

// The host's environment with `extra` ("NAME=value") in place of the variables of those names
// (names compared as Windows does, without case), as a block of NUL-ended entries.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> added;
  for (const std::string& entry : extra) added.push_back(Platform::Wide(entry));
  std::wstring block;
  // If the system returns no block, the child gets just the added variables.
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    // The entries lie one after another, each ended by a NUL, with an empty one closing the list;
    // the step is therefore the length plus one.
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      bool replaced = false;
      for (const std::wstring& a : added) replaced = replaced || EnvironmentName(a) == EnvironmentName(text);
      if (!replaced) block.append(text).push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const std::wstring& a : added) block.append(a).push_back(L'\0');
  // The extra NUL forms the empty entry that marks the end of the block.
  block.push_back(L'\0');
  return block;
}

// Owns one Windows handle and closes it when it goes out of scope, so the early returns in
// RunChild need no clean-up. Copying is ruled out because two owners would close the same handle
// twice.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  // For calls that write a handle through a pointer. What is held now is closed first, as it would
  // be lost when overwritten.
  HANDLE* out() {
    Close();
    return &handle_;
  }
  void Close() {
    // Both values mean "no handle": CreateJobObjectW fails with null, CreateFileW with
    // INVALID_HANDLE_VALUE.
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A pipe whose write end the child inherits.
bool MakePipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // CreatePipe makes both ends inheritable, so the flag is taken off the read end afterwards. That
  // end belongs to the host alone.
  return CreatePipe(read_end.out(), write_end.out(), &inherit, 0) &&
         SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
}

// Moves what the pipe holds now into `sink`; false once the pipe has ended.
bool Drain(Handle& pipe, std::string& sink) {
  for (;;) {
    DWORD available = 0;
    // Looking first keeps the host from blocking: ReadFile on an empty pipe would wait, while the
    // other pipe and the deadline need attention. The call fails once the write ends are closed
    // and the pipe is empty, which is the end of the stream.
    if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char buffer[4096];
    DWORD got = 0;
    // Asking for no more than is there lets ReadFile return at once. With 10000 bytes waiting, the
    // rounds take 4096, 4096 and 1808, and the next look finds nothing.
    const DWORD wanted = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
    if (!ReadFile(pipe.get(), buffer, wanted, &got, nullptr)) return false;
    sink.append(buffer, got);
  }
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment,
                     int timeout_seconds) {
  ChildResult result;
  if (argv.empty()) {
    result.start_error = "no program given";
    return result;
  }
  // Not const, because CreateProcessW may write into the command line it is given.
  std::wstring command_line;
  for (const std::string& arg : argv) {
    if (!command_line.empty()) command_line += L' ';
    command_line += Quoted(Platform::Wide(arg));
  }
  std::wstring environment = EnvironmentBlock(extra_environment);

  Handle out_read, out_write, err_read, err_write;
  if (!MakePipe(out_read, out_write) || !MakePipe(err_read, err_write)) {
    result.start_error = "cannot make a pipe: " + Platform::SystemErrorText(GetLastError());
    return result;
  }
  // The null device must be inheritable to serve as the child's input. A program that reads its
  // input then sees the end at once instead of waiting for the user.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));
  // A job holds the program and whatever it starts, so that a timeout stops them all.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // When the last handle to the job closes, which happens on leaving RunChild, the system ends
    // whatever still runs in it, so helpers do not outlive the call even without a timeout.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  PROCESS_INFORMATION process{};
  const std::wstring application = Platform::Wide(argv[0]);
  // The program starts suspended so that it can be put in the job before it runs; otherwise it
  // could start a process outside the job. Inheritance is on for the three standard handles, and
  // the Unicode flag is needed because the environment block is wide text.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, environment.data(), nullptr,
                      &startup, &process)) {
    result.start_error = argv[0] + ": " + Platform::SystemErrorText(GetLastError());
    return result;
  }
  Handle process_handle(process.hProcess), thread_handle(process.hThread);
  if (job.get()) AssignProcessToJobObject(job.get(), process.hProcess);
  ResumeThread(process.hThread);
  result.started = true;
  // While the host holds a write end, the pipe cannot end, and the loop below would have to fall
  // back on its quiet period each time.
  out_write.Close();
  err_write.Close();
  null_in.Close();

  // Both pipes are read as they fill, until they end or the program has ended and they have
  // stayed quiet a little while (a process it started may hold them open).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool out_open = true, err_open = true, ended = false;
  std::chrono::steady_clock::time_point ended_at{};
  while (out_open || err_open) {
    const std::size_t before = result.out.size() + result.err.size();
    if (out_open) out_open = Drain(out_read, result.out);
    if (err_open) err_open = Drain(err_read, result.err);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    if (!ended && WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
      ended = true;
      ended_at = now;
    }
    // If the program ends at 2.0 s while a helper still holds a pipe, reading stops in the first
    // round after 2.5 s that brings nothing new.
    if (ended && result.out.size() + result.err.size() == before && now - ended_at > std::chrono::milliseconds(500)) {
      break;
    }
    // Pauses only after a round that brought nothing, so a busy pipe is emptied without delay.
    if (result.out.size() + result.err.size() == before) Sleep(5);
  }
  if (!result.timed_out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut off at 0, since a negative number cast to DWORD would become a very
    // long wait.
    if (WaitForSingleObject(process.hProcess, left.count() > 0 ? static_cast<DWORD>(left.count()) : 0) != WAIT_OBJECT_0) {
      result.timed_out = true;
    }
  }
  if (result.timed_out) {
    // Ending the job stops the helpers as well. The program is also ended by itself, for the case
    // that there is no job, and the wait makes sure that its exit code is final before it is read.
    if (job.get()) TerminateJobObject(job.get(), 1);
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code)) result.exit_code = static_cast<int>(code);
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

// POSIX has the program declare this variable itself; it is the host's own environment.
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
  // The descriptor is set to -1 after closing, so a second Close, or the destructor after an
  // explicit one, does nothing. 0 is a valid descriptor, hence the test for >= 0.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  // Close-on-exec is set on both ends as they are made. The copies that dup2 puts on 1 and 2 do
  // not carry the flag, so the program keeps just those and the originals vanish at execve.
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
    // The '=' is part of the prefix compared, so an added PATHX=1 does not displace PATH=/bin,
    // while PATH=/opt does.
    for (const std::string& extra : extra_environment) replaced = replaced || extra.rfind(name + "=", 0) == 0;
    if (!replaced) environment_text.emplace_back(*e);
  }
  for (const std::string& extra : extra_environment) environment_text.push_back(extra);
  std::vector<char*> environment;
  // The pointers lead into the strings of environment_text, so they are taken only after it is
  // complete; a later push_back could move the strings.
  for (std::string& e : environment_text) environment.push_back(e.data());
  environment.push_back(nullptr);

  // The third pipe carries one thing: the error number if execve fails in the child.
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
    // Reached only when execve has failed, as it does not return on success. The number is sent to
    // the host, where strerror can turn it into text.
    const int error = errno;
    ssize_t ignored = ::write(exec_write.get(), &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  if (null_in >= 0) ::close(null_in);
  out_write.Close();
  err_write.Close();
  // The host's copy must be closed before the read below, which would otherwise wait forever for
  // the pipe to end.
  exec_write.Close();

  int exec_error = 0;
  // Waits for execve to be settled: success closes the child's end and gives 0 bytes, failure
  // gives a whole int. Since the child calls setpgid before execve, its group exists by the time
  // this returns, which the kill further down relies on.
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
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // A return of 0 means that the time ran out; no events are set then, nothing is read, and the
    // next round marks the timeout.
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can arrive while data is still waiting, so it leads to a read too; the pipe counts
      // as ended only when read returns 0 or fails for a reason other than an interruption.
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
  // WNOHANG returns 0 while the program still runs, so this looks about every 10 ms until it ends
  // or the deadline passes. After a timeout in the loop above it is skipped and `ended` stays 0.
  while (!result.timed_out && (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
    } else {
      ::usleep(10000);
    }
  }
  // True after a timeout, and also if waitpid failed. The wait after the kill collects the
  // program, so no zombie is left, and is repeated when a signal interrupts it.
  if (ended != pid) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A program either exits with a code or is ended by a signal, so at most one of the two fields
  // is set here; one killed for the timeout normally shows SIGKILL.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

#endif
