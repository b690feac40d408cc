// The accounting report window (machine Admin > Create Account Report ...): the format radio
// group, eight option fields (the report type and section with a Choices button each), the
// start and end date ranges and the input and output files. OK hands every field's value to
// its setter (qorva_monitor/core/XqReports.h) and runs the report; the window is created on
// first use and keeps its fields between uses.
//
// Thread safety: owned by the toolkit's event thread.
#ifndef QV_MONITOR_UI_XQREPORTWINDOW_H
#define QV_MONITOR_UI_XQREPORTWINDOW_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

// Opens the window; returns its shell.
Widget tkCreate_Report_Window();
// Makes every field deliver its value to its setter.
void tkSetReportFields();
// The menu entry (XtCallbackProc form).
void HostReportData(Widget, XtPointer, XtPointer);

// The section categories and report types the Choices buttons offer.
const std::vector<std::string>& xq_report_sections();
const std::vector<std::string>& xq_report_types();

// The window's label and appearance resource lines.
std::vector<std::string> xq_report_window_fallbacks();

#endif
