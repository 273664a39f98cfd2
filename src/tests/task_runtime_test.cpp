/*
 * Checks that a single-worker TaskRuntime runs tasks in the order they were spawned and that an
 * exception in one task does not stop the later ones.
 */
#include "main/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace velmorastride {
namespace {

TEST(TaskRuntime, OneWorkerRunsTasksInOrderAndSurvivesAThrowingTask) {
    std::vector<int> order;
    {
        TaskRuntime runtime("test", 1);
        for (int i = 0; i < 50; ++i) {
            runtime.spawn([&order, i] {
                if (i == 10) throw std::runtime_error("broken task");
                order.push_back(i);
            });
        }
    }  // the destructor drains the queue
    // Of the values 0 to 49 only 10 is missing, as its task throws before push_back.
    ASSERT_EQ(order.size(), 49u);
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]);
}

}  // namespace
}  // namespace velmorastride
