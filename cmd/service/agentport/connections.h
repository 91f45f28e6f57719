// Connections: the connections of one port that are being served, from
// accept to close, on the port's event thread.
//
// Serve() reads what a new connection has already sent; a connection whose
// line is then complete goes to the handler without ever being registered
// with the event loop's reactor. Otherwise the connection is registered
// under an id and waits for the rest of its line, at most until its deadline
// (`read_time_limit` after it was accepted). A connection that ends before
// its line is complete is logged with the `reading_failed` text ("%v": "EOF"
// when the agent closed, LineTooLongText over `max_line_bytes`, "i/o
// timeout" past the deadline, or the socket error) and closed. An answer is
// written under the same deadline; past it the answer is given up quietly.
//
// A served connection keeps its job slot until it is closed. Destroying
// Connections drops every registered connection unanswered; it must happen
// while the event loop still exists, but not inside it.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/service/agentport/connection.h"
#include "cmd/service/agentport/socketio.h"
#include "cmd/service/health/counters.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilroutinemanager/routine_manager.h"

namespace agentport {

// Reasons logged when a connection ends before its line is complete.
inline constexpr const char* kTimeoutText = "i/o timeout";
inline constexpr const char* kEndOfStreamText = "EOF";

struct ConnectionLimits {
  std::chrono::milliseconds read_time_limit;
  std::size_t max_line_bytes;  // line feed included
  // Lines read, connections failed (too-long lines among them); null: not counted.
  health::PortCounters* counters = nullptr;
};

class Connections {
 public:
  Connections(asio::io_context& io, asio::ip::tcp protocol, utillogger::Log& log, ConnectionHandler& handler,
              ConnectionLimits limits, std::string reading_failed);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A new connection (non-blocking handle) under the job cap.
  void Serve(Handle handle, utilroutinemanager::RoutineManager::Slot slot);

  // A new connection over the job cap: handed to the handler's Refused().
  void Refuse(Handle handle);

 private:
  struct Entry;
  class View;

  void Read(Entry& entry);
  void Deliver(Entry& entry);
  void Answer(Entry& entry, std::string bytes, std::function<void()> then);
  void Write(Entry& entry);
  void Finish(Entry& entry);
  void Fail(Entry& entry, const std::string& reason);
  void End(Entry& entry);
  // Moves a connection that has to wait into the registry, with its
  // deadline; nullptr when it could not be registered (it is then ended).
  Entry* Register(Entry& entry);
  void Wait(Entry& entry, asio::socket_base::wait_type what);
  void Expired(Entry& entry);
  Entry* Find(std::uint64_t id);

  asio::io_context& io_;
  const asio::ip::tcp protocol_;
  utillogger::Log& log_;
  ConnectionHandler& handler_;
  const ConnectionLimits limits_;
  const std::string reading_failed_;

  std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> registered_;
  std::uint64_t next_id_ = 0;
  std::size_t first_read_ = 4096;  // bytes asked for by a connection's first read
  std::vector<char> scratch_;      // what an answered connection sent beyond its line
};

}  // namespace agentport
