// Declared waits: a thread that is about to sleep on something outside its own
// work (a peer's answer, a queue of another pool, room in a shared budget)
// says so for the duration of the wait, so that the thread pool running it can
// hand its core to queued work meanwhile. Code that only computes, or takes a
// lock for a moment, declares nothing.
#pragma once

namespace pkg {

// What a thread pool does when one of its threads declares a wait. Set per
// thread with BlockingWait::Observe by the pool's own threads; other threads
// have none, and their declared waits cost a thread-local read.
class WaitObserver {
 public:
  virtual ~WaitObserver() = default;
  // The calling thread is about to block.
  virtual void WaitBegins() = 0;
  // The calling thread runs again.
  virtual void WaitEnds() = 0;
};

// Declares that the current thread blocks from construction to destruction.
// Nested declarations count once: only the outermost one tells the observer.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

  // Makes `observer` (null: none) the observer of the calling thread's waits.
  static void Observe(WaitObserver* observer);

 private:
  WaitObserver* observer_;
};

}  // namespace pkg
