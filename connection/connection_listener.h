#pragma once

// Hears from a connection that its request's status, its file size or its received bytes changed.
class ConnectionListener {
 public:
  // Runs on the thread that stored the change (mostly the worker), right after the store, so what
  // it reads from the connection is at least as new. It must be short, and must not set or remove
  // the connection's listener.
  virtual void OnConnectionChanged() = 0;

 protected:
  ~ConnectionListener() = default;
};
