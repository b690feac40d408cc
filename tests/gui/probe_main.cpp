// xqorva_probe / xqorva_so_probe: the front end's own main (application class XQ_PROBE_CLASS)
// with the end-to-end tests' probe served from its event loop.
#include "qorva_monitor/builder/ui/BuildMainForm.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "tests/gui/XqProbe.h"

int main(int argc, char** argv) {
  bld_install();
  xq_before_event_loop = xq_probe_install;
  startup(argc, argv, XQ_PROBE_CLASS);
}
