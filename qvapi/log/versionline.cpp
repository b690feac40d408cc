/*
 * Fills one catalogue message with six arguments, where a null program prints as empty text
 * instead of reaching the string format.
 */
#include "qvapi/log/versionline.h"

#include "qvapi/base/version.h"
#include "qvapi/log/dprintf.h"

void printVersionLine(const char* program, const char* date, const char* os) {
  dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program ? program : "",
           qv_release(), qv_build_level(), date ? date : qv_build_date(), os ? os : qv_os_text(), QV_PROTOCOL_VERSION);
}
