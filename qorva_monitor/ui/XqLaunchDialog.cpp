#include "qorva_monitor/ui/XqLaunchDialog.h"

#include <Xm/DialogS.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstdint>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qorva_monitor/ui/XqMenuBuild.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

Widget g_main = nullptr;
Widget g_box = nullptr;

const char* program_word() { return xq_menu_context.submit_only ? "xqorva_so" : "xqorva"; }

bool is_local(const string& cluster) { return strcasecmp(cluster.c_str(), config_info.mcluster_name.c_str()) == 0; }

}  // namespace

std::string xq_launch_command(const std::string& cluster, const std::string& args, int width, int height, int x,
                              int y) {
  std::string words = xq_shell_words(args.c_str());
  return std::string(program_word()) + " -X " + xq_shell_word(cluster.c_str()) + " " + words + " -geometry " +
         std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y) +
         " &";
}

Widget tkLaunchDialog(Widget main) {
  g_main = main;
  const ActionAreaItem rows[] = {
      {"Start", cluster_launch_cb, nullptr},
      {"Cancel", nullptr, nullptr},
      {"Help", tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(263))},
  };
  Widget work = tkCreate_Custom_Dialogue(main, "launch", rows, 3, true);
  Widget shell = tkTopShell(work);
  const bool so = xq_menu_context.submit_only;
  const char* title =
      tk_catalog_text(34, 148, so ? "Start xqorva_so for remote clusters" : "Start xqorva for remote clusters");
  XtVaSetValues(shell, XmNtitle, title, nullptr);
  Widget frame = XtVaCreateManagedWidget("launch_frame", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_FORM, nullptr);
  const char* label = tk_catalog_text(
      34, 150, so ? "Start xqorva_so for the checked clusters" : "Start xqorva for the checked clusters");
  XmString s = XmStringCreateLocalized(const_cast<char*>(label));
  XtVaCreateManagedWidget("launch_label", xmLabelWidgetClass, frame, XmNchildType, XmFRAME_TITLE_CHILD, XmNlabelString,
                          s, nullptr);
  XmStringFree(s);
  g_box = XmCreateSimpleCheckBox(frame, const_cast<char*>("launch_box"), nullptr, 0);
  for (const string& cluster : config_info.cluster_list) {
    Widget t = XtVaCreateWidget(cluster.c_str(), xmToggleButtonWidgetClass, g_box, XmNset, True, nullptr);
    if (!is_local(cluster)) XtManageChild(t);
  }
  XtManageChild(g_box);
  XtManageChild(work);
  // Centred over the main window, and nothing else takes input until it is answered.
  Position mx = 0, my = 0;
  Dimension mw = 0, mh = 0, w = 0, h = 0;
  XtVaGetValues(main, XmNx, &mx, XmNy, &my, XmNwidth, &mw, XmNheight, &mh, nullptr);
  XtRealizeWidget(shell);
  XtVaGetValues(shell, XmNwidth, &w, XmNheight, &h, nullptr);
  XtVaSetValues(shell, XmNx, static_cast<Position>(mx + (mw - w) / 2), XmNy, static_cast<Position>(my + (mh - h) / 2),
                nullptr);
  XtPopup(shell, XtGrabExclusive);
  return shell;
}

void cluster_launch_cb(Widget w, XtPointer, XtPointer) {
  if (!g_main || !g_box) return;
  Position x = 0, y = 0;
  Dimension width = 0, height = 0;
  XtVaGetValues(g_main, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
  int nx = x, ny = y;
  for (const string& cluster : config_info.cluster_list) {
    if (is_local(cluster)) continue;
    Widget t = XtNameToWidget(g_box, cluster.c_str());
    if (!t || !XmToggleButtonGetState(t)) continue;
    // 33/317 has a text per program; both stay defaults here.
    if (xq_menu_context.submit_only)
      xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 33, 317, "Launching xqorva_so for cluster %1$s.\n", cluster.c_str());
    else
      xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 33, 317, "Launching xqorva for cluster %1$s.\n", cluster.c_str());
    nx += 100;
    ny += 25;
    xq_runner().system(xq_launch_command(cluster.c_str(), launch_args, width, height, nx, ny - 24));
  }
  tkDialog_Popdown(w);
}
