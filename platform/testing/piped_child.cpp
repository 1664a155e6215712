// The child process over pipes for multi-process tests.
#include "platform/testing/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

// Read by the constructor, which copies this process's environment and appends `extra_env` to it.
extern "C" char** environ;

namespace platform::testing {

PipedChild::PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  // With an empty argv, or when a pipe cannot be made, pid_, to_ and from_ all stay -1, so
  // started() answers false.
  if (argv.empty()) return;
  int in[2], out[2];
  // O_CLOEXEC keeps the raw pipe ends out of the child. The dup2 copies onto descriptors 0 and 1
  // do not carry that flag, so they survive the spawn.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // posix_spawn takes non-const char*, so the strings are copied and their data() pointers passed.
  std::vector<std::string> args(argv);
  std::vector<char*> arg_pointers;
  for (auto& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env_pointers;
  for (auto& e : env) env_pointers.push_back(e.data());
  env_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (::posix_spawn(&pid_, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data()) != 0) {
    pid_ = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

PipedChild::~PipedChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
  }
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
}

// Loops over partial writes and retries EINTR. A zero-byte write or any other error gives false.
bool PipedChild::send(std::string_view text) {
  while (!text.empty()) {
    if (to_ < 0) return false;
    const ssize_t n = ::write(to_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one byte at a time, so nothing after the newline is taken from the pipe. The 30 s deadline
// covers the whole line: after 29.9 s, poll gets 100 ms. A partial line is dropped on end-of-file
// or timeout.
std::optional<std::string> PipedChild::next_line() {
  if (from_ < 0) return std::nullopt;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(from_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

void PipedChild::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool PipedChild::wait_stopped() {
  int status = 0;
  // WUNTRACED makes waitpid report a stop. A child that exited instead fails WIFSTOPPED and yields
  // false.
  return pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

void PipedChild::resume() { signal(SIGCONT); }

int PipedChild::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t ended = 0;
  do {
    ended = ::waitpid(pid_, &status, 0);
  } while (ended < 0 && errno == EINTR);
  // pid_ is cleared even when waitpid failed, so signal(), kill() and the destructor no longer
  // target that pid.
  pid_ = -1;
  return ended > 0 ? status : -1;
}

bool PipedChild::kill() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  const int status = wait();
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int PipedChild::finish() {
  // Closing the child's input first lets a child that reads until end of input exit before the
  // wait.
  if (to_ >= 0) ::close(to_);
  to_ = -1;
  const int status = wait();
  if (from_ >= 0) ::close(from_);
  from_ = -1;
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform::testing
