// route_field: the value is routed and the trace names the specification and the place; a
// failed route logs the catalogued failure text.
#include "qvapi/stream/route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

const char* testNamer(long spec) { return spec == 108001 ? "table_name" : nullptr; }

TEST(RouteField, TracesSuccessAndFailure) {
  char path[] = "/tmp/qv_route_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Printer::setDefPrinter(Printer(new QvPrinter(new PrinterToFile(path, true), D_XDR)));
  setSpecificationNamer(testNamer);

  MemoryStream out;
  string table("fair");
  EXPECT_TRUE(route_field(out, table, 108001, "FairShareHashtable::route"));
  int unnamed = 5;
  EXPECT_TRUE(route_field(out, unnamed, 40051, "fastPath"));

  std::vector<char> bytes(out.bytes(), out.bytes() + out.size());
  MemoryStream in(bytes.data(), 6);  // the string's length and half of it: fails
  string back;
  EXPECT_FALSE(route_field(in, back, 108001, "FairShareHashtable::route"));

  Printer::flushPrint();
  Printer::setDefPrinter(Printer());
  setSpecificationNamer(nullptr);
  std::ifstream f(path);
  std::string log((std::istreambuf_iterator<char>(f)), {});
  unlink(path);
  EXPECT_NE(log.find("Routed table_name (108001) in FairShareHashtable::route\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Routed 40051 (40051) in fastPath\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to route table_name (108001) in FairShareHashtable::route\n"), std::string::npos) << log;
}

}  // namespace
