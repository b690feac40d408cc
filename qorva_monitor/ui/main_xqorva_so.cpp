// xqorva_so: the submit-only front end (application class Xqorva_so).
#include "qorva_monitor/builder/ui/BuildMainForm.h"
#include "qorva_monitor/ui/XqStartup.h"

int main(int argc, char** argv) {
  bld_install();
  startup(argc, argv, "Xqorva_so");
}
