// What a port does with its connections, apart from how they are served.
//
// The frame (Listener, Connections) reads each connection's line and hands
// the connection to the port's ConnectionHandler once the line is complete,
// or at once when the connection is over the port's job cap. The handler
// ends it through Connection: Close() at once, or Answer() to write bytes
// first. A connection the handler leaves alone is closed when the handler
// returns. Everything runs on the port's event thread.
//
// Flow control: before it takes a connection the frame asks HasRoomFor
// whether the handler could take one line from every connection in progress
// and one more. While it cannot, the port takes no connections (new ones wait
// in the system's listen backlog, their agents' sends complete into the
// socket buffers); it asks again once the handler has called the wake-up.
// The job cap and its refusal stay as they are.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace agentport {

class Connection;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // The connection's line is complete (line feed included).
  virtual void LineReceived(Connection& connection, std::string line) = 0;

  // A connection over the job cap, unread; the refusal is already logged.
  virtual void Refused(Connection& connection) = 0;

  // True when `lines` more lines can be taken now. Otherwise false, and
  // `wake` (callable from any thread) is called once room may have freed;
  // a handler that keeps it copies it. By default there is always room.
  virtual bool HasRoomFor(std::size_t lines, const std::function<void()>& wake) {
    (void)lines;
    (void)wake;
    return true;
  }
};

// A connection whose reading is over, as its handler sees it.
class Connection {
 public:
  virtual ~Connection() = default;

  // Writes `bytes` (possibly none) within the connection's read limit,
  // closes the connection after reading and dropping what the agent sent
  // beyond its line (so that it gets an orderly end of stream, not a reset
  // that could discard the answer), then runs `then`, also when the write
  // failed or the time ran out.
  virtual void Answer(std::string bytes, std::function<void()> then = {}) = 0;

  // Closes the connection now.
  virtual void Close() = 0;
};

}  // namespace agentport
