// Two parsers of the job builder for statement values with an inner syntax: the task geometry
// check (the Task Geometry field's setter and the job file reader use it) and the reader of a
// resources statement into the form's consumable resource inputs.
//
// A task geometry is "{", node groups, "}", a node group "(" task ids separated by "," ")",
// blanks allowed between all parts; the ids of all groups together are exactly 0 .. n-1 for n
// ids, each once. A task id is one or more decimal digits, nothing else.
//
// A resources statement is a sequence of terms Name(value) or Name(value unit) separated by
// blanks, over the configuration's consumable resources (builder_info.resources).
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it changes.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERGEOMETRY_H
#define QV_MONITOR_BUILDER_CORE_BUILDERGEOMETRY_H

#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderProc.h"

// 1 when text is one or more decimal digits and nothing else (the library's isint also takes a
// sign, which a task id may not have).
int build_isint(const char* text);

// 0 when text is a valid task geometry (an empty text is valid), -1 otherwise. Unless quiet, an
// invalid text raises the Nodes dialog, shows the first problem found (2539-166 .. 2539-178) in
// an error dialog there (help 205) and sets found_errors; problem, when given, gets that text
// in any case.
int build_check_geometry(BuilderJob& job, const char* text, int quiet, std::string* problem = nullptr);

// Fills the form's consumable resource inputs (builder_resource_handle of each configured
// resource) from a resources statement: each term's value (with its unit for ConsumableMemory
// and ConsumableVirtualMemory) goes to its resource's input; a term over a resource that is not
// configured prints 2539-188 and is dropped. 0, or -1 at the first syntax or value error, after
// its message (2539-191, 2539-200, 2539-184, 2539-185, 2539-121, 2539-186, 2539-187); the
// inputs of the terms before it keep their values. An empty text gives 0 at once.
int build_restore_resources(BuilderJob& job, const char* text);
// The same reading without touching the form: values gets one text per configured resource
// (builder_info.resources, in list order; "" for a resource the statement does not name).
int build_parse_resources(BuilderJob& job, const char* text, std::vector<std::string>* values);
// Empties the form's consumable resource inputs (one per configured resource).
void clear_Resources_array(BuilderJob& job);

#endif
