// The class of a step that names none, and the names that are classes of a cluster.
//
// A step whose job command file names no class takes its owner's default class: the first
// name of default_class in the owner's user stanza of the administration file, else in the
// "default" user stanza, else "No_Class". The schedd gives it when the job arrives and stores
// it with the step, so the listings, the analysis, the class limits and the negotiator all
// read that one value. (Steps filed before the schedd did this carry no class; the readers
// that must place every step, the negotiator and the class limits, take such a step as
// "No_Class".)
//
// Thread safety: reentrant. The calls without a ConfigSet read the configuration in force,
// whose records are immutable once published.
#ifndef QV_JCF_DEFAULTCLASS_H
#define QV_JCF_DEFAULTCLASS_H

#include "lib/string.h"

class ConfigSet;
class StepVars;

// The class of a step that names none where no stanza gives the user a default class.
inline constexpr const char* kNoClassName = "No_Class";

// The default class of user (null or "": the "default" user stanza's) in the configuration in
// force; "No_Class" without a configuration or when the stanzas name none.
string default_class_of(const char* user);

// Gives v the default class of user when it names no class. True when v changed.
bool assign_default_class(StepVars& v, const char* user);

// Whether name is a class of the cluster config describes: a class stanza names it, or a CLASS
// list names it (the configuration file's, or a machine stanza's). "default" names the
// default class stanza, never a class.
bool is_cluster_class(const ConfigSet& config, const string& name);

#endif
