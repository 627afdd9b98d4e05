#pragma once
// Objects that join threads as they end must not end on a loop thread: those threads may
// need the loop. Their shared pointers' deleters call ReleaseOffLoop; the daemon, as it
// stops, calls ReapOnceReleased before its loops end and ReapReleased once more after.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace corvane::runtime {

// Off the loops end runs at once. On a loop thread stop runs there (it must not block) and
// end waits for ReapReleased.
void ReleaseOffLoop(const std::function<void()>& stop, std::function<void()> end);

// Runs the ends kept since the last call, on the calling thread, which must not be a loop
// thread.
void ReapReleased();

// Waits, at most limit, until every holder has let go of what gone pointed to: a handler on a
// loop may still hold it after the caller's own reference went. Then ReapReleased, while the
// loops still run (what is ended there may need them). Not on a loop thread.
void ReapOnceReleased(const std::vector<std::weak_ptr<void>>& gone,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace corvane::runtime
