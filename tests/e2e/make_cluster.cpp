// qv_make_cluster ROOT HOST [HOST...]: writes a scratch cluster under ROOT (which must not
// exist yet) from the templates, with free ports, HOST first being the central manager, and
// prints the configuration path of each host, one a line. The demo uses it; the tests link
// the same generator.
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/ClusterLayout.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: qv_make_cluster <root> <host> [<host>...]\n");
    return 2;
  }
  struct stat st;
  if (lstat(argv[1], &st) == 0) {
    fprintf(stderr, "qv_make_cluster: %s exists already; a scratch cluster starts from nothing\n", argv[1]);
    return 1;
  }
  e2e::ClusterSpec spec;
  spec.root = argv[1];
  spec.binDir = QV_BIN_DIR;
  spec.templateDir = QV_TEMPLATE_DIR;
  for (int i = 2; i < argc; i++) spec.hosts.push_back(e2e::HostSpec{argv[i]});
  spec.ports = e2e::ClusterPorts::pickFree();
  std::string error;
  if (e2e::writeCluster(spec, &error) != 0) {
    fprintf(stderr, "qv_make_cluster: %s\n", error.c_str());
    return 1;
  }
  for (const e2e::HostSpec& h : spec.hosts) printf("%s\n", e2e::configPath(spec, h.name).c_str());
  return 0;
}
