/*
 * Tries run_process on real programs such as sh, cat and sleep, and the Runtime on small tasks. A
 * run takes its arguments and options with callbacks for start, lines and exit, and returns the
 * outputs with the way the child ended. The call lasts as long as the child, so tests that end one
 * from outside make it on a thread of their own and learn the pids through atomics. Waiting for
 * something to happen elsewhere is done in polling loops with a limit, so a failure ends the test
 * and does not hang it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/runtime.h"
#include "core/subprocess.h"
#include "unit/support/files.h"

using namespace qv;
using namespace std::chrono_literals;

TEST(Subprocess, ArgumentsArriveIntact) {
  // printf repeats its format for each argument left, so a bar marks the end of every one and the
  // empty last argument shows as the second bar of "||". "$HOME" and "a;b" come back as written
  // because no shell is involved.
  std::vector<std::string> args = {"printf", "%s|", "two words", "-leading", "--x=1", "$HOME", "a;b", ""};
  auto r = run_process(args);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "two words|-leading|--x=1|$HOME|a;b||");
}

TEST(Subprocess, StdinIsEmpty) {
  // cat reads until its input ends, so this returns only if the child gets an input that is
  // already at its end.
  auto r = run_process({"cat"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
}

TEST(Subprocess, StdinIsThePipeItIsHandedAndNeverOurs) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ProcessOptions o;
  o.stdin_fd = fds[0];
  // Writes from a second thread, because run_process does not return before cat has seen the end
  // of its input.
  std::thread writer([&] {
    (void)!::write(fds[1], "list\n", 5);
    ::close(fds[1]);  // the child's copy was closed on exec, so this ends its input
  });
  auto r = run_process({"cat"}, o);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "list\n");
  // The numbers 0, 1 and 2 are this program's own standard streams, and handing one of them over
  // has to be refused.
  for (int ours : {0, 1, 2}) {
    o.stdin_fd = ours;
    EXPECT_FALSE(run_process({"cat"}, o).ok()) << ours;
  }
}

TEST(Subprocess, ExitStatusAndBothStreams) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Subprocess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // A pipe holds far less than 3000000 bytes, and the shell fills stdout before it turns to
  // stderr. A reader that waited for the end of stderr first would block while the child blocks on
  // stdout.
  auto r = run_process({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(Subprocess, MissingProgram) {
  // A program that cannot be started is an error of the call itself, not a result with an exit
  // code.
  auto r = run_process({"/nonexistent/quorvane-no-such-program"});
  EXPECT_FALSE(r.ok());
}

TEST(Subprocess, TimeoutEndsTheChild) {
  auto start = std::chrono::steady_clock::now();
  ProcessOptions o;
  o.timeout = 200ms;
  auto r = run_process({"sleep", "30"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  // Ten seconds are generous for a slow machine, yet far below the 30 the child would sleep if it
  // were not stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Subprocess, GroupKillAlsoEndsGrandchild) {
  std::atomic<pid_t> child{0}, grandchild{0};
  std::thread t([&] {
    ProcessOptions o;
    o.on_start = [&](pid_t p) { child = p; };
    // The shell prints the pid of its background sleep as its one line, then waits, so it is still
    // there as head of the group when the kill comes.
    o.on_stdout_line = [&](const std::string& line) { grandchild = std::stoi(line); };
    (void)run_process({"sh", "-c", "sleep 30 & echo $!; wait"}, o);
  });
  // The group is ended once the shell has said its child's pid (late on a busy machine).
  for (int i = 0; i < 6000 && grandchild == 0; ++i) std::this_thread::sleep_for(10ms);
  // Guarded because 0 means that the child never started, and to kill(2) that number stands for
  // the caller's own group.
  if (child != 0) kill_process_group(child);
  t.join();
  ASSERT_NE(grandchild.load(), 0);
  pid_t g = grandchild;
  // The grandchild is gone (or a zombie reaped by init shortly after).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie still counts as
    // existing, hence the retries over about two seconds.
    gone = kill(g, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

// The program's shutdown ends every child still running, each with its group.
TEST(Subprocess, KillAllEndsEveryRunningChild) {
  std::atomic<int> started{0};
  std::vector<std::thread> runs;
  // Each thread writes its own element and the values are read after the joins, so no lock is
  // needed. A run that failed leaves 0, which does not match SIGKILL.
  std::vector<int> signals(3, 0);
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&, i] {
      ProcessOptions o;
      o.on_start = [&](pid_t) { ++started; };
      // The shell has one sleep in the background and one in front, so ending the shell alone
      // would leave others of the group running.
      auto r = run_process({"sh", "-c", "sleep 60 & sleep 60"}, o);
      if (r.ok()) signals[i] = r->term_signal;
    });
  }
  for (int i = 0; i < 500 && started < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, 3);
  EXPECT_EQ(kill_all_process_groups(), 3);
  for (auto& t : runs) t.join();
  for (int s : signals) EXPECT_EQ(s, SIGKILL);
  EXPECT_EQ(kill_all_process_groups(), 0);  // reaped children are forgotten
}

TEST(Subprocess, CancelPollAndStderrLines) {
  std::vector<std::string> lines;
  std::atomic<bool> stop{false};
  ProcessOptions o;
  o.on_stderr_line = [&](const std::string& l) {
    lines.push_back(l);
    // Cancelling is tied to the second line, so the run can end early only if that line was
    // delivered while the child was still asleep.
    if (l == "two") stop = true;
  };
  o.should_cancel = [&] { return stop.load(); };
  // The second line ends in a bare carriage return, as progress output does, and has to be
  // reported without waiting for a newline.
  auto r = run_process({"sh", "-c", "echo one >&2; printf 'two\\r' >&2; sleep 30"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(Subprocess, StdoutLinesAndExitSeenBeforeTheChildIsReaped) {
  ProcessOptions opts;
  std::vector<std::string> lines;
  opts.on_stdout_line = [&](const std::string& l) { lines.push_back(l); };
  pid_t child = 0;
  opts.on_start = [&](pid_t p) { child = p; };
  // Stays '?' if on_exit is not called or the stat file cannot be read, so the check for 'Z' fails
  // then as well.
  char state = '?';
  opts.on_exit = [&] {
    // Still a zombie here: its pid cannot have been given to another process.
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or brackets, so the
    // last ")" is searched. The state letter follows after one space.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) state = stat[close + 2];
  };
  // The pair "\r\n" ends one line and not two, the empty line is kept, and "last" is delivered
  // although no newline follows it.
  auto r = run_process({"printf", "a\r\nb\n\nlast"}, opts);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(state, 'Z');
  EXPECT_NE(::kill(child, 0), 0) << "reaped once the run returns";
}

TEST(Runtime, TasksAndTimers) {
  Runtime rt(Runtime::Options{2, 4});
  std::atomic<int> n{0};
  for (int i = 0; i < 10; ++i) rt.spawn([&] { ++n; });
  for (int i = 0; i < 10; ++i) rt.spawn_blocking([&] { ++n; });
  std::atomic<bool> fired{false}, cancelled_fired{false};
  rt.run_after(20ms, [&] { fired = true; });
  auto h = rt.run_after(200ms, [&] { cancelled_fired = true; });
  // Cancelled long before its 200 ms are over. The pause of 300 ms further down goes past that
  // moment, so a timer that was still alive would have shown itself.
  h.cancel();
  rt.spawn([] { throw std::runtime_error("a failing task stays contained"); });
  for (int i = 0; i < 200 && !(fired && n == 20); ++i) std::this_thread::sleep_for(10ms);
  // Ten tasks from spawn and ten from spawn_blocking make 20; the throwing task must not have
  // taken a worker down with it.
  EXPECT_EQ(n, 20);
  EXPECT_TRUE(fired);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(cancelled_fired);
  EXPECT_TRUE(rt.shutdown(1s));
}

namespace {
using qv::testing::self_exe;

// Alive: in the process table and not a zombie.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Without a stat file there is no such process.
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}
}  // namespace

// Run by the test below as the process it kills: a long child, its pid written down.
TEST(SubprocessChild, LongChild) {
  const char* out = std::getenv("QV_CHILD_PID_FILE");
  if (!out) GTEST_SKIP() << "only as the killed process of the test below";
  ProcessOptions o;
  // Written as soon as the child has started, while the run is still going on, because this
  // process is killed before run_process could return.
  o.on_start = [out](pid_t pid) { std::ofstream(out) << pid; };
  (void)run_process({"sleep", "60"}, o);
}

// Three processes take part: this test, a second copy of the test program that runs LongChild, and
// the sleep started by that copy. Killing the copy must end the sleep, although nobody signals it.
TEST(Subprocess, ChildrenDieWithTheirParent) {
  char tmpl[] = "/tmp/qvtest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string pid_file = std::string(tmpl) + "/pid";
  std::atomic<pid_t> parent{0};
  ProcessOptions po;
  po.extra_env = {"QV_CHILD_PID_FILE=" + pid_file};
  po.on_start = [&](pid_t pid) { parent = pid; };
  std::thread runner([&] { (void)run_process({self_exe(), "--gtest_filter=SubprocessChild.LongChild"}, po); });
  pid_t child = 0;
  for (int i = 0; i < 1000 && child == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    // The file may be missing or still empty; the pid then stays 0 and the loop tries again.
    std::ifstream in(pid_file);
    in >> child;
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(running(child));
  ::kill(parent, SIGKILL);  // the parent alone: its child has a process group of its own
  runner.join();
  bool ended = false;
  // The loop gives up after about ten seconds, well before the sleep's 60 are over, so a child
  // that merely finished by itself cannot pass.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = !running(child);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  // Ends the sleep by hand when the test has failed, so that it is not left behind.
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived its killed parent";
  std::remove(pid_file.c_str());
  ::rmdir(tmpl);
}
