// What the App keeps about schedules between passes (internal to the app
// module): the runs that wait for a drive or a server, and the sleep
// inhibitors of the jobs under way.
#pragma once

#include <map>
#include <string>
#include <thread>

#include "app/app.h"
#include "common/time.h"
#include "platform/inhibit.h"

namespace qs::app {

// Takes the schedule fields of the edit form into b: the kind (empty means
// every N minutes; an unknown one is an error), a time of day within 0-1439
// (else the stored one stays), the weekdays when any is given (a calendar
// kind needs at least one), and the warning days when not negative (at most
// 3650; 0 never warns).
Error ApplyScheduleForm(const BranchUpdate& update, store::Branch* b);

// What a wait is for.
inline constexpr char kWaitDrive[] = "drive";
inline constexpr char kWaitServer[] = "server";

struct App::ScheduleState {
  // A run that is due (or asked for) and waits for its destination.
  struct Wait {
    std::string Kind;     // kWaitDrive or kWaitServer
    std::string Label;    // the drive's label or the server's name
    Time Since;           // when the wait began
    Time RetryAt;         // a server: when it is tried again
    int Tries = 0;        // a server: failed tries so far
    bool Manual = false;  // asked for by the user ("back up when connected"), not by the schedule
  };

  // Never held across a call into another module.
  Mutex Mu;
  std::map<std::string, Wait> Waiting GUARDED_BY(Mu);                    // branch id -> its wait
  std::map<std::string, platform::SleepInhibitor> Awake GUARDED_BY(Mu);  // branch id -> the inhibitor of its job
  std::string LastStates GUARDED_BY(Mu);  // the states last sent to the interface (JSON text)

  // The mount-table watch; started and joined by the App's own thread of
  // startup and shutdown, never under Mu.
  std::thread Watcher;
};

}  // namespace qs::app
