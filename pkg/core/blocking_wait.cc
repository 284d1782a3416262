#include "pkg/core/blocking_wait.h"

namespace pkg {
namespace {

thread_local WaitObserver* observer_of_thread = nullptr;
// Declarations open on this thread; the observer hears only of the outermost.
thread_local unsigned open_waits = 0;

}  // namespace

BlockingWait::BlockingWait() : observer_(open_waits++ == 0 ? observer_of_thread : nullptr) {
  if (observer_ != nullptr) observer_->WaitBegins();
}

BlockingWait::~BlockingWait() {
  --open_waits;
  if (observer_ != nullptr) observer_->WaitEnds();
}

void BlockingWait::Observe(WaitObserver* observer) { observer_of_thread = observer; }

}  // namespace pkg
