#pragma once
// A child process for multi-process tests: spawned with pipes on its standard
// input and output, read one line at a time (30 s at most per line), stopped,
// continued, killed and reaped. Calls belong to the test's thread.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

class PipedChild {
 public:
  // Spawns argv[0] with `argv`, this process's environment plus `extra_env`
  // ("NAME=value" entries) and both pipes; started() says whether it ran.
  explicit PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  // Kills a child still running (stopped or not) and reaps it.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes all of `text` to the child's standard input; false when it could not.
  bool send(std::string_view text);
  // The next line the child writes, without its newline; empty when the
  // output ended or no whole line came within 30 s.
  std::optional<std::string> next_line();

  // Sends `sig` to the child while it is not yet reaped.
  void signal(int sig);
  // Waits until the child is stopped; false when it ended instead.
  bool wait_stopped();
  // Continues a stopped child.
  void resume();
  // Waits for the child's end and reaps it; the wait status, -1 when there
  // was no child to wait for.
  int wait();
  // Kills the child and reaps it; true when SIGKILL ended it.
  bool kill();
  // Closes the child's input, waits for its end and reaps it; its exit code,
  // -1 when it did not exit normally.
  int finish();

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace platform::testing
