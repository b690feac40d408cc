// QmDaemon's tree operations: each hands the work to the daemon's ScheddTrees.
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Reservation.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

// Answers lookups of step, job and reservation records, counts them and prints them, so the rest
// of the daemon needs no access to trees_ itself. Lookups by Step first turn the step into its id,
// and a null step finds nothing. fetchJob adds a step of its own: it goes through a job's record
// to the QmJob behind it and gives the record's reference back. The two print methods write only
// while a configuration keyword is on.
ScheddStep* QmDaemon::findStep(const string& id, const char* caller) { return trees_.findStep(id, caller); }

ScheddStep* QmDaemon::findStep(Step* step, const char* caller) {
  return step != nullptr ? trees_.findStep(step->id(), caller) : nullptr;
}

ScheddStep* QmDaemon::doFindStep(const string& id, const char* caller) { return trees_.doFindStep(id, caller); }

ScheddStep* QmDaemon::doFindStep(Step* step, const char* caller) {
  return step != nullptr ? trees_.doFindStep(step->id(), caller) : nullptr;
}

ScheddStep* QmDaemon::getStep(Step* step, const char* caller) { return trees_.getStep(step, caller); }

ScheddStep* QmDaemon::doGetStep(Step* step, const char* caller) { return trees_.doGetStep(step, caller); }

ScheddJob* QmDaemon::findJob(const string& id) { return trees_.findJob(id); }

ScheddJob* QmDaemon::doFindJob(const string& id) { return trees_.doFindJob(id); }

ScheddJob* QmDaemon::getJob(QmJob* job) { return trees_.getJob(job); }

ScheddJob* QmDaemon::doGetJob(QmJob* job) { return trees_.doGetJob(job); }

void QmDaemon::deleteJob(Job* job) { trees_.deleteJob(job); }

void QmDaemon::doDeleteJob(Job* job) { trees_.doDeleteJob(job); }

// The caller gets the bare job pointer: no reference to the job is taken here, and the one on its
// record is already released. An unknown id logs the whole job tree and returns null.
QmJob* QmDaemon::fetchJob(string& id) {
  ScheddJob* j = findJob(id);
  if (j == nullptr) {
    displayScheddJobTree("fetchJob");
    return nullptr;
  }
  // Read before the release, since j may not outlive rel_ref; the trace below therefore uses id
  // and n.
  QmJob* job = j->job;
  int n = j->rel_ref("Job* QmDaemon::fetchJob(string&)");
  ScheddJob::traceRelease("Job* QmDaemon::fetchJob(string&)", id, n);
  return job;
}

void QmDaemon::displayScheddJobTree(const char* caller) { trees_.displayJobTree(caller); }

void QmDaemon::displayScheddStepTree(const char* caller) { trees_.displayStepTree(caller); }

std::vector<ScheddStep*> QmDaemon::referencedSteps(const char* label) { return trees_.referencedSteps(label); }

int QmDaemon::jobCount() { return trees_.jobCount(); }

int QmDaemon::stepCount() { return trees_.stepCount(); }

int QmDaemon::reservationCount() { return trees_.reservationCount(); }

Reservation* QmDaemon::findReservation(const string& id) { return trees_.findReservation(id); }

void QmDaemon::print_Step(const char* path) {
  // The keyword is looked up on each call, so a reread configuration switches the dump on or off
  // without a restart.
  if (param_has_value_ic("print_btree_info_schedd", "true")) trees_.dumpSteps(path);
}

void QmDaemon::print_Reservation(const char* path) {
  if (param_has_value_ic("print_btree_info_schedd", "true")) trees_.dumpReservations(path);
}
