// negotiation_cycle: S idle steps from a real schedd and M machines from simulated startds,
// the whole cluster inside a network namespace of its own whose hosts file names the
// simulated machines. Before timing, qvstatus must list M machines and qvq must count S
// steps. The figure is the negotiator's own "Negotiation cycle time = %f seconds" line, logged
// at every debug level: the first cycle after both hold, and the median of the next ones. The
// negotiator runs at the configuration's default debug level; the variants nomatch_traced and
// match_traced run the same at D_NEGOTIATE, what the trace costs a cycle.
//
// Variant nomatch: requirements no machine meets, so every step is scanned and none starts;
// the first cycle and the median of the next ones are reported. Variant match: the steps fit,
// the simulated machines answer JobStart (3) with 1; the first cycle, which assigns and
// dispatches, is reported, and started counts the distinct steps the machines were sent
// (the schedd repeats an order whose answer it did not read in time).
// Variant backfill: the match variant's steps with a wall-clock limit under the backfill
// scheduler, whose cycle logs the same "Negotiation cycle time" line: the cycles start one
// step on each machine and, with steps left over, make the next one the top dog, whose start
// the cycle timed must log ("BF PR: TopDog = %s, now = %d, future = %d", D_ALWAYS); the first
// cycle and the started steps are reported. backfill_traced runs it at D_NEGOTIATE and also
// reports the top dog's reckoning ("BF PR: top-dog start time computed in %f seconds").
// Variant gang: the same steps under the gang scheduler, whose cycle logs
// "Do_Gang_dispatching_time = %f seconds" always; gang_traced runs it at D_NEGOTIATE. The
// master refuses that scheduler, so the negotiator and the schedd run by
// themselves. The cycles fill each machine's one time slice and, with steps left over, make
// the first waiting one their domain's top dog ("Scheduling top dog - step", checked in the
// first cycle timed); the timed cycles try every waiting step beside the top dog's held
// machines, the gang cycle's steady state. The first cycle, the median of the next ones and
// the started steps are reported.
// The steps are queued and counted first; the first cycle timed is the first one logged
// after qvstatus lists every machine Idle. The steps of the variants that place are queued on
// user hold and released then, so that cycle is the one that places them (see runVariant).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "bench/BenchLine.h"
#include "bench/BenchNetns.h"
#include "bench/Benchmarks.h"
#include "bench/SubmitRunner.h"
#include "bench/simstartd/StartCounts.h"

namespace bench {

namespace {

constexpr int kIntervalS = 1;  // the simulated startds' poll interval

std::string simName(long long i) {
  char b[32];
  snprintf(b, sizeof b, "sim%05lld", i);
  return b;
}

std::string simAddress(long long i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// The simulated machines qvstatus lists with their startd Idle. A machine of the
// administration file is listed before any report; only a report makes it Idle.
long long listedMachines(BenchCluster& c, std::string* why) {
  e2e::CommandResult st = c.as("qvstatus", {});
  if (st.status != 0) {
    *why = "qvstatus exited " + std::to_string(st.status) + ": " + e2e::tail(st.out + st.err, 2);
    return -1;
  }
  long long n = 0;
  std::istringstream in(st.out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("sim", 0) == 0 && line.find(" Idle") != std::string::npos) n++;
  return n;
}

enum class Variant { nomatch, match, nomatch_traced, match_traced, backfill, backfill_traced, gang, gang_traced };

const char* variantName(Variant v) {
  return v == Variant::nomatch           ? "nomatch"
         : v == Variant::match           ? "match"
         : v == Variant::nomatch_traced  ? "nomatch_traced"
         : v == Variant::match_traced    ? "match_traced"
         : v == Variant::backfill        ? "backfill"
         : v == Variant::backfill_traced ? "backfill_traced"
         : v == Variant::gang            ? "gang"
                                         : "gang_traced";
}

// The figures after mark in the negotiator log after offset: the cycle times ("Negotiation
// cycle time = ", "Do_hard_dispatching_time = ") or the backfill cycle's top-dog reckoning.
std::vector<double> cycleTimes(const std::string& log, size_t offset, const std::string& mark) {
  std::vector<double> t;
  for (size_t at = log.find(mark, offset); at != std::string::npos; at = log.find(mark, at + 1))
    t.push_back(atof(log.c_str() + at + mark.size()));
  return t;
}

// The last counts of answered JobStart orders the simulated startds printed (all 0 before
// any).
StartCounts answeredStarts(const std::string& out) {
  StartCounts c;
  parseStartCounts(out, &c);
  return c;
}

// Whether the negotiator log between begin and end names a top dog with a start ("BF PR:
// TopDog = %s, now = %d, future = %d", logged at every level).
bool topDogWithStart(const std::string& log, size_t begin, size_t end) {
  const std::string head = "BF PR: TopDog = ";
  for (size_t at = log.find(head, begin); at != std::string::npos && at < end; at = log.find(head, at + 1)) {
    const size_t eol = log.find('\n', at);
    if (log.substr(at, eol == std::string::npos ? std::string::npos : eol - at).find(", future = ") !=
        std::string::npos)
      return true;
  }
  return false;
}

// The negotiator log's inode (0 when it cannot be read): a log that turned over has a new one.
ino_t logInode(BenchCluster& c) {
  struct stat st {};
  return stat((c.hostDir() + "/log/NegotiatorLog").c_str(), &st) == 0 ? st.st_ino : 0;
}

// Where the lines of the first cycle after offset whose lines hold placed begin: the end of
// the cycle line before it, or offset. npos while no such cycle has ended. An empty placed
// takes the first cycle after offset.
size_t firstCycleWith(const std::string& log, size_t offset, const std::string& mark, const std::string& placed) {
  size_t begin = offset;
  for (size_t end = log.find(mark, offset); end != std::string::npos; end = log.find(mark, end + 1)) {
    const size_t hit = placed.empty() ? begin : log.find(placed, begin);
    if (hit != std::string::npos && hit <= end) return begin;
    begin = end + mark.size();
  }
  return std::string::npos;
}

// A step the negotiator log after offset shows assigned as processor 1 more than once
// ("Machine %s assigned to step %s as processor 1.") without the negotiator having found a
// machine of it lost in between (its schedd then vacates it, and it is placed again: see
// machineOfStepLost); "" when none.
std::string stepAssignedTwice(const std::string& log, size_t offset) {
  std::map<std::string, size_t> assignedUpTo;  // step -> the end of its last assignment line
  const std::string mark = " assigned to step ", tail = " as processor 1.";
  for (size_t begin = std::min(offset, log.size()); begin < log.size();) {
    size_t eol = log.find('\n', begin);
    if (eol == std::string::npos) eol = log.size();
    const std::string line = log.substr(begin, eol - begin);
    size_t at = line.find(mark), end = line.rfind(tail);
    if (at != std::string::npos && end != std::string::npos && end >= at + mark.size()) {
      const std::string step = line.substr(at + mark.size(), end - at - mark.size());
      auto before = assignedUpTo.find(step);
      if (before != assignedUpTo.end() && !machineOfStepLost(log, step, before->second, begin)) return step;
      assignedUpTo[step] = eol;
    }
    begin = eol + 1;
  }
  return "";
}

int runVariant(const BenchContext& ctx, Variant variant, std::string* line, std::string* reason) {
  const bool traced = variant == Variant::nomatch_traced || variant == Variant::match_traced ||
                      variant == Variant::backfill_traced || variant == Variant::gang_traced;
  const bool match = variant != Variant::nomatch && variant != Variant::nomatch_traced,
             backfill = variant == Variant::backfill || variant == Variant::backfill_traced,
             gang = variant == Variant::gang || variant == Variant::gang_traced;
  // The hold-and-defer and backfill cycles log "Negotiation cycle time" at every level.
  const std::string mark = gang ? "Do_Gang_dispatching_time = " : "Negotiation cycle time = ";
  long long steps = ctx.sizes["steps"], machines = ctx.sizes["machines"], cycles = ctx.sizes["cycles"];
  char hostname[256] = {0};
  gethostname(hostname, sizeof hostname - 1);
  std::string host = std::string(hostname).substr(0, std::string(hostname).find('.'));
  std::string hosts = "127.0.0.1 localhost\n127.0.1.1 " + host + "\n", admin, table;
  for (long long i = 0; i < machines; i++) {
    hosts += simAddress(i) + " " + simName(i) + "\n";
    admin += simName(i) + ": type = machine\n";
    table += simAddress(i) + " " + simName(i) + "\n";
  }
  // The namespace outlives the cluster: declared first, destroyed last.
  BenchNetns ns;
  std::string error;
  // The hosts file goes to the output directory, which a run by hand may not have made yet.
  std::error_code ec;
  std::filesystem::create_directories(ctx.outDir, ec);
  std::string hostsFile = ctx.outDir + "/hosts." + std::to_string(getpid());
  if (ns.create(hostsFile, hosts, &error) != 0) {
    *reason = error;
    return -1;
  }
  ClusterOptions o;
  o.startd = false;
  o.enterHost = ns.entry();
  // Every scheduler's cycle figure is logged at every level: the negotiator runs at the
  // configuration's default level (NEGOTIATOR_DEBUG not given). The traced variants turn on
  // D_NEGOTIATE alone, which logs every step a walk judges, so the log is kept from rotating
  // under the reader.
  if (traced) o.extra["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE";
  o.extra["MAX_NEGOTIATOR_LOG"] = "2000000000";
  if (backfill) o.extra["SCHEDULER_TYPE"] = "BACKFILL";
  if (gang) {
    o.extra["SCHEDULER_TYPE"] = "GANG";
    o.master = false;
  }
  std::unique_ptr<BenchCluster> c = BenchCluster::make(ctx.outDir, o, &error);
  if (!c || c->appendAdmin(admin) != 0 || c->writeWorkFile("machines", table) != 0) {
    *reason = c ? "cannot write the machine list" : error;
    return -1;
  }
  if (c->start(&error) != 0) {
    *reason = error;
    return -1;
  }
  // The backfill and gang schedulers take only steps with a wall-clock limit. Steps that can
  // start are submitted on user hold and released once every machine is in (below).
  std::string cmd = backfill || gang ? jobFile("/bin/true", "", "wall_clock_limit = 600\nhold = user")
                    : match          ? jobFile("/bin/true", "", "hold = user")
                                     : jobFile("/bin/true", "", "requirements = (Arch == \"no_such_arch\")");
  if (c->writeWorkFile("steps.cmd", cmd) != 0) {
    *reason = "cannot write the job command file";
    return -1;
  }
  SubmitPlan plan;
  plan.file = "steps.cmd";
  plan.jobs = steps;
  plan.inProcess = true;
  SubmitOutcome out;
  if (submitJobs(*c, plan, &out, &error) != 0) {
    *reason = "submitting the steps: " + error;
    return -1;
  }
  int guardMs = static_cast<int>(std::min<long long>(120000 + machines * 100 + steps * 10, 3600000));
  long long listed = -1, counted = -1;
  std::string why;
  if (!e2e::waitFor([&] { return (counted = c->queuedSteps(false, &why)) == steps; }, guardMs)) {
    *reason = "qvq counts " + (counted < 0 ? why : std::to_string(counted)) + " of " + std::to_string(steps) +
              " steps; NegotiatorLog ends: " + c->logTail("NegotiatorLog", 2);
    return -1;
  }
  std::string port = std::to_string(c->cluster().spec().ports.negotiatorCollector);
  std::vector<std::string> simArgv = {c->binDir() + "/qv_bench_startd", c->workDir() + "/machines", host, port,
                                      std::to_string(kIntervalS)};
  if (match) simArgv.push_back(std::to_string(c->cluster().spec().ports.startdStream));
  std::string simOut = c->workDir() + "/simstartd.out";
  // The cycles from here on include those that placed steps as the machines came.
  const size_t simOffset = c->cluster().log(c->host(), "NegotiatorLog").size();
  const ino_t simLog = logInode(*c);
  pid_t sim = c->spawnRoot(simArgv, simOut);
  if (sim == 0) {
    *reason = "cannot start qv_bench_startd";
    return -1;
  }
  auto stopSim = [&] {
    kill(sim, SIGTERM);
    if (!e2e::waitFor([&] { return waitpid(sim, nullptr, WNOHANG) == sim; }, 10000)) {
      kill(sim, SIGKILL);
      waitpid(sim, nullptr, 0);
    }
  };
  bool known = e2e::waitFor([&] { return (listed = listedMachines(*c, &why)) == machines; }, guardMs);
  if (!known) {
    std::string said = e2e::tail(e2e::fileText(simOut), 1);
    stopSim();
    *reason = "qvstatus lists " + std::to_string(listed) + " of " + std::to_string(machines) +
              " simulated machines Idle" + (listed < 0 ? " (" + why + ")" : std::string()) +
              "; simulated startds: " + (said.empty() ? "(quiet)" : said) +
              "; NegotiatorLog ends: " + c->logTail("NegotiatorLog", 2);
    return -1;
  }
  size_t offset = c->cluster().log(c->host(), "NegotiatorLog").size();
  // Steps that can start are released now, all in one transaction under the negotiator's queue
  // lock, so the cycle timed is the one that finds every step and every machine free (machines
  // that came one by one would each have taken a step in a cycle of their own). A cycle that
  // ran beside the release saw the steps held and placed nothing: the cycle timed is the first
  // one after offset that places (its assignment lines, logged at both levels under every
  // scheduler).
  std::string placed;
  if (match) {
    e2e::CommandResult rel = c->as("qvhold", {"-r", "-u", kTestUser});
    if (rel.status != 0) {
      stopSim();
      *reason = "qvhold -r exited " + std::to_string(rel.status) + ": " + e2e::tail(rel.out + rel.err, 2);
      return -1;
    }
    placed = " assigned to step ";
  }
  std::vector<double> t;
  // The match and backfill variants time the cycle that places; nomatch and gang the next
  // ones too.
  long long wantCycles = match && !gang ? 1 : cycles + 1;
  bool timed = e2e::waitFor(
      [&] {
        const std::string log = c->cluster().log(c->host(), "NegotiatorLog");
        const size_t from = firstCycleWith(log, offset, mark, placed);
        if (from == std::string::npos) return false;
        t = cycleTimes(log, from, mark);
        if (static_cast<long long>(t.size()) < wantCycles) return false;
        offset = from;
        return true;
      },
      guardMs);
  long long wantStarted = match ? std::min(steps, machines) : 0;
  StartCounts answered;
  // The moves of steps to another machine that the negotiator's log does not explain by a lost
  // machine (see unexplainedMoves): a step dispatched twice.
  std::vector<MovedStep> moved, unexplained;
  auto readMoves = [&](const std::string& simText) {
    moved = parseMovedSteps(simText);
    unexplained = moved.empty() ? moved : unexplainedMoves(moved, c->cluster().log(c->host(), "NegotiatorLog"));
  };
  if (timed && match)
    e2e::waitFor(
        [&] {
          const std::string simText = e2e::fileText(simOut);
          answered = answeredStarts(simText);
          // A step the negotiator placed again after losing its machine is still started; the
          // wait goes on for the others.
          if (answered.elsewhere > 0) readMoves(simText);
          return answered.steps >= wantStarted || !unexplained.empty() ||
                 static_cast<long long>(moved.size()) < answered.elsewhere;
        },
        guardMs);
  stopSim();
  long long started = answered.steps;
  if (!timed) {
    std::string log = c->cluster().log(c->host(), "NegotiatorLog");
    // Cycles that ran without the timing line: the figure does not exist, however long one waits.
    if (t.empty() && log.find("Count of available servers is ", offset) != std::string::npos)
      *reason = "the negotiator runs its cycles but logs no \"" + mark +
                "%f seconds\" line, so there is no cycle time to report";
    else
      *reason = "the negotiator logged " + std::to_string(t.size()) + " of " + std::to_string(wantCycles) + " \"" +
                mark + "\" lines; NegotiatorLog ends: " + c->logTail("NegotiatorLog", 2);
    return -1;
  }
  // A step the negotiator dispatched twice would be its fault (the schedd refuses the second
  // order, so the machines never see it). match_traced and backfill_traced read D_NEGOTIATE's
  // assignment lines (a serial step assigned a second time is dispatched a second time); the
  // default level logs none.
  std::string twice =
      !match || gang || !traced ? "" : stepAssignedTwice(c->cluster().log(c->host(), "NegotiatorLog"), simOffset);
  if (!twice.empty()) {
    *reason = "the negotiator dispatched step " + twice + " twice";
    return -1;
  }
  // Each step the cycle assigned must reach its machine, and only that one. An order repeated
  // to the same machine is the schedd's retry of an answer it did not read in time: the step
  // still starts once, so it is noted, not failed. So is a step sent to another machine after
  // the negotiator found its first one down (a simulated machine whose reports came late on
  // a loaded host) and told its schedd, which vacated it: the negotiator logged that. Any
  // other move, or one the simulated startds counted and did not list, fails.
  if (match && (!unexplained.empty() || static_cast<long long>(moved.size()) < answered.elsewhere)) {
    const MovedStep first = !unexplained.empty() ? unexplained[0] : MovedStep{answered.firstElsewhere, "?", "?"};
    const size_t count = !unexplained.empty() ? unexplained.size() : static_cast<size_t>(answered.elsewhere);
    *reason = "step " + first.step + " (and " + std::to_string(count - 1) +
              " more) was sent to a second simulated machine (" + first.from + ", then " + first.to +
              ") without the negotiator finding a machine of it lost";
    return -1;
  }
  if (!moved.empty())
    fprintf(stderr,
            "bench: negotiation_cycle: %zu JobStart orders moved a step to another simulated machine after the "
            "negotiator found a machine of it down (first %s: %s, then %s)\n",
            moved.size(), moved[0].step.c_str(), moved[0].from.c_str(), moved[0].to.c_str());
  if (match && started != wantStarted) {
    *reason = "the simulated machines were sent " + std::to_string(started) + " distinct steps of " +
              std::to_string(wantStarted) + " (" + std::to_string(answered.orders) + " JobStart orders)";
    return -1;
  }
  if (answered.repeats > 0)
    fprintf(stderr, "bench: negotiation_cycle: %d JobStart orders repeated a step to the machine it was sent to\n",
            answered.repeats);
  std::vector<double> rest(t.begin() + 1, t.end());
  if (!match || gang) rest.resize(static_cast<size_t>(cycles));
  if (!match) {
    // Nothing may start: a step that did means the requirements were met after all.
    long long idle = c->queuedSteps(false, &why);
    if (idle != steps) {
      *reason = "after the cycles qvq counts " + std::to_string(idle) + " of " + std::to_string(steps) + " steps";
      return -1;
    }
  }
  // The backfill cycle with steps left over has a top dog, with a start ("BF PR: TopDog = %s,
  // now = %d, future = %d", logged always) in the first cycle timed; traced, its reckoning's
  // time. That cycle may have begun before offset: its lines run from the end of the one before.
  double topDog = 0;
  if (backfill && steps > machines) {
    const std::string log = c->cluster().log(c->host(), "NegotiatorLog");
    const size_t firstEnd = log.find(mark, offset);
    const size_t before = firstEnd == 0 ? std::string::npos : log.rfind(mark, firstEnd - 1);
    const size_t begin = before == std::string::npos ? 0 : before + mark.size();
    const std::string reckoning = "BF PR: top-dog start time computed in ";
    const size_t reckoned = log.find(reckoning, begin);
    if (!topDogWithStart(log, begin, firstEnd) || (traced && (reckoned == std::string::npos || reckoned > firstEnd))) {
      *reason = "the first backfill cycle made no top dog of the steps left over; NegotiatorLog: " +
                c->logTail("NegotiatorLog", 2);
      return -1;
    }
    if (traced) topDog = atof(log.c_str() + reckoned + reckoning.size());
  }
  // The gang cycle with steps left over makes one of them its domain's top dog, in the first
  // cycle.
  if (gang && steps > machines) {
    // The first cycle timed may have begun before offset: its own lines run from the end of
    // the cycle before it.
    const std::string log = c->cluster().log(c->host(), "NegotiatorLog");
    const size_t firstEnd = log.find(mark, offset);
    const size_t before = firstEnd == 0 ? std::string::npos : log.rfind(mark, firstEnd - 1);
    const size_t begin = before == std::string::npos ? 0 : before + mark.size();
    size_t topDogAt = log.find("Scheduling top dog - step ", begin);
    if (topDogAt == std::string::npos || topDogAt > firstEnd) {
      *reason = "the first gang cycle made no top dog of the steps left over; NegotiatorLog: " +
                c->logTail("NegotiatorLog", 2);
      return -1;
    }
  }
  BenchLine l("negotiation_cycle");
  // The match and backfill variants time one cycle: its median is that cycle.
  l.word("variant", variantName(variant))
      .word("scheduler", backfill ? "backfill"
                         : gang   ? "gang"
                                  : "default")
      .integer("steps", steps)
      .integer("machines", machines)
      .decimal("first_cycle_s", t[0], 6)
      .decimal("median_cycle_s", match && !gang ? t[0] : median(rest), 6)
      .integer("started", started);
  if (variant == Variant::backfill_traced) l.decimal("topdog_s", topDog, 6);
  // The longest cycle since the simulated machines started, the cycles of their arrival (the
  // ones that judge every step for a machine never scanned, and that place) among them.
  // A log that turned over meanwhile (the gang scheduler's trace at the default level writes
  // gigabytes) no longer holds those cycles: the figure is then left out, not reckoned from
  // another file's offsets.
  if (logInode(*c) == simLog) {
    std::vector<double> all = cycleTimes(c->cluster().log(c->host(), "NegotiatorLog"), simOffset, mark);
    if (!all.empty()) l.decimal("longest_cycle_s", *std::max_element(all.begin(), all.end()), 6);
  }
  *line = l.text();
  if (!l.valid()) *reason = l.error();
  return l.valid() ? 0 : -1;
}

}  // namespace

int negotiationCycle(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason) {
  std::vector<std::string> made;
  // backfill_only=1 runs the backfill variants alone (the others' full scans at large sizes
  // take long and have failed on a loaded machine, which would stop the run before it).
  const bool backfillOnly = ctx.sizes["backfill_only"] != 0;
  // gang_only=1 likewise runs the gang variants alone, default_only=1 the default scheduler's
  // variants alone; traced=0 leaves out the variants at D_NEGOTIATE.
  const bool gangOnly = ctx.sizes["gang_only"] != 0, defaultOnly = ctx.sizes["default_only"] != 0,
             traced = ctx.sizes["traced"] != 0;
  for (Variant v : {Variant::nomatch, Variant::match, Variant::nomatch_traced, Variant::match_traced, Variant::backfill,
                    Variant::backfill_traced, Variant::gang, Variant::gang_traced}) {
    const bool isTraced = v == Variant::nomatch_traced || v == Variant::match_traced || v == Variant::backfill_traced ||
                          v == Variant::gang_traced;
    const bool isBackfill = v == Variant::backfill || v == Variant::backfill_traced;
    const bool isGang = v == Variant::gang || v == Variant::gang_traced;
    if (backfillOnly && !isBackfill) continue;
    if (gangOnly && !isGang) continue;
    if (defaultOnly && (isBackfill || isGang)) continue;
    if (!traced && isTraced) continue;
    std::string line;
    if (runVariant(ctx, v, &line, reason) != 0) {
      *reason = std::string(variantName(v)) + ": " + *reason;
      return -1;
    }
    made.push_back(line);
  }
  *lines = made;
  return 0;
}

}  // namespace bench
