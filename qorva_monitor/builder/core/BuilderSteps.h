// The job builder's steps: moving between them, adding and deleting them (the Edit menu and
// parts of the Tools menu of the Build a Job window), writing a step's values into every field
// of the form and its dialogs (Set_Fields, set_toggles), and the three resets (Set Field
// Defaults, Clear Fields, Start a New Job).
//
// Every move commits the form first (press_enter), so the step left holds what the user typed,
// and shows the step reached through Set_Fields, which ends with a commit of its own so that
// the step holds exactly what the form shows. Job-wide values (job name, cluster list, script
// lines) live on the first step and move with it when a new first step is added or the first
// is deleted.
//
// The questions and prompts are the form's (BuilderForm::ask) or the ui's (the step number and
// job name prompts hand their text to check_step_num and cmdSetJobName).
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it changes.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERSTEPS_H
#define QV_MONITOR_BUILDER_CORE_BUILDERSTEPS_H

#include <string>

#include "qorva_monitor/builder/core/BuilderProc.h"

// Set 34 texts of the step commands.
inline constexpr XqMessage XQ_TITLE_ATTENTION{34, 101, "Attention"};
inline constexpr XqMessage XQ_ASK_DELETE_STEP{34, 27, "Do you really want to delete this step?"};
inline constexpr XqMessage XQ_ERR_LAST_STEP{34, 28, "This is the last step"};
inline constexpr XqMessage XQ_ERR_FIRST_STEP{34, 29, "This is the first step"};
inline constexpr XqMessage XQ_ERR_STEP_RANGE{34, 30, "Step Number is out of range."};
inline constexpr XqMessage XQ_INFO_LAST_STEP{34, 31, "This is the last step."};
inline constexpr XqMessage XQ_ASK_NEW_JOB{34, 32, "The current job will not be automatically saved. Continue?"};
inline constexpr XqMessage XQ_INFO_STEP_NUM{34, 26, "Currently displaying Step # %1$d"};
inline constexpr XqMessage XQ_TITLE_GET_STEP{34, 49, "Get Step"};
inline constexpr XqMessage XQ_TITLE_SET_JOB_NAME{34, 48, "Set Job Name"};

// Add a Step: a new step after the current one (inheriting its choices), made current.
void BuildAdd(BuilderJob& job);
// Add a First Step: a new step in front of the first, made first and current; the job-wide
// values move to it.
void BuildAddFirst(BuilderJob& job);
// Delete a Step: asks, then really_delete.
void BuildDelete(BuilderJob& job);
void really_delete(BuilderJob& job);
// Go to Next / Previous / Last Step; beyond either end an error (information) dialog.
void BuildNext(BuilderJob& job);
void BuildPrevious(BuilderJob& job);
void BuildLast(BuilderJob& job);
// Go to Step ...: the prompt's text; a number from 1 to Total_Num_Steps moves there
// (really_get), anything else shows "Step Number is out of range.".
void check_step_num(BuilderJob& job, const std::string& text);
void really_get(BuilderJob& job, int n);
// What is Step #: the information dialog with Step_Num.
void BuildNum(BuilderJob& job);
// Start a New Job: asks, then new_job (all steps but one freed, the job type kept, Clear Fields).
void BuildNewJob(BuilderJob& job);
void new_job(BuilderJob& job);
// Clear Fields: the current step reset (its job type kept) and the form emptied.
void Build_Dialogue_Clear(BuilderJob& job);
// Set Field Defaults: the skeleton file (skelfile, may be null or empty) read into the current
// step when it can be; otherwise, after 2539-144 for a file that could not be read, the
// built-in defaults (the /dev/null files, the working directory, the user's mail address, the
// machine's architecture and operating system, the default class, the default choices).
void Build_Dialogue_Defaults(BuilderJob& job, const char* skelfile);

// Writes the current step into every field of the form and its dialogs, then commits.
void Set_Fields(BuilderJob& job);
// Writes the current step's choices into the radio boxes (no setter runs).
void set_toggles(BuilderJob& job);

#endif
