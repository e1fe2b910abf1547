#include "SectionThreads.h"

#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

// A thread that runs one job at a time for its owner.
class SectionThreads::Helper {
 public:
  Helper() : thread_([this] { Loop(); }) {}
  ~Helper() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  void Start(std::function<void()> job) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      job_ = std::move(job);
      error_ = nullptr;
    }
    changed_.notify_all();
  }

  // Waits for the job started last; its exception, if any.
  std::exception_ptr Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return !job_; });
    return error_;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return stop_ || job_; });
      if (!job_) return;
      hold.unlock();
      std::exception_ptr error;
      try {
        job_();
      } catch (...) {
        error = std::current_exception();
      }
      hold.lock();
      error_ = error;
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> job_;
  std::exception_ptr error_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts with the members above ready
};

namespace {

// The process limit (ulimit -u) counts threads: other processes of the user
// may have taken what the check at the start of the run left.
[[noreturn]] void CannotStartThread(const std::system_error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "\nError: cannot start a thread for the run: %s.\n",
               error.code().message().c_str());
  std::exit(1);
}

}  // namespace

SectionThreads::SectionThreads() : threads_(std::max(1, omp_get_max_threads())) {}

long SectionThreads::PeakThreads(long threads, long cap) {
  const long whole = std::min(threads, cap);
  const long half = std::min(threads / 2, cap);
  // The whole team, the helper's idle one, and the whole team's threads
  // beyond the helper's size, let go and not yet ended.
  return threads < 2 ? whole : whole + half + (whole - half);
}

SectionThreads::~SectionThreads() = default;

void SectionThreads::Run(int jobs, const std::function<void(int)>& job) const {
  const int ways = std::max(1, std::min(jobs, threads_));
  const int inner = std::max(1, threads_ / jobs);
  // The jobs of one way, on whichever thread runs it, with `inner` threads
  // for its parallel loops.
  auto way = [&job, jobs, ways, inner](int w) {
    omp_set_num_threads(inner);
    for (int k = w; k < jobs; k += ways) job(k);
  };
  while (static_cast<int>(helpers_.size()) < ways - 1) {
    try {
      helpers_.push_back(std::make_unique<Helper>());
    } catch (const std::system_error& error) {
      CannotStartThread(error);
    }
  }
  for (int w = 1; w < ways; ++w) helpers_[w - 1]->Start([&way, w] { way(w); });
  const int callerThreads = omp_get_max_threads();
  std::exception_ptr error;
  try {
    way(0);
  } catch (...) {
    error = std::current_exception();
  }
  omp_set_num_threads(callerThreads);
  for (int w = 1; w < ways; ++w) {
    std::exception_ptr helperError = helpers_[w - 1]->Wait();
    if (!error) error = helperError;
  }
  if (error) std::rethrow_exception(error);
}
