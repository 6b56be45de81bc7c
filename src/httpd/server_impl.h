// The server's shared state, for the files of this module only: it names
// Asio types, which stay out of the public header.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "httpd/server.h"
#include "httpd/workers.h"

namespace httpd {

class Session;

struct Server::Impl {
  Impl(Options o, Handler h);

  // Opens the listener on `address`; the error reads "listen tcp ...".
  base::Status Listen(const std::string& address);
  // Stops accepting and cuts every connection, from any thread; idempotent.
  void Shutdown();
  void Close();
  // A listener failure that ends Serve.
  void Fail(base::Error error);

  void Register(Session* s);
  void Unregister(Session* s);
  bool Full();

  // The order of the members is the order of their ends, last first: the
  // pool's threads end before the network state, whose queued work still
  // holds sessions, and the sessions before the registry they leave.
  const Options options;
  const Handler handler;
  std::mutex sessions_mu;
  std::unordered_set<Session*> sessions;

  std::mutex state_mu;  // guards failure and closed
  std::condition_variable_any state_cv;
  std::optional<base::Error> failure;
  bool closed = false;
  std::mutex close_mu;  // one Close at a time

  // Ends with the server: handlers still running see it.
  base::Context ctx;
  base::Canceler cancel;
  std::atomic<bool> closing{false};

  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer accept_retry{io};
  std::string bound;
  Workers workers;
  std::thread thread;
};

// The sessions of accepted connections (session.cpp). Cut ends one at once;
// both run on the network thread.
void StartSession(Server::Impl& impl, boost::asio::ip::tcp::socket socket);
void CutSession(Session& session);

}  // namespace httpd
