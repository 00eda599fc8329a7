// Which mappings the start-up trim advises, read from /proc/<pid>/maps text.
#include "app/residency.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/task.h"

namespace varnok::app {
namespace {

// A mapping is chosen when its path equals the executable's exactly, it is readable but not
// writable, and its start lies below its end. Malformed lines are passed over without an error.
TEST(ResidencyTest, OnlyTheExecutablesReadOnlyMappingsAreChosen) {
  const std::string exe = "/usr/local/sbin/varnok";
  struct Case {
    std::string name;
    std::string line;
    // Start and end as in the maps text, where the end address is the first one past the mapping.
    std::vector<AddressRange> want;
  };
  const Case cases[] = {
      {"code", "00407000-00eb6000 r-xp 00007000 fe:00 10985596   /usr/local/sbin/varnok",
       {{0x407000, 0xeb6000}}},
      {"read-only data", "00eb6000-0126d000 r--p 00ab6000 fe:00 10985596   /usr/local/sbin/varnok",
       {{0xeb6000, 0x126d000}}},
      {"32-bit addresses", "00010000-009a0000 r-xp 00000000 fe:00 7 /usr/local/sbin/varnok", {{0x10000, 0x9a0000}}},
      {"writable data", "012f8000-01305000 rw-p 00ef7000 fe:00 10985596   /usr/local/sbin/varnok", {}},
      {"another file", "7f00a000-7f0b0000 r-xp 00028000 fe:00 123 /usr/lib/x86_64-linux-gnu/libc.so.6", {}},
      {"a path that only begins alike", "00400000-00407000 r--p 00000000 fe:00 9 /usr/local/sbin/varnok.old", {}},
      {"anonymous", "01305000-01316000 rw-p 00000000 00:00 0", {}},
      {"heap", "01c4e000-01d3a000 rw-p 00000000 00:00 0                                  [heap]", {}},
      {"not readable", "00400000-00407000 ---p 00000000 fe:00 9 /usr/local/sbin/varnok", {}},
      {"malformed range", "00407000 r-xp 00007000 fe:00 10985596 /usr/local/sbin/varnok", {}},
      {"empty range", "00407000-00407000 r-xp 00007000 fe:00 10985596 /usr/local/sbin/varnok", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExecutableReadOnlyRanges(c.line + "\n", exe), c.want);
  }

  // A whole maps text, with a path holding a space, and no final newline.
  const std::string spaced = "/opt/edge node/varnok";
  const std::string maps =
      "00400000-00407000 r--p 00000000 fe:00 9 /opt/edge node/varnok\n"
      "00407000-00eb6000 r-xp 00007000 fe:00 9 /opt/edge node/varnok\n"
      "012f8000-01305000 rw-p 00ef7000 fe:00 9 /opt/edge node/varnok\n"
      "7ffd1000-7ffd3000 r-xp 00000000 00:00 0                          [vdso]";
  // Mappings that touch each other stay separate entries, in the order of the text.
  EXPECT_EQ(ExecutableReadOnlyRanges(maps, spaced),
            (std::vector<AddressRange>{{0x400000, 0x407000}, {0x407000, 0xeb6000}}));
  // With an empty executable path no mapping may match.
  EXPECT_TRUE(ExecutableReadOnlyRanges(maps, "").empty());
}

// The trim is slow (it reads the maps and has the kernel reclaim
// megabytes): it runs on a task of its own, so the clock goes on serving
// its other timers meanwhile; an agent that stops first never trims.
TEST(ResidencyTest, TheTrimRunsOnItsOwnTaskOnceItsDelayHasPassed) {
  constexpr auto kBound = std::chrono::seconds(10);
  base::ManualClock clock;
  base::TaskGroup tasks;
  base::Chan<int> started(1);
  // Nothing is ever sent here; the trim blocks on it until Close().
  base::Chan<int> release(0);
  ASSERT_FALSE(StartExecutableTrim(tasks, clock, base::Seconds(60), [&] {
    started.TrySend(1);
    release.Recv(nullptr);
  }));
  // The timer must be registered before the clock moves, otherwise the 60 seconds would be counted
  // from a later point.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(base::Seconds(59));
  EXPECT_FALSE(started.TryRecv());
  // Runs on another thread, so that a trim blocking the clock shows up as a timeout here instead
  // of hanging the test. The first step reaches second 60 and starts the trim; the next reaches 61
  // and must fire the new timer.
  auto advanced = std::async(std::launch::async, [&] {
    clock.Advance(base::Seconds(1));
    auto other = clock.NewTimer(base::Seconds(1));
    clock.Advance(base::Seconds(1));
    return other->C().TryRecv().has_value();
  });
  ASSERT_TRUE(started.Recv(nullptr));
  const bool served = advanced.wait_for(kBound) == std::future_status::ready;
  // Comes before the ASSERT: if the clock were stuck behind the trim, returning early would hang
  // in the destructor of the std::async future, which waits for its task.
  release.Close();
  ASSERT_TRUE(served) << "the clock waited for the trim";
  EXPECT_TRUE(advanced.get());
  tasks.Join();

  base::TaskGroup stopped;
  ASSERT_FALSE(StartExecutableTrim(stopped, clock, base::Seconds(60), [&] { started.TrySend(1); }));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stopped.Cancel();
  // Joined before the clock moves, so the task is gone when its 60 seconds would have passed. The
  // channel was emptied by the Recv above, so any value in it would come from this second trim.
  stopped.Join();
  clock.Advance(base::Seconds(60));
  EXPECT_FALSE(started.TryRecv());
}

}  // namespace
}  // namespace varnok::app
