// Conn: the connector's end of a plugin's JSON-RPC 2.0 channel.
//
// Messages are single lines of JSON in both directions over the plugin's
// standard streams. The connector calls the plugin with Call; the plugin's
// own requests are answered through the Handler given at creation, each in a
// task of its own (at most kMaxInboundRequests at once; reading waits for a
// free slot beyond that). Lines that are not messages are skipped, so a
// plugin may print other text on its standard output.
//
// One thread at a time reads the input. While calls wait for answers, that is
// one of the callers: it reads until its own answer has come, handing every
// other answer to its caller on the way, and then passes reading on to a
// caller still waiting. So the answer to a lone call wakes its own
// caller directly, with no hand-over between threads. While no call waits, a
// task of the channel's own reads (the plugin's requests, the end of the
// input).
//
// The channel fails once, for good: when the plugin's output ends ("plugin
// closed the channel"), a line exceeds the frame limit, reading fails, Close
// is called, or a write cannot finish before its caller's context ends (a
// plugin that stops reading its input). Every waiting call is then answered
// with the cause, and later calls fail at once.
//
// Ownership: the descriptors belong to `fd_owner` (the process), which the
// Conn keeps alive until it is destroyed. The destructor ends the reading
// task, ends the contexts of running handler calls and waits for them. Safe
// for concurrent use; always held through a shared_ptr.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "plugin/line_reader.h"
#include "plugin/message.h"
#include "plugin/request_pool.h"

namespace plugin {

// Answers one request of the plugin. A null result is sent as null; an error
// is sent as code -32000 with the error's text. The context ends only when
// the channel is destroyed, never because it failed.
using Handler = std::function<base::Result<nlohmann::json>(
    const base::Context& ctx, const std::string& method, const nlohmann::json& params)>;

class Conn {
 public:
  static constexpr std::size_t kMaxFrame = 8 << 20;
  static constexpr std::size_t kMaxInboundRequests = 64;

  // Starts reading `in` at once and writes to `out` (made non-blocking). A
  // null handler answers every request with -32601. Once `writer_gone` is
  // requested (the plugin has exited), the input ends after what it holds,
  // even if another process still has it open (FdSource).
  static std::shared_ptr<Conn> New(int in, int out, std::shared_ptr<const void> fd_owner,
                                   Handler handler, std::stop_token writer_gone = {},
                                   std::size_t max_frame = kMaxFrame);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Calls `method` and returns the answer's result (null when it has none).
  // Errors: the plugin's error message; the channel's cause; "channel
  // closed"; "context deadline exceeded" / "context canceled".
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method);
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method,
                                    const nlohmann::json& params);

  // What a started call is answered with, once.
  using Done = std::function<void(base::Result<nlohmann::json>)>;

  // Starts a call without waiting for its answer, when its request can be
  // written whole at once: no other write is in progress and the pipe takes
  // the line in one write (at most PIPE_BUF bytes). `done` then runs once,
  // with what Call would return, on the thread that reads the answer, or
  // that fails the channel, or on which `ctx` ends; `end` is ended with the
  // call. Otherwise it returns false, sends nothing and leaves `done` as it
  // was, for the caller to make the call with Call.
  bool Start(const base::Context& ctx, base::Canceler end, std::string_view method,
             const nlohmann::json& params, Done& done);

  // Fails the channel without a cause and waits for a write in progress to
  // give up, so the output descriptor may be closed afterwards.
  void Close();
  bool Closed() const;
  // The cause of the failure; none after a plain Close or while open.
  std::optional<base::Error> Err() const;
  // Waits until the channel has failed (true) or `ctx` ended (false).
  bool WaitClosed(const base::Context& ctx) const;

 private:
  struct Pending;
  // What reading one line came to.
  enum class Step {
    kGoOn,         // a line was handled
    kMine,         // it answered the reader's own call
    kIdle,         // nothing more to read for now
    kInterrupted,  // the reader is asked to look around (FdSource::Interrupt)
    kEnded,        // the input ended and the channel failed
  };

  Conn(int in, int out, std::shared_ptr<const void> fd_owner, Handler handler,
       std::stop_token writer_gone, std::size_t max_frame);

  base::Result<nlohmann::json> DoCall(const base::Context& ctx, std::string_view method,
                                      const nlohmann::json* params);
  // Waits for `mine` to be answered, reading the input whenever no other
  // thread does. False when `ctx` ended first; the call is withdrawn then.
  bool Await(const base::Context& ctx, Pending& mine, int64_t id);
  // Reading on behalf of a caller, until its answer came or `ctx` ended.
  void ReadFor(const base::Context& ctx, const Pending& mine);
  // The reading task, while no caller reads.
  void ReadInBackground();
  Step ReadLine(const Pending* mine, std::stop_token stop);
  // Passes reading on (under mu_): to a caller still waiting, else back to
  // the reading task.
  void LetGo();
  // Whether input wakes the reading task (under mu_).
  void SetArmed(bool on);
  // Hands a plugin request to the pool; when `stop` comes first, it waits in
  // deferred_ for the next reader instead.
  bool Dispatch(RequestPool::Task& task, std::stop_token stop);
  // Hands the deferred request, if any, to the pool; false when `stop` came first.
  bool SubmitDeferred(std::stop_token stop);
  void EndInput(base::Error cause);
  void Serve(Message request, const base::Context& ctx);
  // Answers the call `response` is for; true when that is `reader`'s own.
  bool Deliver(Message&& response, const Pending* reader);
  // Ends the started call `id` with its context's error, unless it has ended.
  void Expire(int64_t id);
  void Fail(std::optional<base::Error> cause);
  // Writes one whole line. A context that ends first fails the channel.
  // `before_waiting`, when given, runs before the writer waits for its turn
  // or for room in the pipe.
  base::Status WriteLine(const base::Context& ctx, std::string_view line,
                         const std::function<void()>& before_waiting = nullptr);
  base::Status WriteAll(const base::Context& ctx, std::string_view data,
                        const std::function<void()>& before_waiting);
  base::Error ClosedError() const;  // under mu_

  const std::shared_ptr<const void> fd_owner_;  // first: destroyed last
  const int in_;
  const int out_;
  const Handler handler_;
  const std::size_t max_frame_;
  const base::UniqueFd closed_fd_;      // eventfd, readable once the channel failed
  const base::UniqueFd write_wake_fd_;  // eventfd poked when a writer's context ends
  const base::UniqueFd epoll_fd_;       // where the reading task waits for input

  mutable std::mutex mu_;
  mutable std::condition_variable_any closed_cv_;
  int64_t next_id_ = 0;
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  std::optional<base::Error> err_;
  std::atomic<bool> failed_{false};  // closed_, readable without mu_
  bool reading_ = false;             // some thread reads the input
  std::deque<Pending*> followers_;   // callers waiting while another thread reads
  bool armed_ = false;               // input wakes the reading task
  bool input_ended_ = false;         // nobody reads any more
  bool stopping_ = false;            // the destructor runs

  std::mutex write_mu_;
  std::condition_variable_any write_cv_;
  bool writing_ = false;

  // Used only by the thread that reads; reading passes on under mu_.
  FdSource input_;
  FdSource::Wait wait_ = FdSource::Wait::kBlock;
  LineReader lines_;
  std::optional<RequestPool::Task> deferred_;  // a plugin request waiting for a slot

  std::stop_source stop_;                // requested by the destructor
  std::optional<RequestPool> requests_;  // ended by the destructor before the descriptors
  std::jthread background_;              // last: it starts in the constructor and uses the rest
};

}  // namespace plugin
