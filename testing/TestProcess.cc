/*
 * Runs programs for tests, capturing both output streams and the exit status, and offers scratch
 * directories and file helpers. The three run functions share run_watched, which forks, drains
 * both pipes until they close, sets the ended flag, joins the optional watcher thread and then
 * reaps the child. That order matters: while the watcher lives the child is unreaped, so its
 * process id cannot be reused and a signal cannot hit another process.
 */
#include "TestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace testproc {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vqx-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a scratch directory: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScratchWorkingDir::ScratchWorkingDir() : previous_(std::filesystem::current_path().string()) {
  // The working directory belongs to the whole process, so other threads see this change too.
  std::filesystem::current_path(dir_.path());
}

ScratchWorkingDir::~ScratchWorkingDir() {
  std::error_code ignored;
  // A destructor's body runs before its members are destroyed, so the process has left the
  // directory before dir_ goes away.
  std::filesystem::current_path(previous_, ignored);
}

// `watch` may be empty: run() has none.
Result run_watched(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::string>& env,
                   const std::function<void(pid_t, const std::atomic<bool>&)>& watch) {
  // Tests start programs from several threads at once. The child of a
  // threaded process may only make async-signal-safe calls before exec (a
  // lock another thread held at the fork stays held in the child, the
  // allocator's included), so its argument and environment vectors are made
  // here; and the pipes close on exec, so that a program another thread
  // starts meanwhile does not hold them open.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  // An added entry replaces any inherited one of the same name, and the later of two added ones
  // wins: A=1 then A=2 leaves A=2.
  for (const std::string& added : env) {
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&](const std::string& e) { return name(e) == name(added); }),
                      environment.end());
    environment.push_back(added);
  }
  // Pointers are taken once the list is final, because growing it could move the strings.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // -1 marks an end that was never opened, so close_pipes can run after either pipe call fails.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const auto close_pipes = [&] {
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
  };
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_pipes();
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close_pipes();
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // The duplicates do not close on exec.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Status 126 means the directory change failed and 127 that the program could not be started.
    // _exit avoids flushing stdio buffers copied from the parent. execve does no PATH search, and
    // a relative program path is resolved after the chdir.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::atomic<bool> ended{false};
  std::thread watcher;
  if (watch) watcher = std::thread([&] { watch(pid, ended); });
  Result result;
  // Both pipes are polled together, since a child blocked on one full pipe would never finish the
  // other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report just POLLHUP. Reading then still returns leftover data before it
      // returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Set before the join, because the watchers loop until they see it.
  ended = true;
  if (watcher.joinable()) watcher.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal becomes 128 plus its number, so SIGKILL, 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Result run(const std::vector<std::string>& argv, const std::string& cwd,
           const std::vector<std::string>& env) {
  return run_watched(argv, cwd, env, nullptr);
}

Result run_interrupted(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& env, const std::string& trigger,
                       int signal) {
  // A relative trigger is looked up in the child's directory, which can differ from this
  // process's.
  const std::string path = trigger.empty() || trigger[0] == '/' || cwd.empty()
                               ? trigger
                               : cwd + "/" + trigger;
  return run_watched(argv, cwd, env, [&](pid_t pid, const std::atomic<bool>& ended) {
    // If the program ends before the trigger appears, no signal is sent and its ordinary result is
    // returned.
    while (!ended) {
      if (std::filesystem::exists(path)) {
        kill(pid, signal);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

void make_fifo(const std::string& path) {
  // rename replaces the path in one step, so a program opening it finds the old file or the FIFO,
  // never a gap. mkfifo alone would fail on an existing path.
  const std::string fifo = path + ".fifo";
  if (mkfifo(fifo.c_str(), 0644) != 0 || rename(fifo.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot make the FIFO " + path + ": " + std::strerror(errno));
}

bool blocked_reading(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;  // "running", or gone
  // The open calls count as well, since opening a FIFO for reading blocks until a writer appears.
  return number == SYS_openat || number == SYS_open || number == SYS_read;
}

Result run_interrupted_when_blocked(const std::vector<std::string>& argv, const std::string& cwd,
                                    const std::vector<std::string>& env,
                                    const std::string& trigger,
                                    const std::function<void()>& prepare, int signal) {
  const std::string path =
      trigger.empty() || trigger[0] == '/' || cwd.empty() ? trigger : cwd + "/" + trigger;
  return run_watched(argv, cwd, env, [&](pid_t pid, const std::atomic<bool>& ended) {
    using Clock = std::chrono::steady_clock;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    // Returns true when the program has ended as well as when done() holds, so callers check ended
    // afterwards. False means the time ran out.
    const auto until = [&](Clock::duration within, const std::function<bool()>& done) {
      for (const auto end = Clock::now() + within; Clock::now() < end; pause())
        if (ended || done()) return true;
      return false;
    };
    bool ready = path.empty() || until(std::chrono::minutes(1), [&] {
      return std::filesystem::exists(path);
    });
    if (ended) return;
    // Runs on the watcher thread, after the trigger exists and before the wait for a blocked read.
    if (ready && prepare) prepare();
    // Blocked at 50 looks 2 ms apart: not a read that was on its way.
    int blockedLooks = 0;
    ready = ready && until(std::chrono::minutes(1), [&] {
              blockedLooks = blocked_reading(pid) ? blockedLooks + 1 : 0;
              return blockedLooks >= 50;
            });
    if (ended) return;
    if (ready) {
      kill(pid, signal);
      // The condition never holds, so this is true just when the program ends within ten seconds
      // of the signal.
      if (until(std::chrono::seconds(10), [] { return false; })) return;
    }
    // Reached when a wait ran out or the signal did not end the program. Without it the parent
    // could poll forever.
    kill(pid, SIGKILL);
  });
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const void* data, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  // A failed open is caught here too, because writing to a failed stream leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::string digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  std::uint64_t h = 14695981039346656037ull;
  char buffer[1 << 16];
  // The last, partial read fails but still delivers bytes, hence the gcount test: 70000 bytes
  // arrive as 65536 and then 4464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      // The cast stops a byte above 127 from being sign-extended and flipping the upper bits of h.
      h ^= static_cast<unsigned char>(buffer[i]);
      h *= 1099511628211ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Entries come out in name order, the map's own, each as a braced pair of quoted strings followed
// by a comma and a blank.
std::string digest_table(const std::map<std::string, std::string>& digests) {
  std::string table;
  for (const auto& [name, value] : digests) table += "{\"" + name + "\", \"" + value + "\"}, ";
  return table;
}

}  // namespace testproc
