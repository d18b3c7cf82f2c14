/*
 * Checks TThreadRunner's contract. Construction runs the method once on another thread with the
 * runner as sender. WaitFor blocks until the method ends and may be repeated. Exceptions of any
 * type thrown by the method still leave it Finished and not Terminated. Terminate sets the flag
 * the method polls. Destroying a running runner terminates it and waits for the method to return.
 */
#include "support/thread_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using namespace vq;
using namespace std::chrono_literals;

TEST(ThreadRunner, RunsTheMethodOnceOnItsOwnThreadWithItselfAsSender)
{
    // The method writes from the runner thread; where and seen are plain because they are read
    // only after WaitFor.
    std::atomic<int> calls{0};
    std::thread::id where;
    TThreadRunner *seen = nullptr;
    TThreadRunner runner([&](TThreadRunner *sender) {
        where = std::this_thread::get_id();
        seen = sender;
        ++calls;
    });
    runner.WaitFor();
    EXPECT_TRUE(runner.Finished());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, &runner);
    EXPECT_NE(where, std::this_thread::get_id());
    runner.WaitFor(); // a second wait returns at once
}

TEST(ThreadRunner, UnassignedMethodEndsAtOnce)
{
    TThreadRunner runner(nullptr);
    runner.WaitFor();
    EXPECT_TRUE(runner.Finished());
    EXPECT_FALSE(runner.Terminated());
}

TEST(ThreadRunner, ExceptionsFromTheMethodAreDropped)
{
    for (int kind = 0; kind < 2; ++kind) {
        TThreadRunner runner([kind](TThreadRunner *) {
            if (kind == 0)
                throw std::runtime_error("boom");
            // A non-std type is thrown too, so both a std::exception and an arbitrary value must
            // be swallowed.
            throw 42;
        });
        runner.WaitFor();
        EXPECT_TRUE(runner.Finished());
        EXPECT_FALSE(runner.Terminated());
    }
}

TEST(ThreadRunner, LoopEndsAfterTerminate)
{
    std::atomic<int> passes{0};
    TThreadRunner runner([&](TThreadRunner *sender) {
        while (!sender->Terminated()) {
            ++passes;
            std::this_thread::sleep_for(5ms);
        }
    });
    // Waits for the first pass so Finished is checked while the loop is surely running.
    while (passes == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(runner.Finished());
    runner.Terminate();
    runner.WaitFor();
    EXPECT_TRUE(runner.Finished());
    EXPECT_TRUE(runner.Terminated());
}

TEST(ThreadRunner, DestroyingARunningRunnerTerminatesAndWaits)
{
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    {
        TThreadRunner runner([&](TThreadRunner *sender) {
            started = true;
            while (!sender->Terminated())
                std::this_thread::sleep_for(2ms);
            ended = true;
        });
        while (!started)
            std::this_thread::sleep_for(1ms);
    }
    // ended is true only if the destructor waited for the method to leave its loop, not just
    // signalled it.
    EXPECT_TRUE(ended);
}
