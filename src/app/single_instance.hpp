#pragma once
// One agent per data folder. Two agents on one folder would sample the same desktop and upload
// every sample twice, and would share the activity queue's file and the keychain's marker file.
// The first start takes a lock on a file in the folder before anything else there is opened and
// keeps it for the life of the process; a later start on the same folder asks the running agent,
// over a socket beside the lock, to show its window, and ends.
#include <functional>
#include <memory>
#include <string>

namespace brenzo::app {

inline constexpr const char* kInstanceLockFile = "agent.lock";
inline constexpr const char* kInstanceSocketFile = "agent.sock";

class InstanceServer;

// What a start found in its data folder.
struct FolderClaim {
  enum class Kind {
    Ours,      // this process holds the folder; it serves the socket once serve() is called
    Another,   // another agent holds it; `line` says what became of the request to show its window,
               // and the start ends: with 0 when that window was shown, else as a failed start
    Unguarded  // the lock could not be taken at all; the agent runs as before and `line` says why
  };
  Kind kind = Kind::Unguarded;
  std::string line;
  bool shown = false;  // only for Another: the running agent showed its window
  std::shared_ptr<InstanceServer> server;  // only for Ours: owns the lock and the socket

  // Answers the running agent's socket from the default main context from now on: a request to
  // show the window runs `show` there, on the GUI thread; `show` answers false once the agent is
  // on its way out. Nothing for a start that is not Ours.
  void serve(std::function<bool()> show);
  // Closes the socket, the moment the main loop has ended (before any exit step), so that a later
  // start sees at once that nobody will answer and waits for the lock; the lock stays held to the
  // end.
  void stop_listening();
};

// Creates the folder (0700) when missing, then takes its lock. A folder another agent holds is
// asked to show its window (bounded: about 2 s, retrying while that agent may not listen yet).
// An agent that answers it is on its way out is waited for (bounded: longer than its whole way
// out), and this start then takes the folder and runs as the one agent.
// The lock and the socket are opened close-on-exec: no child process ever holds them, and a
// program that replaces this one (an update's restart) takes them again.
FolderClaim claim_data_folder(const std::string& folder);

}  // namespace brenzo::app
