/*
 * Turns column words into category ids and prints machine records by those ids, either padded into
 * columns or joined by "!". CheckUserFormat resolves one word at a time against kCategories, and
 * its ids drive the switch in formattedPiece or rawPiece. The padded listing depends on order:
 * Set_F_FORMAT_Flags has to see the records before DisplayUser_F_Format prints the heading or a
 * row, since both read the width flags. A new category needs an enum value, a kCategories row and
 * a case in both piece functions.
 */
#include "commands/lib/MachineFormat.h"

#include <cstring>

#include "commands/lib/CommandFrame.h"
#include "qvapi/base/strformat.h"
#include "qvapi/log/dprintf.h"

int F_FORMAT_virt_mem_64 = 0, F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0, F_FORMAT_load_avg_large = 0;

namespace {

// The ids are distinct powers of two, yet the code here compares them whole and does not combine
// them as masks. The test pins each number, so a new category takes a fresh value and the others
// stay as they are.
enum MachineCategory : int {
  M_NAME = 1,
  M_SCHEDD_AVAIL = 2,
  M_STARTD_AVAIL = 4,
  M_SCHEDD_STATE = 8,
  M_STARTD_STATE = 16,
  M_INQ = 32,
  M_ACT = 64,
  M_RUN = 128,
  M_LOAD = 256,
  M_IDLE = 512,
  M_OPSYS = 1024,
  M_ARCH = 2048,
  M_VMEM = 8192,
  M_MEMORY = 16384,
  M_DISK = 32768,
  M_MAX_TASKS = 65536,
  M_CPUS = 131072,
  M_CUSTOM_METRIC = 262144,
  M_CLUSTER = 524288,
};

struct Category {
  const char* name;
  int id;
};

const Category kCategories[] = {
    {"n", M_NAME},           {"sca", M_SCHEDD_AVAIL}, {"sta", M_STARTD_AVAIL}, {"scs", M_SCHEDD_STATE},
    {"sts", M_STARTD_STATE}, {"inq", M_INQ},          {"act", M_ACT},          {"r", M_RUN},
    {"l", M_LOAD},           {"i", M_IDLE},           {"o", M_OPSYS},          {"a", M_ARCH},
    {"v", M_VMEM},           {"d", M_DISK},           {"m", M_MEMORY},         {"mt", M_MAX_TASKS},
    {"cpu", M_CPUS},         {"cm", M_CUSTOM_METRIC}, {"X", M_CLUSTER},
};

constexpr int64_t kWide = 2147483648LL;
// The largest load the narrow column prints with a blank to spare: "999.99" is 6 characters in a
// width of 7.
constexpr double kLoadLimit = 999.99;

bool needsWide(int64_t v) { return v >= 0 && v >= kWide; }

int clampCount(int v, int most) { return v < 0 ? 0 : (v > most ? most : v); }
// Keeps a negative value visible as -1, where clampCount turns it into 0: with most 9999, -3 gives
// -1 here and 0 there, while 12000 gives 9999 in both.
int clampSigned(int v, int most) { return v < 0 ? -1 : (v > most ? most : v); }

// A heading text from the catalogue, in a width.
string heading(int number, const char* text, int width) {
  string h;
  dprintfToBuf(h, kMsgMask, 15, number, "%s", text);
  // Width and precision are the same number, so a longer catalogue text is cut and a shorter one
  // padded, and the heading stays aligned with its column.
  return formatText("%-*.*s", width, width, h.c_str());
}

// A memory or disk column: wide 64-bit, or the low 32 bits as a signed number.
string sizeValue(int64_t v, int wide) {
  if (wide) return formatText("%-20lld", static_cast<long long>(v < 0 ? -1 : v));
  // Lossless below 2147483648, which a clear flag implies once Set_F_FORMAT_Flags has run. Without
  // that call 3000000000 would wrap to -1294967296 here.
  int low = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  return formatText("%-12d", v < 0 ? -1 : low);
}

string formattedPiece(int id, const MACH_STATUS_SHORT* r) {
  // A null record asks for the heading, so each case has to test head before it touches r.
  const bool head = r == nullptr;
  switch (id) {
    case M_NAME: return head ? heading(56, "Name", 25) : formatText("%-25.25s", r->name.c_str());
    case M_SCHEDD_AVAIL: return head ? heading(57, "ScA", 4) : formatText("%-4d", r->schedd_avail);
    case M_STARTD_AVAIL: return head ? heading(58, "StA", 4) : formatText("%-4d", r->startd_avail);
    case M_SCHEDD_STATE:
      return head ? heading(59, "Schedd", 8) : formatText("%-8.8s", ShortenState(r->schedd_state.c_str()));
    case M_STARTD_STATE:
      return head ? heading(60, "Startd", 8) : formatText("%-8.8s", ShortenState(r->startd_state.c_str()));
    case M_INQ: return head ? heading(61, "InQ", 7) : formatText("%-7d", clampCount(r->inq, 999999));
    case M_ACT: return head ? heading(62, "Act", 7) : formatText("%-7d", clampCount(r->act, 999999));
    case M_RUN: return head ? heading(63, "Run", 7) : formatText("%-7d", clampCount(r->run, 999999));
    case M_LOAD:
      if (head) return heading(64, "LdAvg", F_FORMAT_load_avg_large ? 11 : 7);
      if (!F_FORMAT_load_avg_large) return formatText("%-7.2f", r->load_avg);
      // 1234.5 prints as 1.23e+03; -1234.5 sets the flag too, but stays -1234.50, which fits in
      // 11.
      return r->load_avg > kLoadLimit ? formatText("%-11.2e", r->load_avg) : formatText("%-11.2f", r->load_avg);
    case M_IDLE: return head ? heading(65, "Idle", 5) : formatText("%-5d", clampCount(r->keyboard_idle, 9999));
    case M_OPSYS: return head ? heading(66, "OpSys", 8) : formatText("%-8.8s", r->opsys.c_str());
    case M_ARCH: return head ? heading(67, "Arch", 8) : formatText("%-8.8s", r->arch.c_str());
    case M_VMEM:
      return head ? heading(68, "FreeVMemory", F_FORMAT_virt_mem_64 ? 20 : 12)
                  : sizeValue(r->virtual_memory, F_FORMAT_virt_mem_64);
    case M_MEMORY:
      return head ? heading(69, "Memory", F_FORMAT_real_mem_64 ? 20 : 12)
                  : sizeValue(r->real_memory, F_FORMAT_real_mem_64);
    case M_DISK:
      return head ? heading(70, "FreeDisk", F_FORMAT_exe_disk_64 ? 20 : 12) : sizeValue(r->disk, F_FORMAT_exe_disk_64);
    case M_MAX_TASKS: return head ? heading(71, "MaxT", 5) : formatText("%-5d", clampSigned(r->max_starters, 9999));
    case M_CPUS: return head ? heading(72, "Cpus", 5) : formatText("%-5d", clampSigned(r->cpus, 9999));
    case M_CUSTOM_METRIC: return head ? heading(73, "CustMetric", 12) : formatText("%-12d", r->custom_metric);
    case M_CLUSTER: return head ? heading(149, "ClusterName", 12) : formatText("%-12.12s", r->cluster_name.c_str());
  }
  return string();
}

// Unlike formattedPiece, gives counts unclamped and state names unshortened: an inq of -3 prints
// as -3, not 0. The load changes notation by its own size, not by the width flag.
string rawPiece(int id, const MACH_STATUS_SHORT& r) {
  switch (id) {
    case M_NAME: return r.name;
    case M_SCHEDD_STATE: return r.schedd_state;
    case M_STARTD_STATE: return r.startd_state;
    case M_OPSYS: return r.opsys;
    case M_ARCH: return r.arch;
    case M_CLUSTER: return r.cluster_name;
    case M_SCHEDD_AVAIL: return formatText("%d", r.schedd_avail);
    case M_STARTD_AVAIL: return formatText("%d", r.startd_avail);
    case M_INQ: return formatText("%d", r.inq);
    case M_ACT: return formatText("%d", r.act);
    case M_RUN: return formatText("%d", r.run);
    case M_IDLE: return formatText("%d", r.keyboard_idle);
    case M_MAX_TASKS: return formatText("%d", r.max_starters);
    case M_CPUS: return formatText("%d", r.cpus);
    case M_CUSTOM_METRIC: return formatText("%d", r.custom_metric);
    case M_LOAD: return r.load_avg > kLoadLimit ? formatText("%.2e", r.load_avg) : formatText("%.2f", r.load_avg);
    case M_VMEM: return formatText("%lld", static_cast<long long>(r.virtual_memory));
    case M_MEMORY: return formatText("%lld", static_cast<long long>(r.real_memory));
    case M_DISK: return formatText("%lld", static_cast<long long>(r.disk));
  }
  return string();
}

}  // namespace

namespace machine_status {
// Words match exactly, case included. The id is stored before the search for a repeat, so the
// caller has it on -2 as well. With a count of 0 codes is not read and may be null.
int CheckUserFormat(const char* word, const int* codes, int count, int* code) {
  *code = -1;
  if (word == nullptr) return -1;
  for (const Category& c : kCategories) {
    if (strcmp(word, c.name) != 0) continue;
    *code = c.id;
    for (int i = 0; i < count; i++)
      if (codes[i] == c.id) return -2;
    return 0;
  }
  return -1;
}
}  // namespace machine_status

// One record is enough to widen a column for the whole listing: a disk of 2147483648 sets its
// flag, 2147483647 does not.
void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT>& records) {
  for (const MACH_STATUS_SHORT& r : records) {
    if (needsWide(r.virtual_memory)) F_FORMAT_virt_mem_64 = 1;
    if (needsWide(r.real_memory)) F_FORMAT_real_mem_64 = 1;
    if (needsWide(r.disk)) F_FORMAT_exe_disk_64 = 1;
    if (r.load_avg > kLoadLimit || r.load_avg < -kLoadLimit) F_FORMAT_load_avg_large = 1;
  }
}

void DisplayUser_F_Format(const int* codes, int count, const MACH_STATUS_SHORT* r) {
  string line;
  for (int i = 0; i < count; i++) {
    if (i > 0) line += " ";
    line += formattedPiece(codes[i], r);
  }
  dprintfx(kMsgMask, 15, 6, "%1$s\n", line.c_str());
}

void DisplayUser_R_Format(const int* codes, int count, const MACH_STATUS_SHORT* r) {
  if (r == nullptr) return;
  string line;
  for (int i = 0; i < count; i++) {
    line += rawPiece(codes[i], *r);
    line += "!";
  }
  // Drops the "!" left by the last piece: "m1!3!" becomes "m1!3". The test guards the subtraction
  // when count is 0, which prints an empty line.
  if (line.length() > 0) line = string(line.c_str(), line.length() - 1);
  dprintfx(kMsgMask, 15, 6, "%1$s\n", line.c_str());
}
