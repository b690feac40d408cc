/*
 * Maps a step's settings to numbered fields for sending and decoding, and holds part of them only
 * when they differ from the defaults. One group shares a block made by setRare(), and the main
 * limits sit in slots of their own. A visit that writes opens the block and the slots, and
 * verify_content() afterwards gives up what is still at its defaults. A visit that only reads must
 * leave the object unchanged, since two may run at once.
 */
#include "qvapi/model/StepVars.h"

#include <type_traits>

// Shared by the steps that hold no block of their own, so nothing may be stored in it.
const StepVars::Rare StepVars::kNoRare;

StepVars::StepVars() = default;

// Has to test each member of Rare: verify_content() discards the block when this is true, so a
// setting left out here would be lost after a decode in which it was the only one set.
bool StepVars::Rare::isDefault() const {
  // The kind counts as well: a limit with no values but another kind still keeps the block.
  const auto unset = [](const QvLimit& l, int kind) {
    return l.kind() == kind && l.hard() == QvLimit::NOT_SET && l.soft() == QvLimit::NOT_SET;
  };
  return ckptExecuteDir.length() == 0 && text14.length() == 0 && text15.length() == 0 && text31.length() == 0 &&
         gfPartition.length() == 0 && trackerArg.length() == 0 && mcmOptions.length() == 0 && globusSettings.empty() &&
         unset(coreLimit2, QvLimit::CORE) && unset(cpuLimit2, QvLimit::CPU) && unset(dataLimit2, QvLimit::DATA) &&
         unset(fileLimit2, QvLimit::FILE_SIZE) && unset(rssLimit2, QvLimit::RSS) &&
         unset(stackLimit2, QvLimit::STACK) && unset(wallClockLimit3, QvLimit::WALL_CLOCK);
}

// The returned reference lasts only until verify_content() drops the block, so it should not be
// kept across a decode.
StepVars::Rare& StepVars::setRare() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

// An empty text needs no block when there is none, since the defaults already read as empty. When
// a block exists the empty text is stored, because it may have to replace an older value.
void StepVars::setRareText(string Rare::*member, const string& text) {
  if (text.length() > 0 || rare_) setRare().*member = text;
}

void StepVars::visitFields(FieldVisitor& v) {
  // A visitor that only reads is shown the shared defaults while the step holds none; one
  // that may store makes them (a decode gives them up again when they stay the defaults).
  Rare& r = v.writes() ? setRare() : const_cast<Rare&>(rare());
  // Makes the same choice for a limit slot. The cast in the reading case only suits the visitor's
  // signature; a visitor whose writes() is false must not store through the result.
  const auto limit = [&v](auto& slot) -> ModelContext& {
    using L = std::remove_cvref_t<decltype(slot.view())>;
    return v.writes() ? static_cast<ModelContext&>(slot.get()) : const_cast<L&>(slot.view());
  };
  v.field(QV_SPEC_SV_ACCOUNT, account);
  v.field(QV_SPEC_SV_CHECKPOINT, checkpoint);
  v.field(QV_SPEC_STEPVARS_CLASS, jobClass);
  v.field(QV_SPEC_SV_CKPT_DIR, ckptDir);
  v.field(QV_SPEC_SV_CKPT_EXECUTE_DIR, r.ckptExecuteDir);
  v.field(QV_SPEC_SV_CKPT_EXEC_DIR_SRC, ckptExecDirSrc);
  v.field(QV_SPEC_SV_CKPT_FILE, ckptFile);
  v.field(QV_SPEC_SV_COMMENT, comment);
  v.field(QV_SPEC_SV_ENVIRONMENT, environment);
  v.field(QV_SPEC_SV_ERROR_FILE, errorFile);
  v.field(QV_SPEC_SV_IMAGE_SIZE, imageSize);
  v.field(QV_SPEC_SV_LARGE_PAGE, largePage);
  v.field(QV_SPEC_SV_INITIAL_DIR, initialDir);
  v.field(QV_SPEC_SV_TEXT14, r.text14);
  v.field(QV_SPEC_SV_TEXT15, r.text15);
  v.field(QV_SPEC_SV_SHELL, shell);
  v.field(QV_SPEC_SV_GROUP, group);
  v.field(QV_SPEC_SV_HOLD, hold);
  v.field(QV_SPEC_SV_INPUT_FILE, inputFile);
  v.field(QV_SPEC_SV_NOTIFICATION, notification);
  v.field(QV_SPEC_SV_NOTIFY_USER, notifyUser);
  v.field(QV_SPEC_SV_OUTPUT_FILE, outputFile);
  v.field(QV_SPEC_SV_STARTDATE, startdate);
  v.field(QV_SPEC_SV_USER_PRIORITY, userPriority);
  v.field(QV_SPEC_SV_DISK, disk);
  v.field(QV_SPEC_SV_MACHINE_ORDER, machineOrder);
  v.field(QV_SPEC_SV_BLOCKING_FACTOR, blockingFactor);
  v.field(QV_SPEC_SV_BLOCKING, blocking);
  v.field(QV_SPEC_SV_BLOCKING_TASKS, blockingTasks);
  v.field(QV_SPEC_SV_INT30, savedFlags);
  v.field(QV_SPEC_SV_TEXT31, r.text31);
  v.field(QV_SPEC_SV_FLAGS, flags);
  v.embedded(QV_SPEC_SV_CORE_LIMIT, limit(coreLimit));
  v.embedded(QV_SPEC_SV_CPU_LIMIT, limit(cpuLimit));
  v.embedded(QV_SPEC_SV_DATA_LIMIT, limit(dataLimit));
  v.embedded(QV_SPEC_SV_FILE_LIMIT, limit(fileLimit));
  v.embedded(QV_SPEC_SV_RSS_LIMIT, limit(rssLimit));
  v.embedded(QV_SPEC_SV_STACK_LIMIT, limit(stackLimit));
  v.embedded(QV_SPEC_SV_CKPT_TIME_LIMIT, limit(ckptTimeLimit));
  v.embedded(QV_SPEC_SV_STEP_CPU_LIMIT, limit(stepCpuLimit));
  v.embedded(QV_SPEC_SV_WALL_CLOCK_LIMIT, limit(wallClockLimit));
  v.embedded(QV_SPEC_SV_WALL_CLOCK_LIMIT2, limit(wallClockLimit2));
  v.field(QV_SPEC_SV_GF_NODE_MODE, gfNodeMode);
  v.embedded(QV_SPEC_SV_CORE_LIMIT2, r.coreLimit2);
  v.embedded(QV_SPEC_SV_CPU_LIMIT2, r.cpuLimit2);
  v.embedded(QV_SPEC_SV_DATA_LIMIT2, r.dataLimit2);
  v.embedded(QV_SPEC_SV_FILE_LIMIT2, r.fileLimit2);
  v.embedded(QV_SPEC_SV_RSS_LIMIT2, r.rssLimit2);
  v.embedded(QV_SPEC_SV_STACK_LIMIT2, r.stackLimit2);
  v.embedded(QV_SPEC_SV_WALL_CLOCK_LIMIT3, r.wallClockLimit3);
  v.field(QV_SPEC_SV_USER_STEP_DATA, userStepData);
  v.field(QV_SPEC_SV_TRACKER, tracker);
  v.field(QV_SPEC_SV_TRACKER_ARG, r.trackerArg);
  v.field(QV_SPEC_SV_UMASK, umask);
  v.field(QV_SPEC_SV_RSET, rset);
  v.field(QV_SPEC_SV_MCM_OPTIONS, r.mcmOptions);
  v.field(QV_SPEC_SV_GLOBUS_SETTINGS, r.globusSettings);
  v.field(QV_SPEC_STEPVARS_GF_SIZE, gfSize);
  // The shape travels as three ints; the rotation row mirrors flag bit 16.
  // (Both are made for the visit only: no visitor keeps them once field() returns.) They are
  // stored back only by a visit that writes: a send only reads, and two sends of one record
  // may run at once (a job query beside a start order).
  std::vector<int> shapeWire = {gfShape.x, gfShape.y, gfShape.z};
  v.field(QV_SPEC_STEPVARS_GF_SHAPE, shapeWire);
  // A decoded list of any length but three leaves the shape as it was.
  if (v.writes() && shapeWire.size() == 3) gfShape = Size3D{shapeWire[0], shapeWire[1], shapeWire[2]};
  v.field(QV_SPEC_STEPVARS_GF_CONNECTION, gfConnection);
  v.field(QV_SPEC_STEPVARS_GF_PARTITION, r.gfPartition);
  // Starts from the flags visited earlier, so when the rotation row brings no value the bit that
  // came with them stands. When it does, the row decides: flags with the bit set and a row of 0
  // end with the bit cleared, and any nonzero row sets it. The flags field therefore has to be
  // visited before this one.
  int rotateWire = (flags & GF_ROTATE) ? 1 : 0;
  v.field(QV_SPEC_STEPVARS_GF_FLAGS, rotateWire);
  if (v.writes()) flags = rotateWire ? (flags | GF_ROTATE) : (flags & ~GF_ROTATE);
}

int StepVars::verify_content() {
  // Runs after every decode: rare settings that came as the defaults are not kept.
  if (rare_ && rare_->isDefault()) rare_.reset();
  // These ten match the slots that visitFields() opens through the limit helper; a limit added
  // there needs its line here too.
  coreLimit.dropIfFresh();
  cpuLimit.dropIfFresh();
  dataLimit.dropIfFresh();
  fileLimit.dropIfFresh();
  rssLimit.dropIfFresh();
  stackLimit.dropIfFresh();
  ckptTimeLimit.dropIfFresh();
  stepCpuLimit.dropIfFresh();
  wallClockLimit.dropIfFresh();
  wallClockLimit2.dropIfFresh();
  // The settings are range-checked as plain numbers, and one value outside its range makes the
  // result 0. The defaults above have been dropped by then, whatever the result.
  return checkpoint >= USER_INITIATED && checkpoint <= CHECKPOINT_INTERVAL && ckptExecDirSrc >= NOT_SET &&
         ckptExecDirSrc <= FROM_JOB && hold >= NO_HOLD && hold <= REF_HOLD && notification >= NOTIFY_ALWAYS &&
         notification <= NOTIFY_REF;
}

// Goes through get(), the access used for writing, so the caller can change the limits through the
// pointers. The order is core, cpu, data, file size, rss, stack; the checkpoint time, step cpu and
// both wall clock slots are not included.
std::vector<ProcessLimit*> StepVars::processLimits() {
  return {&coreLimit.get(), &cpuLimit.get(), &dataLimit.get(), &fileLimit.get(), &rssLimit.get(), &stackLimit.get()};
}
