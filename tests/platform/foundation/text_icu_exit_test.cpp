// Collation from another thread while the process exits: the collator table
// outlives the exit handlers. The test runs this binary again as a child
// that compares on a second thread from inside an exit handler registered
// before the table existed, so it runs after every destructor the table's
// first use registered.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/text.h"

extern char** environ;

namespace platform::foundation::text {
namespace {

constexpr const char* kExitChildVariable = "TEXT_ICU_EXIT_CHILD";

// The second thread waits on `go`, compares in locales old and new, and
// answers on `done`. Plain descriptors: nothing here is destroyed at exit.
int exitGo[2] = {-1, -1};
int exitDone[2] = {-1, -1};

void exitCompareOnTheOtherThread() {
  const char byte = 1;
  if (::write(exitGo[1], &byte, 1) != 1) ::_exit(20);
  char answer = 0;
  if (::read(exitDone[0], &answer, 1) != 1) ::_exit(21);
  if (answer != 1) ::_exit(22);
}

void exitChild() {
  if (::pipe(exitGo) != 0 || ::pipe(exitDone) != 0) ::_exit(23);
  std::atexit(exitCompareOnTheOtherThread);
  // First use: the table and its locale come into being after the handler.
  if (localized_case_insensitive_compare("a", "B") >= 0) ::_exit(24);
  std::thread([] {
    char byte = 0;
    if (::read(exitGo[0], &byte, 1) != 1) ::_exit(25);
    // A locale seen before and new ones, in both strengths.
    const bool ok = localized_case_insensitive_compare("a", "B") < 0 && localized_compare("b", "a", "de_DE") > 0 &&
                    localized_case_insensitive_compare("A", "a", "fr_FR") == 0;
    const char answer = ok ? 1 : 2;
    if (::write(exitDone[1], &answer, 1) != 1) ::_exit(26);
  }).detach();
  std::exit(0);
}

// Runs before main when this binary is the child.
const bool exitChildRan = [] {
  if (std::getenv(kExitChildVariable) != nullptr) exitChild();
  return false;
}();

TEST(TextIcuExit, ACompareOnAnotherThreadDuringExitFindsTheCollatorsAlive) {
  ASSERT_FALSE(exitChildRan);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kExitChildVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::foundation::text
