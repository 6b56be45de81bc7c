// Where a thread waiting for something a connection delivers (a reply, a
// call to serve) sleeps until another thread wakes it, or until the
// connection's socket has something for it to read itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "nats/direct_send.h"

namespace nats {

// A Notify before the wait is not lost; spurious wake-ups are possible, so
// waiters look again at what they wait for. One thread waits on a Wake at a
// time.
class Wake {
 public:
  Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake();

  // Safe on any thread.
  void Notify();
  // Until notified.
  void Wait();
  // Until notified or `socket` has something to read (or has failed); true
  // in the second case.
  bool WaitReadable(NativeSocket socket);
  // Whether WaitReadable can watch a socket; without it, it waits like Wait.
  bool CanWatchSockets() const { return poke_ >= 0; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
  bool watching_ = false;  // the waiter is in WaitReadable and sees only poke_
  const int poke_;         // what wakes a waiter watching a socket; -1: none
};

// The calling thread's Wake, made at its first use.
std::shared_ptr<Wake> ThisThreadWake();

// Sleeps on `wake` until `ready()` holds or `ctx` ends.
void AwaitWoken(const base::Context& ctx, Wake& wake, const std::function<bool()>& ready);

// What each system's source gives Wake for watching a socket.
namespace poke {
int Open();  // -1 when the system has nothing to give
void Close(int poke);
void Send(int poke);
// Waits for `socket` to be readable or `poke` to be sent (and takes the
// poke); true when the socket is readable.
bool WaitEither(NativeSocket socket, int poke);
}  // namespace poke

}  // namespace nats
