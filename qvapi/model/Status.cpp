/*
 * Keeps one step's state on one machine in memory and writes saved changes through to a status
 * file when one is attached. Setters update the member first, then store its record, and verdict
 * turns the store's answer into the result. The message list goes out as one packed text, which
 * decodeMessages takes apart again. After a restart restoreStatus loads the records, while
 * visitFields separately routes the members by spec.
 */
#include "qvapi/model/Status.h"

// statusFile_ is not routed, since the pointer means something only in this process.
void Status::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_STATUS_STATE, state_);
  v.field(QV_SPEC_STATUS_PREVIOUS, previous_);
  v.field(QV_SPEC_STATUS_FLAGS, flags_);
  v.field(QV_SPEC_STATUS_PENDING_STORE, pendingStore_);
  v.field(QV_SPEC_STATUS_MESSAGES, messages_);
  v.field(QV_SPEC_STATUS_MESSAGE_LEVELS, levels_);
  v.field(QV_SPEC_STATUS_START_TIME, startTime_);
  v.field(QV_SPEC_STATUS_EXIT_STATUS, exitStatus_);
  v.embedded(QV_SPEC_STATUS_TASK_RUSAGE, taskUsage_);
  v.embedded(QV_SPEC_STATUS_STARTER_RUSAGE, starterUsage_);
  v.field(QV_SPEC_STATUS_MACHINE, machine_);
  v.ref(QV_SPEC_STATUS_DISPATCH_USAGE, dispatchUsage_);
  v.field(QV_SPEC_STATUS_WINDOW_USAGES, windowUsages_);
}

// Null for an empty window list is what leaves it out; fetchesItself names the same spec, so
// change both together.
Element* Status::fetch(int spec) {
  if (spec == QV_SPEC_STATUS_WINDOW_USAGES && windowUsages_.empty()) return nullptr;
  return ModelContext::fetch(spec);
}

const char* Status::stateName(int code) {
  switch (code) {
    case NONE: return "NONE";
    case PENDING: return "PENDING";
    case READY: return "READY";
    case STARTING: return "STARTING";
    case RUNNING: return "RUNNING";
    case SUSPENDED: return "SUSPENDED";
    case REMOVE_SENT: return "REMOVE_SENT";
    case VACATE_SENT: return "VACATE_SENT";
    case COMPLETED: return "COMPLETED";
    case REJECTED: return "REJECTED";
    case REMOVED: return "REMOVED";
    case VACATED:
    case VACATED_2: return "VACATED";
    case REMOVED_BY_SYSTEM: return "REMOVED_BY_SYSTEM";
    case PREEMPTED: return "PREEMPTED";
    case PREEMPTING: return "PREEMPTING";
    case RESUMING: return "RESUMING";
    // Codes without a case, such as 6, 7 and 9, end here together with UNKNOWN (17) itself.
    default: return "UNKNOWN";
  }
}

namespace {
int verdict(int rc) { return rc == StatusRecordStore::kWritten ? Status::kSaved : Status::kNotWritten; }
}  // namespace

int Status::saveInt(int record, int v) {
  if (statusFile_ == nullptr) return kSaved;
  return verdict(statusFile_->storeInt(record, v));
}

int Status::state(int code) {
  // Must come before the overwrite. From RUNNING (4), state(11) leaves previous_ at 4, but a
  // second state(11) makes it 11, and revertState can then no longer get back to 4.
  previous_ = state_;
  state_ = code;
  if (statusFile_ == nullptr) return kSaved;
  // The code and the one before it are one change: a recovery sees both or neither.
  statusFile_->beginGroup();
  // Each result is kept rather than returned at once, so endGroup closes the group even after a
  // failed store.
  const int a = saveInt(StatusRecordStore::REC_STATE, state_);
  const int b = saveInt(StatusRecordStore::REC_PREVIOUS_STATE, previous_);
  const int c = verdict(statusFile_->endGroup());
  return a == kSaved && b == kSaved && c == kSaved ? kSaved : kNotWritten;
}

int Status::setPendingStore(int f) {
  pendingStore_ = f;
  return saveInt(StatusRecordStore::REC_PENDING_STORE, pendingStore_);
}

int Status::startTime(int64_t t) {
  startTime_ = t;
  if (statusFile_ == nullptr) return kSaved;
  return verdict(statusFile_->storeInt64(StatusRecordStore::REC_START_TIME, startTime_));
}

int Status::exitStatus(int waitStatus) {
  exitStatus_ = waitStatus;
  return saveInt(StatusRecordStore::REC_EXIT_STATUS, exitStatus_);
}

int Status::setMessage(const char* text, int level) {
  messages_.push_back(string(text));
  // Pushed along with the text, so levels_[i] belongs to messages_[i].
  levels_.push_back(level == MSG_INFO ? MSG_INFO : MSG_ERROR);
  return saveMessages();
}

int Status::clearMessages() {
  messages_.clear();
  levels_.clear();
  return saveMessages();
}

int Status::saveMessages() {
  if (statusFile_ == nullptr) return kSaved;
  return verdict(statusFile_->storeText(StatusRecordStore::REC_MESSAGES, encodeMessages(messages_, levels_)));
}

int Status::accumRusage(const Rusage& r) {
  taskUsage_.accumulate(r);
  if (statusFile_ == nullptr) return kSaved;
  // The file gets the sum, not r, so a restore sets it as it stands without adding.
  return verdict(statusFile_->storeUsage(StatusRecordStore::REC_TASK_USAGE, taskUsage_.usage()));
}

int Status::setStarterRusage(const Rusage& r) {
  // accumulate adds, so without the clear a second report would count the first one again.
  starterUsage_.clear();
  starterUsage_.accumulate(r);
  if (statusFile_ == nullptr) return kSaved;
  return verdict(statusFile_->storeUsage(StatusRecordStore::REC_STARTER_USAGE, starterUsage_.usage()));
}

// Messages travel as one text: per message its level, a blank, the byte length of its text,
// a colon and the text itself. The length prefix lets a text hold any byte, newlines
// included (the failed-machines message is several lines).
string Status::encodeMessages(const std::vector<string>& texts, const std::vector<int>& levels) {
  // "ok" at level 1 and "bad" at level 2 become "1 2:ok2 3:bad". A text without a level of its own
  // is written as MSG_ERROR.
  string out;
  for (size_t i = 0; i < texts.size(); i++) {
    const int level = i < levels.size() ? levels[i] : MSG_ERROR;
    string head;
    head.sprintf("%d %d:", level, texts[i].length());
    out += head;
    out += texts[i];
  }
  return out;
}

namespace {
// Reads a decimal number of at most 9 digits at text[pos] up to the character stop.
bool readNumber(const string& text, int& pos, char stop, int& value) {
  int v = 0, digits = 0;
  while (pos < text.length() && text[pos] >= '0' && text[pos] <= '9') {
    // Nine digits stay below one billion, so v cannot overflow an int; a tenth digit refuses the
    // number.
    if (++digits > 9) return false;
    v = v * 10 + (text[pos] - '0');
    pos++;
  }
  if (digits == 0 || pos >= text.length() || text[pos] != stop) return false;
  pos++;
  value = v;
  return true;
}
}  // namespace

bool Status::decodeMessages(const string& text, std::vector<string>& texts, std::vector<int>& levels) {
  std::vector<string> t;
  std::vector<int> l;
  int pos = 0;
  while (pos < text.length()) {
    int level = 0, len = 0;
    if (!readNumber(text, pos, ' ', level) || !readNumber(text, pos, ':', len)) return false;
    // A length beyond the remaining bytes marks a cut-off text: "1 5:abc" leaves 3 bytes after the
    // colon, fewer than 5, and is refused.
    if (len > text.length() - pos) return false;
    t.push_back(text.substr(pos, len));
    l.push_back(level);
    pos += len;
  }
  texts.swap(t);
  levels.swap(l);
  return true;
}

int Status::restoreStatus() {
  if (statusFile_ == nullptr) return kNoStatusFile;
  StatusRecordStore& f = *statusFile_;
  using R = StatusRecordStore;

  // Everything is read into copies first, so a failure leaves the record as it was.
  int state = state_, previous = previous_, exit = exitStatus_, pending = pendingStore_;
  int64_t start = startTime_;
  rusage64 task = taskUsage_.usage(), starter = starterUsage_.usage();
  std::vector<string> texts = messages_;
  std::vector<int> levels = levels_;

  // Read first, because without a state record the others are not worth reading; absent and
  // unreadable give different results.
  const int rc = f.loadInt(R::REC_STATE, &state);
  if (rc == R::kAbsent) return kStateAbsent;
  if (rc != R::kRead) return kUnreadable;
  // The other records: absent means never set, which keeps the current value.
  const auto ok = [](int r) { return r == R::kRead || r == R::kAbsent; };
  if (!ok(f.loadInt(R::REC_PREVIOUS_STATE, &previous)) || !ok(f.loadInt(R::REC_EXIT_STATUS, &exit)) ||
      !ok(f.loadInt(R::REC_PENDING_STORE, &pending)) || !ok(f.loadInt64(R::REC_START_TIME, &start)) ||
      !ok(f.loadUsage(R::REC_TASK_USAGE, &task)) || !ok(f.loadUsage(R::REC_STARTER_USAGE, &starter))) {
    return kUnreadable;
  }
  string packed;
  const int mrc = f.loadText(R::REC_MESSAGES, &packed);
  if (!ok(mrc)) return kUnreadable;
  // Decoded only when read: an absent record leaves packed empty, which would decode as no
  // messages and wipe the current list.
  if (mrc == R::kRead && !decodeMessages(packed, texts, levels)) return kUnreadable;

  // Nothing below can fail. The members are set directly, since the setters would write back to
  // the file and state() would replace previous_.
  state_ = state;
  previous_ = previous;
  exitStatus_ = exit;
  pendingStore_ = pending;
  startTime_ = start;
  taskUsage_.setUsage(task);
  starterUsage_.setUsage(starter);
  messages_.swap(texts);
  levels_.swap(levels);
  return 0;
}
