// Keeping history: when a run freezes a version first, and which versions
// the thinning rules keep. Pure functions of their arguments, safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/types.h"
#include "backup/plan.h"
#include "common/json.h"
#include "common/time.h"
#include "store/models.h"

namespace qs::app {

// True when a version is due under the period (store::kHistory*) given the
// time of the job's newest automatic version: always for "run" and when
// there is none; else when the period has passed since it. A newest version
// dated after now (the clock was put back) counts as due, so that a clock
// change never stops history for good.
bool FreezeDue(const std::string& period, const std::optional<Time>& newest, const Time& now);

// The files a plan deletes or replaces, against those backed up before it.
struct MassChange {
  int64_t Changed = 0;   // deletions and replaced files
  int64_t BackedUp = 0;  // files in the backup before the run
  bool Guarded = false;  // more than percent of them and at least min_files
};
MassChange CountMassChange(const backup::Plan& plan, int percent, int min_files);

// The thinning rules of a job (see store::Branch).
struct ThinRules {
  int Hours = 0;
  int Days = 0;
  int Weeks = 0;
  int Months = 0;
  int KeepFreeGB = 0;
};
ThinRules RulesOf(const store::Branch& b);

// One version as the rules see it. At carries the zone offset its days,
// weeks and months are counted in.
struct VersionAt {
  std::string ID;
  Time At;
  bool Automatic = false;
  int64_t OwnBytes = -1;  // space the version alone holds; below 0 unknown
};

// Why a version is kept: made by hand, the newest automatic one, within the
// last hours, the newest of its day / week (from Monday) / month; or
// removed by the rules or to keep the free space.
inline constexpr char kKeepManual[] = "manual";
inline constexpr char kKeepNewest[] = "newest";
inline constexpr char kKeepRecent[] = "recent";
inline constexpr char kKeepDaily[] = "daily";
inline constexpr char kKeepWeekly[] = "weekly";
inline constexpr char kKeepMonthly[] = "monthly";
inline constexpr char kRemoveRules[] = "removed";
inline constexpr char kRemoveSpace[] = "space";

struct ThinDecision {
  std::string ID;
  Time At;
  bool Automatic = false;
  bool Keep = true;
  std::string Rule;  // kKeep* or kRemove*
  Time Bucket;       // the start of the day, week or month that keeps it (else At)
};

// Every version with its decision, in the order given. A rule keeps the
// newest version of each of its periods; a version is kept when any rule
// keeps it. Versions made by hand and the newest automatic one are always
// kept. When free_bytes is known (0 or more) and below KeepFreeGB, the
// oldest automatic versions go first until their own bytes make the room
// (a version of unknown size counts as making none, so one goes per call).
std::vector<ThinDecision> Thin(const std::vector<VersionAt>& versions, const ThinRules& rules, const Time& now,
                               int64_t free_bytes = -1);

// Applies the history part of the job form to b: unknown periods and
// percentages above 100 are refused; missing values keep b's.
Error ApplyHistoryForm(const BranchUpdate& update, store::Branch* b);

// {"id","at","automatic","keep","rule","bucket"} per decision.
Json ToJson(const std::vector<ThinDecision>& list);

// The folder-safe name of an automatic version: its local time
// "2026-12-31 14.00.05".
std::string AutomaticVersionName(const Time& at);

}  // namespace qs::app
