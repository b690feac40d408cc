// StepVars: the variables a step was submitted with (job command file keywords), with the
// defaults a fresh step starts from: no checkpointing (CHECKPOINT_NO), notification never,
// user priority 50, no hold, flags 16 (Gridframe rotation allowed), every limit not set.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_STEPVARS_H
#define QV_MODEL_STEPVARS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/Size3D.h"
#include "qvapi/model/LimitSlot.h"
#include "qvapi/model/Limits.h"

class StepVars : public ModelContext {
 public:
  enum Checkpoint {
    USER_INITIATED = 0,
    SYSTEM_INITIATED = 1,
    CHECKPOINT_NO = 2,
    CHECKPOINT_YES = 3,
    CHECKPOINT_REF = 4,
    CHECKPOINT_INTERVAL = 5,
  };
  enum CkptExecDirSource { NOT_SET = 0, FROM_CONFIG = 1, FROM_JOB = 2 };
  // The hold a step is submitted with (not the hold command's kinds).
  enum Hold { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
  enum Notification {
    NOTIFY_ALWAYS = 0,
    NOTIFY_ERROR = 1,
    NOTIFY_START = 2,
    NOTIFY_NEVER = 3,
    NOTIFY_COMPLETE = 4,
    NOTIFY_REF = 5,
  };
  enum MachineOrder { MACHPRIO = 0, CPUS = 1 };
  enum Blocking { UNSPECIFIED = 0, UNLIMITED = 1 };  // any other value: the blocking factor
  enum Flags {
    RESTART = 0x1,
    RESTART_FROM_CKPT = 0x2,
    RESTART_SAME_NODES = 0x4,
    GF_ROTATE = 0x10,
  };

  StepVars();
  int sub_type() const override { return QV_StepVars; }
  void visitFields(FieldVisitor& v) override;
  // A decoded record with a code outside its range is refused (0).
  int verify_content() override;

  SharedText account;
  int checkpoint = CHECKPOINT_NO;
  int ckptExecDirSrc = NOT_SET;
  SharedText ckptDir;
  SharedText ckptFile;
  SharedText jobClass;
  SharedText comment;
  std::vector<string> environment;  // "NAME=value" entries
  SharedText errorFile;
  int64_t imageSize = 0;
  int largePage = 0;
  int hold = NO_HOLD;
  SharedText initialDir;
  SharedText shell;
  SharedText group;
  SharedText inputFile;
  int notification = NOTIFY_NEVER;
  int umask = 0;
  SharedText notifyUser;
  SharedText outputFile;
  int startdate = 0;
  int userPriority = 50;
  int64_t disk = 0;
  int machineOrder = MACHPRIO;
  int blockingFactor = 0;  // used only when blocking is neither 0 nor 1
  int blocking = UNSPECIFIED;
  int blockingTasks = 0;
  // The step's flags word as it stood when a move to another cluster began; the receiving
  // cluster's schedd restores the step's flags from it (0: never moved).
  int savedFlags = 0;
  int flags = GF_ROTATE;
  LimitSlot<ProcessLimit, QvLimit::CORE> coreLimit;
  LimitSlot<ProcessLimit, QvLimit::CPU> cpuLimit;
  LimitSlot<ProcessLimit, QvLimit::DATA> dataLimit;
  LimitSlot<ProcessLimit, QvLimit::FILE_SIZE> fileLimit;
  LimitSlot<ProcessLimit, QvLimit::RSS> rssLimit;
  LimitSlot<ProcessLimit, QvLimit::STACK> stackLimit;
  LimitSlot<QvLimit, QvLimit::CKPT_TIME> ckptTimeLimit;
  LimitSlot<QvLimit, QvLimit::STEP_CPU> stepCpuLimit;
  LimitSlot<QvLimit, QvLimit::WALL_CLOCK> wallClockLimit;
  LimitSlot<QvLimit, QvLimit::WALL_CLOCK> wallClockLimit2;
  int gfSize = 0;
  Size3D gfShape;
  int gfConnection = 0;
  // The Gridframe node mode asked for, a gf_node_mode_t: 0 CO (coprocessor), 1 VN (virtual node).
  int gfNodeMode = 0;
  int userStepData = 0;
  SharedText tracker;
  SharedText rset;

  // The first set of process limits, in the order the starter applies them.
  std::vector<ProcessLimit*> processLimits();

  // The settings almost no step has, held out of line: a queued step's variables carry none
  // of them, and a queue holds many thousands.
  struct Rare {
    string ckptExecuteDir;
    string text14;  // carried for the startd and starter; no meaning here
    string text15;
    string text31;
    string gfPartition;
    string trackerArg;
    string mcmOptions;
    // Grid settings of the step, "NAME=value" entries in the order given (the schedd reads
    // GLOBUS_NOTIFY_USER and GLOBUS_LOG from the first two).
    std::vector<string> globusSettings;
    ProcessLimit coreLimit2{QvLimit::CORE};
    ProcessLimit cpuLimit2{QvLimit::CPU};
    ProcessLimit dataLimit2{QvLimit::DATA};
    ProcessLimit fileLimit2{QvLimit::FILE_SIZE};
    ProcessLimit rssLimit2{QvLimit::RSS};
    ProcessLimit stackLimit2{QvLimit::STACK};
    QvLimit wallClockLimit3{QvLimit::WALL_CLOCK};

    // Whether every member still holds what a fresh step starts from.
    bool isDefault() const;
  };
  // The rare settings to read: a shared record of the defaults while this step has none.
  const Rare& rare() const { return rare_ ? *rare_ : kNoRare; }
  // The rare settings to write, made on first use.
  Rare& setRare();
  // Sets one rare text; an empty text makes nothing.
  void setRareText(string Rare::*member, const string& text);
  // Whether the rare settings are held (for the memory tests).
  bool holdsRare() const { return rare_ != nullptr; }

 private:
  static const Rare kNoRare;
  std::unique_ptr<Rare> rare_;
};

#endif
