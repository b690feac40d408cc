// Writes the gencat source of every catalogued message compiled into the library, for the
// build to turn into qorva.cat. Usage: mkcat OUTPUT.msg
#include <cstdio>

#include "qvapi/log/MessageTable.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.msg\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  int rc = write_gencat_source(message_table(), out);
  if (std::fclose(out) != 0) rc = -1;
  return rc == 0 ? 0 : 1;
}
