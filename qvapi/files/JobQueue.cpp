/*
 * Keeps each job in a keyed store as one record under "J:key" and one record per step under
 * "S:key:number", and puts them together again on reading. Writers hold a SharedDbLock, carry the
 * offset returned by their latest put or del, and end with one syncTo on it, which store() makes
 * only on request. A job exists only through its job record, so storing writes it after the steps
 * and clearing deletes it before them. Both reading paths, by key and over the whole store, sort
 * the steps by number and build the job in assemble().
 */
#include "qvapi/files/JobQueue.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qvapi/base/QvError.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"

namespace {

constexpr const char* kLabel = "JobQueue";

std::string jobKey(int key) { return "J:" + std::to_string(key); }
// The closing colon keeps keys apart: "S:1:" matches the steps of key 1 but not "S:12:0".
std::string stepPrefix(int key) { return "S:" + std::to_string(key) + ":"; }
std::string stepKey(int key, int number) { return stepPrefix(key) + std::to_string(number); }

// Parses the decimal number that makes up all of text; false for anything else.
bool parseNumber(const std::string& text, int* out) {
  // Eleven characters hold the longest int, "-2147483648"; anything longer is refused before
  // strtol sees it.
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int(v);
  return true;
}

// The job as stored in its own record: every attribute but the steps, which have records of
// their own. Built of the program's job class so its own attributes are kept too.
Job* jobWithoutSteps(Job* job) {
  // The caller owns the one reference taken below and drops it with rel_ref(kLabel).
  Job* shell = dynamic_cast<Job*>(Context::allocate_context(job->sub_type()));
  if (shell == nullptr) shell = new Job;
  shell->get_ref(kLabel);
  for (const SpecRow* row : shell->modelRows()) {
    if (row->number == QV_SPEC_JOB_STEP_LIST) continue;
    Element* e = job->fetch(row->number);
    if (e == nullptr) continue;
    shell->do_insert(row->number, e);
    e->deallocate();
  }
  // The loop skipped the step list row, so the list's order setting has to be carried over by
  // hand.
  shell->stepList().order = job->stepList().order;
  return shell;
}

}  // namespace

JobQueue::JobQueue(const char* base) : KeyedQueue(base) {}

JobQueue::JobQueue(const char* base, Access access) : KeyedQueue(base, access) {}

std::unique_ptr<JobQueue> JobQueue::open(const char* base, QvError** err) { return openQueue<JobQueue>(base, err); }

std::unique_ptr<JobQueue> JobQueue::openReadOnly(const char* base, QvError** err) {
  return openQueue<JobQueue>(base, err, Access::kReadOnly);
}

// A job without a positive queueKey is filed under its number: queueKey 0 and number 12 give
// "J:12", with steps at "S:12:0" and so on.
int JobQueue::queueKeyOf(const Job* job) { return job->queueKey > 0 ? job->queueKey : job->number(); }

// Looks for a queue key, so a job numbered 7 but stored under key 9 makes 9 count as in use, not
// 7.
bool JobQueue::numberInUse(int n) const { return store_->contains(jobKey(n)); }

int JobQueue::putJobRecord(Job* job, int64_t* end) {
  Job* shell = jobWithoutSteps(job);
  int64_t off = putRecord(jobKey(queueKeyOf(job)), shell);
  shell->rel_ref(kLabel);
  if (off < 0) return -1;
  *end = off;
  return 0;
}

// Fails with -2 where the job record gives -1, so callers that pass the code on show which kind of
// record failed. *end is changed only on success.
int JobQueue::putStepRecord(int key, Step* step, int64_t* end) {
  int64_t off = putRecord(stepKey(key, step->number()), step);
  if (off < 0) return -2;
  *end = off;
  return 0;
}

// Returns 0, -1 for a null job or a failed delete, job record or sync, -2 for a failed step
// record, and -3 when the key is taken, in which case nothing is written.
int JobQueue::store(Job* job, int sync) {
  if (job == nullptr) return -1;
  SharedDbLock db(*this);
  const int key = queueKeyOf(job);
  if (store_->contains(jobKey(key))) {
    dprintfx(D_ALWAYS, "%s: job %s: queue key %d is already stored\n", base().c_str(), job->id().c_str(), key);
    return -3;
  }
  int64_t end = 0;
  // Steps left over from an interrupted end of an earlier job under this key must not join
  // this one.
  for (const std::string& k : store_->keys(stepPrefix(key))) {
    end = store_->del(k);
    if (end < 0) return -1;
  }
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); ++i) {
    int rc = putStepRecord(key, steps.step(i), &end);
    if (rc < 0) return rc;
  }
  // The job record last: it is what makes the steps count.
  if (putJobRecord(job, &end) < 0) return -1;
  if (sync && syncTo(end) < 0) return -1;
  return 0;
}

int JobQueue::update(Job* job) {
  if (job == nullptr) return -1;
  SharedDbLock db(*this);
  const int key = queueKeyOf(job);
  int64_t end = 0;
  StepList& steps = job->stepList();
  // Stored step records the job no longer has. With steps 0, 1 and 2 stored and 0 and 2 in the
  // job, the record of step 1 is listed; so is one whose key does not end in a number. They are
  // deleted only after the new records are in.
  std::vector<std::string> stale;
  for (const std::string& k : store_->keys(stepPrefix(key))) {
    int n;
    if (!parseNumber(k.substr(stepPrefix(key).size()), &n) || steps.findStep(n) == nullptr) {
      stale.push_back(k);
    }
  }
  for (int i = 0; i < steps.size(); ++i) {
    int rc = putStepRecord(key, steps.step(i), &end);
    if (rc < 0) return rc;
  }
  if (putJobRecord(job, &end) < 0) return -1;
  for (const std::string& k : stale) {
    int64_t off = store_->del(k);
    if (off < 0) return -1;
    end = off;
  }
  return syncTo(end) < 0 ? -1 : 0;
}

// Rewrites this step's record alone; the job record is neither written nor looked for.
int JobQueue::update(Step* step) {
  if (step == nullptr || step->job() == nullptr) return -1;
  SharedDbLock db(*this);
  int64_t end = 0;
  int rc = putStepRecord(queueKeyOf(step->job()), step, &end);
  if (rc < 0) return rc;
  return syncTo(end) < 0 ? -1 : 0;
}

// Together with putStep() this splits update(Step*) in two: the bytes are made here without taking
// the SharedDbLock, and putStep() can store them later without touching the Step.
bool JobQueue::stepRecord(Step* step, int* key, std::string* bytes) {
  if (step == nullptr || step->job() == nullptr) return false;
  *key = queueKeyOf(step->job());
  return encodeRecord(step, bytes);
}

int JobQueue::putStep(int key, int number, const std::string& bytes) {
  SharedDbLock db(*this);
  int64_t end = store_->put(stepKey(key, number), bytes);
  if (end < 0) return -1;
  return syncTo(end) < 0 ? -1 : 0;
}

int JobQueue::terminate(Job* job) {
  if (job == nullptr) return -1;
  // The count of deleted records becomes 0, so ending a job that has nothing stored also succeeds.
  int n = clearJobQueueKey(queueKeyOf(job));
  return n < 0 ? n : 0;
}

// Returns the number of records deleted: a job with three steps gives 4. A key of 0 or less comes
// back unchanged with nothing deleted.
int JobQueue::clearJobQueueKey(int key) {
  if (key <= 0) return key;
  SharedDbLock db(*this);
  std::vector<std::string> keys;
  if (store_->contains(jobKey(key))) keys.push_back(jobKey(key));
  // The job record goes first: steps without their job are passed over by scan, so a crash
  // in the middle never brings back a job with some of its steps missing.
  for (const std::string& k : store_->keys(stepPrefix(key))) keys.push_back(k);
  if (keys.empty()) return 0;
  int64_t end = 0;
  for (const std::string& k : keys) {
    end = store_->del(k);
    if (end < 0) return -1;
  }
  return syncTo(end) < 0 ? -1 : int(keys.size());
}

// Returns the job with a reference the caller must release, or null when the bytes do not decode
// to a Job.
Job* JobQueue::assemble(int key, const std::string& jobBytes, const std::vector<std::pair<int, std::string>>& steps) {
  ElementPtr e = decodeRecord(jobBytes);
  Job* job = element_cast<Job>(e).release();
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "%s: the record of job queue key %d cannot be read; job left out\n", base().c_str(), key);
    return nullptr;
  }
  job->get_ref(kLabel);
  // A job record is stored without steps; anything else in its list is not ours.
  while (job->stepList().size() > 0) job->stepList().removeStep(job->stepList().step(0));
  for (const auto& [number, bytes] : steps) {
    ElementPtr se = decodeRecord(bytes);
    ElementPtrT<Step> step = element_cast<Step>(se);
    // The number inside the record must agree with the one in its key, otherwise the step is
    // treated as unreadable.
    if (step == nullptr || step->number() != number) {
      dprintfx(D_ALWAYS, "%s: the record of step %d of job %s cannot be read; step left out\n", base().c_str(), number,
               job->id().c_str());
      continue;
    }
    job->addStep(step.release());
  }
  return job;
}

// Null when the key has no job record, even if step records remain under it.
Job* JobQueue::fetch(int queueKey) {
  std::string jobBytes;
  if (!store_->get(jobKey(queueKey), &jobBytes)) return nullptr;
  std::map<int, std::string> steps;
  const std::string prefix = stepPrefix(queueKey);
  store_->scan(prefix, [&](const std::string& k, const std::string& v) {
    int n;
    if (parseNumber(k.substr(prefix.size()), &n)) steps[n] = v;
  });
  std::vector<std::pair<int, std::string>> ordered(steps.begin(), steps.end());
  return assemble(queueKey, jobBytes, ordered);
}

// Calls fn in ascending key order and returns how many jobs it was given. The reference lasts only
// for the call, so fn must take its own to keep a job.
int JobQueue::scan(const std::function<void(Job*)>& fn) {
  // Steps by queue key and step number: the store's key order is textual ("10" before "2").
  std::map<int, std::map<int, std::string>> steps;
  std::vector<std::string> malformed;
  store_->scan("S:", [&](const std::string& k, const std::string& v) {
    // The search starts behind "S:". In "S:12:3" the colon is found at 4, giving key 12 and step
    // 3.
    size_t colon = k.find(':', 2);
    int key, n;
    if (colon == std::string::npos || !parseNumber(k.substr(2, colon - 2), &key) ||
        !parseNumber(k.substr(colon + 1), &n)) {
      malformed.push_back(k);
      return;
    }
    steps[key][n] = v;
  });
  std::map<int, std::string> jobs;
  store_->scan("J:", [&](const std::string& k, const std::string& v) {
    int key;
    if (parseNumber(k.substr(2), &key)) jobs[key] = v;
  });
  for (const std::string& k : malformed) {
    dprintfx(D_ALWAYS, "%s: record %s is not a step record; ignored\n", base().c_str(), k.c_str());
  }
  int count = 0;
  for (const auto& [key, bytes] : jobs) {
    std::vector<std::pair<int, std::string>> ordered;
    auto it = steps.find(key);
    if (it != steps.end()) {
      ordered.assign(it->second.begin(), it->second.end());
      // Taken out before the job is decoded, so the steps of an unreadable job are not reported
      // below as having no job.
      steps.erase(it);
    }
    Job* job = assemble(key, bytes, ordered);
    if (job == nullptr) continue;
    ++count;
    fn(job);
    job->rel_ref(kLabel);
  }
  // Steps whose job record is gone were left by an end cut short by a crash.
  for (const auto& [key, left] : steps) {
    dprintfx(D_ALWAYS, "%s: %d step records of queue key %d have no job; ignored\n", base().c_str(), int(left.size()),
             key);
  }
  return count;
}
