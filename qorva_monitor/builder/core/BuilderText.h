// Catalogued texts of the job builder's dialogs and messages: a message of the monitor's
// catalogue sets formatted into a text (the catalogue's text when it has one whose conversions
// fit, else the compiled-in default), for the error and information dialogs that show a
// catalogued text, and for the messages that are printed with a line end added.
//
// Thread safety: reentrant; the catalogue is the process's own (Catalog::standard()).
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERTEXT_H
#define QV_MONITOR_BUILDER_CORE_BUILDERTEXT_H

#include <string>

#include "qorva_monitor/core/XqDprintf.h"

// The builder's messages whose numbers carry two texts (one of them another part's): both are
// defaults in the code, and the catalogue has no entry for the number, so each prints its own.
// 33/6: the script lines of a job file cannot be read.
inline constexpr XqMessage XQ_MSG_BUILD_SCRIPT_OPEN_FAILED{33, 6,
                                                           "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d.\n"};
// 33/215: a free requirement naming Adapter twice, as typed and as read from a file.
inline constexpr XqMessage XQ_MSG_BUILD_ADAPTER_TWICE{
    33, 215,
    "2539-136  Adapter can only occur once in a valid Requirements line.  The Requirements line is ignored.\n"};
inline constexpr XqMessage XQ_MSG_BUILD_ADAPTER_TWICE_READ{
    33, 215,
    "2539-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" line is ignored.\n"};
// 33/229: an Adapter requirement met by a network statement, when converted and when asked.
inline constexpr XqMessage XQ_MSG_BUILD_ADAPTER_NETWORK_SET{
    33, 229,
    "2539-150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a network keyword in "
    "the job cmd file.\n"};
inline constexpr XqMessage XQ_MSG_BUILD_TVB_USER_NETWORK_SET{
    33, 229,
    "XEMSG150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a network keyword in "
    "the job cmd file.\n"};
// 33/320: a negative rCxt blocks field of a network statement read from a file.
inline constexpr XqMessage XQ_MSG_BUILD_BAD_NET_RCXT_BLOCKS{
    33, 320, "2539-110 rCxt Blocks, %1$s, is not valid.  It is ignored.\n"};

// The message's text formatted with the arguments (printf conversions, "%1$s" included).
std::string builder_format(XqMessage m, ...);
// Prints the message as xq_msg(XQ_MSG, ...) does, with a line end after its text: for the
// catalogue texts that the dialogs show without one and the message area prints as a line.
void builder_print_line(XqMessage m, ...);

#endif
