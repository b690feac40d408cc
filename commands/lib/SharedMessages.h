// The catalogued messages several commands print with the same set, number and text: the
// reservation commands' list, time and option refusals, and the note that a request may have
// been granted although no answer came. A command whose message differs in set or number
// keeps its own.
#ifndef QV_COMMANDS_LIB_SHAREDMESSAGES_H
#define QV_COMMANDS_LIB_SHAREDMESSAGES_H

#include "commands/lib/CommandOptions.h"

namespace msg {

inline constexpr CommandMessage kNotCompatible = {
    1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n"};
inline constexpr CommandMessage kNoMemory = {1, 9, "%1$s: 2512-010 Unable to allocate memory.\n"};
inline constexpr CommandMessage kNoHosts = {
    14, 316, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"};
inline constexpr CommandMessage kBadHosts = {
    14, 321, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n"};
inline constexpr CommandMessage kBadUsers = {
    14, 322, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n"};
inline constexpr CommandMessage kBadTime = {43, 1,
                                            "%1$s: 2512-846 Time is not specified or the time format is not valid. "
                                            "The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM\n"};
inline constexpr CommandMessage kNoWord = {
    43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n"};
inline constexpr CommandMessage kBadGroups = {
    43, 4, "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n"};
inline constexpr CommandMessage kNoArgument = {
    43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n"};
inline constexpr CommandMessage kMaybeGranted = {
    45, 29, "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n"};

}  // namespace msg

#endif  // QV_COMMANDS_LIB_SHAREDMESSAGES_H
