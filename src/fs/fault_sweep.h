// For tests: runs an operation again and again under a FaultEnv, failing the 1st, 2nd, 3rd ...
// call of each kind in turn until the operation makes no such call any more, and hands every
// outcome to a check. This is how each writer proves that any single failing call ends in an
// error with the original intact and nothing left behind, and that it succeeds once the fault is
// gone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "fs/fault_env.h"

namespace velmora::fs::testing {

struct SweepStep {
  Op op;
  std::uint64_t nth;
  int error;
  bool injected;  // the plan met its call (otherwise the operation ran clean)
};

inline std::string describe(const SweepStep& step) {
  return std::string(op_name(step.op)) + " #" + std::to_string(step.nth) + " errno " + std::to_string(step.error);
}

// For each op in `ops` and each errno in `errors`: N = 1, 2, ... fails the Nth call of the op while
// `operation` runs, then calls `check(step, status)`; stops at the first N whose call never came.
// `reset` runs before every attempt to put the fixture back; the Env has no plan while it runs.
// Returns the number of injected failures, so a test can prove the sweep reached its calls.
inline int sweep(FaultEnv& env, std::initializer_list<Op> ops, std::initializer_list<int> errors,
                 const std::function<void()>& reset, const std::function<Status()>& operation,
                 const std::function<void(const SweepStep&, const Status&)>& check) {
  int injected = 0;
  for (const Op op : ops) {
    for (const int error : errors) {
      for (std::uint64_t nth = 1; nth < 1000; ++nth) {
        env.clear();
        reset();
        env.fail(op, nth, error);
        const Status status = operation();
        const SweepStep step{op, nth, error, env.failures() > 0};
        env.clear();
        SCOPED_TRACE(describe(step));
        check(step, status);
        if (!step.injected) break;
        ++injected;
        if (::testing::Test::HasFatalFailure()) return injected;
      }
    }
  }
  return injected;
}

}  // namespace velmora::fs::testing
