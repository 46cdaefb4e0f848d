#pragma once

// A dry run of one step: one job, written down as the gateway hands it out, runs through the
// worker's pipeline with the approval record builder, and the task it would save is shown
// instead of saved.
//
//   vantrel render --conf vantrel.yaml --job job.json [--offline]
//
// Online, the configuration's Redis and platform are used as the worker uses them: the
// project's token, the existence check and every placeholder lookup; only the save is left
// out. Offline, neither is reached: no existence check, and a placeholder that needs the
// platform fails naming its path. Nothing talks to the gateway; the job is never failed.

#include <ostream>
#include <string>

namespace vantrel::app::render {

// The exit statuses of a run.
inline constexpr int kRendered = 0;   // the record on out (or the task exists already)
inline constexpr int kWouldFail = 1;  // the job's fail message on err, as FailJob would send it
inline constexpr int kBadInput = 2;   // the configuration or the job file could not be used

struct Options {
  std::string configFile;  // as --conf gives it (located as the worker locates it)
  std::string jobFile;
  bool offline = false;
};

// Runs the job of opts.jobFile and gives the exit status. The record goes to out as indented
// JSON; every other word to err. The process-wide logger is silenced for the run, so err
// holds the outcome alone.
int Run(const Options& opts, std::ostream& out, std::ostream& err);

}  // namespace vantrel::app::render
